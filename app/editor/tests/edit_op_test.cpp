/*
 * Checks an edit in its two stages: JSON text is read into an EditOp or an Edit, and apply_edit_op
 * turns a note list into a new one. The reading tests compare parsed fields and exact error
 * messages, while the applying tests run a table of notes, op and expected notes. Values that fit
 * their integer type pass the reader even when no note could have them; clamping and refusal
 * belong to the second stage. No database, player or hand model takes part.
 */
#include "app/editor/edit_op.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"

namespace vorneth {
namespace {

// The reader's message without its position, or "" when the text reads.
std::string read_error(std::string_view text) {
    // Turns only a ParseError into text; another exception escapes and fails the test that called
    // this.
    try {
        json::parse_as<EditOp>(text);
        return "";
    } catch (const json::ParseError& e) {
        return e.message();
    }
}

TEST(ReadEditOp, ObjectAndArrayFormsReadTheSameOps) {
    // The keys come in no fixed order, with the kind in the middle, and a finger, which a move
    // does not have, is skipped. The ids keep their order and the repeated 2, since treating them
    // as a set is left to apply_edit_op.
    auto move = json::parse_as<EditOp>(R"({"deltaPitch":-2,"kind":"move","ids":[2,0,2],"deltaMs":-15,"finger":9})");
    const auto& m = std::get<EditOp::Move>(move.op);
    EXPECT_EQ(m.ids, (EditOp::Ids{2, 0, 2}));
    EXPECT_EQ(m.delta_ms, -15);
    EXPECT_EQ(m.delta_pitch, -2);

    // In the array form the values after the kind are positional: time, duration, note, left. The
    // time -5 and the pitch 255 are read as they stand, though applying the op would clamp them.
    auto add = json::parse_as<EditOp>(R"(["add", -5, 9223372036854775807, 255, true])");
    const auto& a = std::get<EditOp::Add>(add.op);
    EXPECT_EQ(a.time, -5);
    EXPECT_EQ(a.duration, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(a.note, 255);
    EXPECT_TRUE(a.left);

    // The id is 2^64 - 1, the largest that fits, so an id must not pass through a signed type on
    // its way in.
    EXPECT_EQ(std::get<EditOp::SetFinger>(json::parse_as<EditOp>(R"(["setFinger",[18446744073709551615],0])").op).ids,
              (EditOp::Ids{std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_TRUE(
        std::get<EditOp::SetHand>(json::parse_as<EditOp>(R"({"kind":"setHand","ids":[],"left":true})").op).left);
    EXPECT_EQ(std::get<EditOp::Align>(json::parse_as<EditOp>(R"(["align",[1,7]])").op).ids, (EditOp::Ids{1, 7}));
    EXPECT_EQ(std::get<EditOp::Delete>(json::parse_as<EditOp>(R"({"kind":"delete","ids":[3]})").op).ids,
              (EditOp::Ids{3}));
    EXPECT_EQ(std::get<EditOp::Resize>(json::parse_as<EditOp>(R"(["resize",[0],-1000])").op).delta_ms, -1000);
}

TEST(ReadEditOp, MalformedOpsGiveTheReaderMessages) {
    // The order matters, because the unknown-variant message is compared whole and lists the kinds
    // in this sequence.
    const std::string kinds = "`move`, `resize`, `delete`, `setHand`, `setFinger`, `align`, `add`";
    // When several fields are missing, the first in field order is named: an add with just a note
    // lacks time, duration and left, and the message says time. The array form counts the elements
    // after the kind, so ["move",[1],5] has length 2 where 3 are needed. Integer limits are tried
    // one step outside: 2147483648 is 2^31, one above the largest i32, and 256 is one above the
    // largest u8. 10.0 is refused for an integer field although it has no fraction.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("move")", R"(invalid type: string "move", expected internally tagged enum EditOp)"},
        {"null", "invalid type: null, expected internally tagged enum EditOp"},
        {"[]", "invalid length 0, expected internally tagged enum EditOp"},
        {R"({"ids":[1],"deltaMs":5,"deltaPitch":0})", "missing field `kind`"},
        {R"({"kind":"delete","ids":[1],"kind":"delete"})", "duplicate field `kind`"},
        {R"({"kind":5,"ids":[1]})", "invalid type: integer `5`, expected variant identifier"},
        {R"([true,[1]])", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"kind":"Move","ids":[1],"deltaMs":5,"deltaPitch":0})", "unknown variant `Move`, expected one of " + kinds},
        {R"({"kind":"move","deltaMs":5,"deltaPitch":0})", "missing field `ids`"},
        {R"({"kind":"move","ids":[1],"deltaPitch":0})", "missing field `deltaMs`"},
        {R"({"kind":"move","ids":[1],"deltaMs":5})", "missing field `deltaPitch`"},
        {R"({"kind":"setHand","ids":[1]})", "missing field `left`"},
        {R"({"kind":"setFinger","ids":[1]})", "missing field `finger`"},
        {R"({"kind":"add","note":60})", "missing field `time`"},
        {R"({"kind":"add","time":0,"note":60,"left":true})", "missing field `duration`"},
        {R"({"kind":"add","time":0,"duration":5,"left":true})", "missing field `note`"},
        {R"({"kind":"delete","ids":[1],"ids":[2]})", "duplicate field `ids`"},
        {R"({"kind":"move","ids":[1],"deltaMs":10.0,"deltaPitch":0})",
         "invalid type: floating point `10.0`, expected i64"},
        {R"({"kind":"move","ids":[1],"deltaMs":1,"deltaPitch":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"setFinger","ids":[1],"finger":256})", "invalid value: integer `256`, expected u8"},
        {R"({"kind":"setFinger","ids":[1],"finger":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"kind":"add","time":0,"duration":5,"note":60,"left":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"kind":"align","ids":[-1]})", "invalid value: integer `-1`, expected usize"},
        {R"({"kind":"align","ids":[1.5]})", "invalid type: floating point `1.5`, expected usize"},
        {R"({"kind":"align","ids":3})", "invalid type: integer `3`, expected a sequence"},
        {R"(["move",[1],5])", "invalid length 2, expected struct variant EditOp::Move with 3 elements"},
        {R"(["resize",[1]])", "invalid length 1, expected struct variant EditOp::Resize with 2 elements"},
        {R"(["delete"])", "invalid length 0, expected struct variant EditOp::Delete with 1 element"},
        {R"(["setHand"])", "invalid length 0, expected struct variant EditOp::SetHand with 2 elements"},
        {R"(["setFinger",[]])", "invalid length 1, expected struct variant EditOp::SetFinger with 2 elements"},
        {R"(["align"])", "invalid length 0, expected struct variant EditOp::Align with 1 element"},
        {R"(["add",0,5,60])", "invalid length 3, expected struct variant EditOp::Add with 4 elements"},
        {R"(["align",[1],2])", "invalid length 2, expected fewer elements in array"},
    };
    // The text is printed with a mismatch, as the messages alone do not tell the cases apart.
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(ReadEditOp, ToolArgumentsNameTheirRecord) {
    // The outer record is an object while its op uses the array form, so each level picks its form
    // for itself. The unknown key extra is skipped, and op may come before id.
    auto edit = json::parse_as<Edit>(R"({"op":["delete",[0]],"id":"s1","extra":1})");
    EXPECT_EQ(edit.id, "s1");
    EXPECT_EQ(std::get<EditOp::Delete>(edit.op.op).ids, (EditOp::Ids{0}));
    auto message = [](std::string_view text) {
        try {
            json::parse_as<Edit>(text);
            return std::string();
        } catch (const json::ParseError& e) {
            return e.message();
        }
    };
    EXPECT_EQ(message("7"), "invalid type: integer `7`, expected struct Edit");
    // The record has an array form too, and there both elements are required.
    EXPECT_EQ(message(R"(["s1"])"), "invalid length 1, expected struct Edit with 2 elements");
    EXPECT_EQ(message(R"({"id":"s1"})"), "missing field `op`");
    // rfind with position 0 tests for a prefix, which leaves out the list of kinds that follows.
    EXPECT_EQ(message(R"({"id":"s1","op":{"kind":"nope"}})").rfind("unknown variant `nope`", 0), 0u);
}

// Each note lasts 300 ms and is not a left-hand note, so its end is its time plus 300 in the cases
// below.
Note note(std::int64_t time, std::uint8_t pitch, std::uint8_t finger = 0, bool fixed = false) {
    return Note{time, 300, pitch, false, 64, finger, fixed};
}

EditOp::Move move(EditOp::Ids ids, std::int64_t delta_ms, std::int32_t delta_pitch = 0) {
    return {std::move(ids), delta_ms, delta_pitch};
}

// A move first shifts the earliest selected note, then corrects the whole selection if an
// unselected onset lies within 50 ms. Note 0 moved by 1040 arrives at 2040 and goes back to 2000;
// moved by 1051 it stays at 2051. With notes 0 and 2 moved by 1030, the first arrives at 2030, so
// both are corrected by -30 and the other ends at 4000. From 1500 the onsets 1470 and 1530 are
// equally near and the first listed wins, but 1520 beats 1470 by 20 to 30.
TEST(ApplyEditOp, EachKindFollowsItsRules) {
    // The lowest possible delta must end at time 0 and not wrap round to a late one.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The onsets are a second apart, so a snap happens only where a case brings a note close to
    // another on purpose.
    const std::vector<Note> three = {note(1000, 60), note(2000, 64), note(3000, 67)};
    struct Case {
        std::string name;
        std::vector<Note> notes;
        EditOp op;
        std::vector<Note> expected;
    };
    // Works on a copy, so an expected list spells out just the field that should differ. The move
    // to the last allowed end starts at 3000 and adds kMaxNoteEndMs - 3300, which gives
    // kMaxNoteEndMs - 300; with its 300 ms the note ends exactly on the limit.
    auto with_time = [](Note n, std::int64_t t) {
        n.time = t;
        return n;
    };
    // Pitches are held between 21 and 108: note 1 has pitch 64, so a delta of -100 gives 21 and a
    // delta of 100 gives 108.
    auto with_pitch = [](Note n, std::uint8_t p) {
        n.note = p;
        return n;
    };
    // A resize adds to the length and leaves the start alone: 300 - 1000 would be negative and
    // becomes 50. The longest allowed one is 300 + kMaxNoteEndMs - 1300, which from a start at
    // 1000 ends exactly on the limit.
    auto with_duration = [](Note n, std::int64_t d) {
        n.duration = d;
        return n;
    };
    // The result of Add{-5, 0, 10, true}: time -5 becomes 0, duration 0 becomes 50 and pitch 10
    // becomes 21. It stands last in the expected list despite its time of 0, because apply_edit_op
    // appends and leaves sorting to apply_edit.
    const Note added{0, 50, 21, true, 80, 0, false};
    // Twins share both key and onset, and are judged after snapping: a move of 980 brings 1000 to
    // 1980, the snap makes it 2000, and only then does it meet its twin. The note that remains has
    // the edited note's hand and the longer of the two durations, so adding 100 ms for the left
    // hand over a 300 ms note leaves 300 ms in the left hand. The same key 10 ms later is no twin
    // and stays.
    const std::vector<Case> cases = {
        // Selection: a set of indexes; out-of-range ones are ignored.
        {"repeated and out-of-range ids act as one",
         three,
         {move({0, 0, 99}, 10)},
         {with_time(three[0], 1010), three[1], three[2]}},
        {"no ids change nothing", three, {move({}, 500, 12)}, three},
        {"ids all out of range change nothing", three, {EditOp::Delete{{3, 4}}}, three},
        // Snapping of a move onto the nearest unselected onset.
        {"lands 40 ms after an onset: snaps back",
         three,
         {move({0}, 1040)},
         {with_time(three[0], 2000), three[1], three[2]}},
        {"50 ms still snaps", three, {move({0}, 950)}, {with_time(three[0], 2000), three[1], three[2]}},
        {"51 ms does not snap", three, {move({0}, 1051)}, {with_time(three[0], 2051), three[1], three[2]}},
        {"the whole selection shifts with its earliest note",
         three,
         {move({0, 2}, 1030)},
         {with_time(three[0], 2000), three[1], with_time(three[2], 4000)}},
        {"tie: the earlier note in the list wins",
         {note(1000, 60), note(1470, 50), note(1530, 52)},
         {move({0}, 500)},
         {with_time(note(1000, 60), 1470), note(1470, 50), note(1530, 52)}},
        {"strictly nearer wins over earlier",
         {note(1000, 60), note(1470, 50), note(1520, 52)},
         {move({0}, 500)},
         {with_time(note(1000, 60), 1520), note(1470, 50), note(1520, 52)}},
        {"a selected note is never a target",
         {note(1000, 60), note(1000, 64)},
         {move({0, 1}, 0)},
         {note(1000, 60), note(1000, 64)}},
        // Clamps, with saturation first.
        {"negative time becomes 0, pitch clamps low",
         three,
         {move({1}, -5000, -100)},
         {three[0], with_pitch(with_time(three[1], 0), 21), three[2]}},
        {"pitch clamps high", three, {move({1}, 0, 100)}, {three[0], with_pitch(three[1], 108), three[2]}},
        {"a move to the last allowed end",
         three,
         {move({2}, kMaxNoteEndMs - 3300)},
         {three[0], three[1], with_time(three[2], kMaxNoteEndMs - 300)}},
        {"huge negative delta saturates to 0",
         three,
         {move({2}, kMin, std::numeric_limits<std::int32_t>::min())},
         {three[0], three[1], with_pitch(with_time(three[2], 0), 21)}},
        {"resize keeps at least 50 ms",
         three,
         {EditOp::Resize{{0}, -1000}},
         {with_duration(three[0], 50), three[1], three[2]}},
        {"a resize to the last allowed end",
         three,
         {EditOp::Resize{{0}, kMaxNoteEndMs - 1300}},
         {with_duration(three[0], kMaxNoteEndMs - 1000), three[1], three[2]}},
        // A key sounds once at a time: an edited note landing on its twin takes its place.
        {"dragged onto the same key and onset",
         {note(1000, 60), with_duration(note(2000, 60), 900), note(2000, 64)},
         {move({0}, 1000)},
         {with_duration(note(2000, 60), 900), note(2000, 64)}},
        {"snapped onto its twin", {note(1000, 60), note(2000, 60)}, {move({0}, 980)}, {note(2000, 60)}},
        {"transposed onto a chord's other key",
         {with_duration(note(1000, 60), 100), note(1000, 64)},
         {move({0}, 0, 4)},
         {note(1000, 64)}},
        {"aligned onto a twin", {note(1000, 60), note(1010, 60)}, {EditOp::Align{{0, 1}}}, {note(1000, 60)}},
        {"added on top of an existing note",
         {note(0, 60)},
         {EditOp::Add{0, 100, 60, true}},
         {Note{0, 300, 60, true, 80, 0, false}}},
        {"same key, other onset stays two",
         {note(0, 60)},
         {EditOp::Add{10, 100, 60, false}},
         {note(0, 60), Note{10, 100, 60, false, 80, 0, false}}},
        {"delete keeps the others' order", three, {EditOp::Delete{{1}}}, {three[0], three[2]}},
        {"delete everything", three, {EditOp::Delete{{2, 1, 0}}}, {}},
        {"set hand keeps fingers and pins",
         {note(0, 60, 3, true)},
         {EditOp::SetHand{{0}, true}},
         {Note{0, 300, 60, true, 64, 3, true}}},
        {"finger 0 clears and unpins", {note(0, 60, 3, true)}, {EditOp::SetFinger{{0}, 0}}, {note(0, 60, 0, false)}},
        {"finger 9 pins 5", {note(0, 60, 2)}, {EditOp::SetFinger{{0}, 9}}, {note(0, 60, 5, true)}},
        {"finger 3 pins 3", {note(0, 60)}, {EditOp::SetFinger{{0}, 3}}, {note(0, 60, 3, true)}},
        {"align starts the selection together",
         three,
         {EditOp::Align{{2, 1}}},
         {three[0], three[1], with_time(three[2], 2000)}},
        {"align with one selected note changes nothing", three, {EditOp::Align{{1, 7}}}, three},
        {"add clamps time, duration and pitch",
         three,
         {EditOp::Add{-5, 0, 10, true}},
         {three[0], three[1], three[2], added}},
        {"add high pitch", {}, {EditOp::Add{7, 400, 200, false}}, {Note{7, 400, 108, false, 80, 0, false}}},
    };
    for (const auto& c : cases) {
        // apply_edit stores the list it passed in as the undo snapshot after this call, so a
        // changed input would spoil undo.
        const auto before = c.notes;
        EXPECT_EQ(apply_edit_op(c.notes, c.op), c.expected) << c.name;
        EXPECT_EQ(c.notes, before) << c.name << ": the input list must stay as it was";
    }
}

// A note at INT64_MAX could no longer be exported and reached devices as an oversized time.
TEST(ApplyEditOp, NotesThatWouldEndPastTheRangeAreRefused) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<Note> three = {note(1000, 60), note(2000, 64), note(3000, 67)};
    // The third op misses by one: a start at kMaxNoteEndMs - 99 plus 100 ms ends at kMaxNoteEndMs
    // + 1. The ops with kMax would overflow a plain 64-bit sum, so they also show that the check
    // does not wrap to a small end and accept them.
    for (const EditOp& op : std::vector<EditOp>{
             {EditOp::Add{kMax, 100, 60, false}},
             {EditOp::Add{0, kMax, 60, false}},
             {EditOp::Add{kMaxNoteEndMs - 99, 100, 60, false}},
             {move({2}, kMax)},
             {move({0}, kMaxNoteEndMs)},
             {EditOp::Resize{{0}, kMax}},
             {EditOp::Resize{{1}, kMaxNoteEndMs}},
         }) {
        // Caught by hand so that the message is checked as well as the throw.
        try {
            apply_edit_op(three, op);
            ADD_FAILURE() << "accepted op " << op.op.index();
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("notes must end within 24 hours of the song's start", 0), 0u)
                << error.what();
        }
    }
    // A note already out of range does not block edits of the others.
    std::vector<Note> with_bad = three;
    // The end of this note, kMax + 100, does not fit in 64 signed bits. The edit of note 0 has to
    // succeed all the same, so the range check may look only at notes the op touches.
    with_bad.push_back(Note{kMax, 100, 70, false, 64, 0, false});
    EXPECT_EQ(apply_edit_op(with_bad, {EditOp::SetHand{{0}, true}}).front().left, true);
}

}  // namespace
}  // namespace vorneth
