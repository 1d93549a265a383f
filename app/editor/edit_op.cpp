/*
 * Reads one note edit from JSON and applies it to a copy of a song's notes. Reading first settles
 * which variant is meant, then takes that variant's fields through a RecordReader. Applying runs
 * in a fixed order: the variant's own change, a comparison with the input to find the touched
 * notes, the range check, and last the merging of notes that coincide. The steps after the change
 * work by position, so until the merge every surviving note must keep its index and an added one
 * must come last.
 */
#include "app/editor/edit_op.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vorneth {
namespace {

// Note indexes: each one an unsigned machine-size integer, as the readers of other clients name it.
struct NoteIndexes {
    // Wrapped in a type of its own so that the reader below, with its own error texts, applies to
    // note indexes and not to every vector of integers.
    EditOp::Ids ids;
};

}  // namespace
}  // namespace vorneth

namespace vorneth::json {

template <>
struct FromJson<NoteIndexes> {
    static NoteIndexes read(const Value& value) {
        NoteIndexes out;
        out.ids.reserve(value.items().size());
        for (const Value& item : value.items()) {
            // A value that is not an integer is a type error, while an integer that does not fit,
            // such as -1, is a value error; both name the type "usize".
            if (item.kind() != Kind::integer) throw invalid_type(item, "usize");
            auto id = item.integer_as<std::uint64_t>();
            if (!id) throw invalid_value(item, "usize");
            out.ids.push_back(*id);
        }
        return out;
    }
};

}  // namespace vorneth::json

namespace vorneth {
namespace {

using json::Kind;
using json::RecordReader;
using json::Value;

// The position in this list is the variant's number. kVariantNames, kFieldCounts and the cases of
// read_variant follow the same order, so a new kind has to be added at the same place in all four.
constexpr std::array<std::string_view, 7> kKinds = {"move", "resize", "delete", "setHand", "setFinger", "align", "add"};
constexpr std::array<std::string_view, 7> kVariantNames = {"Move",      "Resize", "Delete", "SetHand",
                                                           "SetFinger", "Align",  "Add"};
// Fields besides the kind: move has ids, deltaMs and deltaPitch, hence 3.
constexpr std::array<std::size_t, 7> kFieldCounts = {3, 2, 1, 2, 2, 1, 4};
constexpr std::string_view kEnumExpected = "internally tagged enum EditOp";

// The variant a "kind" value names; throws the reader's errors for a non-string or unknown kind.
std::size_t kind_index(const Value& kind) {
    if (kind.kind() != Kind::string) throw json::invalid_type(kind, "variant identifier");
    const auto text = kind.string();
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i] == text) return i;
    }
    // Builds the list of known kinds for the message, as in `move`, `resize` and so on, with a
    // comma before each name but the first.
    std::string expected;
    for (auto name : kKinds) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
    throw json::ParseError(fmt::format("unknown variant `{}`, expected one of {}", text, expected), kind.end());
}

// The object form's kind: the first "kind" member decides, a second one is an error.
std::size_t object_kind(const Value& value) {
    // Goes through all members even after finding the kind, since that is how a second one is
    // noticed. The kind may stand anywhere in the object. An unknown first kind throws at once,
    // before a duplicate is looked for.
    const Value* kind = nullptr;
    std::size_t index = 0;
    for (const json::Member& member : value.members()) {
        if (member.key != "kind") continue;
        if (kind != nullptr) throw json::ParseError("duplicate field `kind`", member.key_end);
        kind = &member.value;
        index = kind_index(*kind);
    }
    if (kind == nullptr) throw json::ParseError("missing field `kind`", value.end());
    return index;
}

EditOp::Ids ids(RecordReader& r) { return r.required<NoteIndexes>("ids").ids; }

// The fields are read in the order the array form lists them, so reordering these calls would
// change which array element each field gets.
EditOp read_variant(std::size_t kind, RecordReader& r) {
    switch (kind) {
        case 0: {
            EditOp::Move move;
            move.ids = ids(r);
            move.delta_ms = r.required<std::int64_t>("deltaMs");
            move.delta_pitch = r.required<std::int32_t>("deltaPitch");
            return {move};
        }
        case 1: {
            EditOp::Resize resize;
            resize.ids = ids(r);
            resize.delta_ms = r.required<std::int64_t>("deltaMs");
            return {resize};
        }
        case 2:
            return {EditOp::Delete{ids(r)}};
        case 3: {
            EditOp::SetHand set;
            set.ids = ids(r);
            set.left = r.required<bool>("left");
            return {set};
        }
        case 4: {
            EditOp::SetFinger set;
            set.ids = ids(r);
            set.finger = r.required<std::uint8_t>("finger");
            return {set};
        }
        case 5:
            return {EditOp::Align{ids(r)}};
        // kind_index returns 0 to 6 and the cases above cover 0 to 5, so only "add" arrives here.
        default: {
            EditOp::Add add;
            add.time = r.required<std::int64_t>("time");
            add.duration = r.required<std::int64_t>("duration");
            add.note = r.required<std::uint8_t>("note");
            add.left = r.required<bool>("left");
            return {add};
        }
    }
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum can overflow only in the direction of b, so the sign of b picks the limit.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    // Subtracting a negative number can only overflow upwards, so the limits are the reverse of
    // those in saturating_add.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Takes 64 bits so that a key plus any 32-bit pitch change fits before the clamp: 100 moved up by
// 20 gives 120, which becomes 108.
std::uint8_t clamp_key(std::int64_t pitch) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(pitch, kLowestKey, kHighestKey));
}

// One flag per note. For three notes, the ids 1, 1 and 9 select only the second: the repeat sets
// the same flag again and 9 is past the end.
std::vector<bool> selection(const std::vector<Note>& notes, const EditOp::Ids& ids) {
    std::vector<bool> selected(notes.size(), false);
    for (auto id : ids) {
        if (id < notes.size()) selected[id] = true;
    }
    return selected;
}

// Each selected note changed by `change`; the others copied as they are.
template <typename Change>
std::vector<Note> change_selected(const std::vector<Note>& notes, const EditOp::Ids& ids, Change change) {
    const auto selected = selection(notes, ids);
    std::vector<Note> out = notes;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (selected[i]) change(out[i]);
    }
    return out;
}

// Shifts the selected notes as a group. The earliest of them after the shift is the anchor, and
// the group is then pulled by up to 50 ms so that the anchor meets an unselected onset. With the
// earliest at 1000, a shift of 200 and another note at 1230, the anchor is 1200 and the snap 30,
// so each selected note moves by 230.
std::vector<Note> moved(const std::vector<Note>& notes, const EditOp::Move& move) {
    const auto selected = selection(notes, move.ids);
    std::optional<std::int64_t> anchor;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (!selected[i]) continue;
        const auto time = saturating_add(notes[i].time, move.delta_ms);
        anchor = anchor ? std::min(*anchor, time) : time;
    }
    // Nothing is selected, so there is no anchor to snap and the notes come back unchanged.
    if (!anchor) return notes;

    // The nearest unselected onset within the window; the first one wins a tie.
    std::int64_t snap = 0;
    std::optional<std::int64_t> nearest;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (selected[i]) continue;
        const auto d = saturating_sub(notes[i].time, *anchor);
        // Also keeps the negation below from overflowing, since a saturated difference never gets
        // past this line.
        if (d < -kSnapWindowMs || d > kSnapWindowMs) continue;
        const auto distance = d < 0 ? -d : d;
        // Keeps the earlier candidate when distances are equal: with onsets at 1170 and 1230
        // around an anchor of 1200, the one listed first wins.
        if (nearest && distance >= *nearest) continue;
        nearest = distance;
        snap = d;
    }

    std::vector<Note> out = notes;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!selected[i]) continue;
        Note& n = out[i];
        // The floor at 0 applies to each note separately, after the snap, so a group pushed past
        // the song's start loses its spacing there: notes at 100 and 300 moved by -200 with no
        // snap land at 0 and 100.
        n.time = std::max<std::int64_t>(0, saturating_add(saturating_add(n.time, move.delta_ms), snap));
        n.note = clamp_key(std::int64_t{n.note} + move.delta_pitch);
    }
    return out;
}

// Gives the selected notes the onset of the earliest among them; durations stay, so their ends
// shift as well.
std::vector<Note> aligned(const std::vector<Note>& notes, const EditOp::Align& align) {
    const auto selected = selection(notes, align.ids);
    std::optional<std::int64_t> first;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (selected[i]) first = first ? std::min(*first, notes[i].time) : notes[i].time;
    }
    if (!first) return notes;
    return change_selected(notes, align.ids, [&](Note& n) { n.time = *first; });
}

std::vector<Note> without_selected(const std::vector<Note>& notes, const EditOp::Delete& del) {
    const auto selected = selection(notes, del.ids);
    std::vector<Note> out;
    out.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (!selected[i]) out.push_back(notes[i]);
    }
    return out;
}

// Appends the note instead of inserting it by time, because touched_notes recognises an added note
// by its last place.
std::vector<Note> with_added(const std::vector<Note>& notes, const EditOp::Add& add) {
    std::vector<Note> out;
    out.reserve(notes.size() + 1);
    out = notes;
    Note n;
    n.time = std::max<std::int64_t>(0, add.time);
    n.duration = std::max(kMinEditDurationMs, add.duration);
    n.note = clamp_key(add.note);
    n.left = add.left;
    n.velocity = kAddedVelocity;
    out.push_back(n);
    return out;
}

// Joins the lambdas into one callable for std::visit. A variant alternative without a handler then
// fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Which notes of `after` the edit made or changed: an added note is the last one, others keep
// their places.
std::vector<bool> touched_notes(const std::vector<Note>& before, const std::vector<Note>& after) {
    std::vector<bool> touched(after.size(), false);
    // One note more than before means an add. The new note has no counterpart to compare with, so
    // it is flagged here and the loop below covers only the old ones.
    if (after.size() == before.size() + 1) touched.back() = true;
    // After a delete the indexes no longer line up, and removing notes changes none of the rest,
    // so nothing counts as touched.
    if (after.size() < before.size()) return touched;
    for (std::size_t i = 0; i < before.size(); ++i) touched[i] = !(after[i] == before[i]);
    return touched;
}

// A key sounds once at a time: an edited note that lands on another of the same key and onset
// takes its place, keeping the longer duration, rather than making a pair that no MIDI file or
// device can tell apart.
std::vector<Note> merged_coinciding(std::vector<Note> notes, const std::vector<bool>& touched) {
    std::vector<bool> dropped(notes.size(), false);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // Only touched notes absorb others, so a coinciding pair already in the song stays until
        // an edit touches one of them. When two touched notes coincide, the one with the lower
        // index remains.
        if (!touched[i] || dropped[i]) continue;
        for (std::size_t j = 0; j < notes.size(); ++j) {
            if (j == i || dropped[j] || notes[j].time != notes[i].time || notes[j].note != notes[i].note) continue;
            // A note of 100 ms moved onto one of 300 ms with the same key and onset ends up as a
            // single note of 300 ms.
            notes[i].duration = std::max(notes[i].duration, notes[j].duration);
            dropped[j] = true;
        }
    }
    std::vector<Note> kept;
    kept.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (!dropped[i]) kept.push_back(notes[i]);
    }
    return kept;
}

std::string clock_text(std::int64_t ms) { return fmt::format("{} hours", ms / 3600000); }

void require_in_range(const std::vector<Note>& notes, const std::vector<bool>& touched) {
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // Notes the edit left alone are not checked, so one that already ends too late does not
        // block edits elsewhere in the song.
        if (!touched[i]) continue;
        const Note& n = notes[i];
        // Compares the duration with the room left instead of adding it to the time, because a
        // saturated duration would overflow the sum.
        if (n.time > kMaxNoteEndMs || n.duration > kMaxNoteEndMs - n.time) {
            throw Error(
                fmt::format("notes must end within {} of the song's start: this edit would put one at {} ms "
                            "lasting {} ms",
                            clock_text(kMaxNoteEndMs), n.time, n.duration));
        }
    }
}

std::vector<Note> applied(const std::vector<Note>& notes, const EditOp& op) {
    return std::visit(Overloaded{
                          [&](const EditOp::Move& move) { return moved(notes, move); },
                          [&](const EditOp::Resize& resize) {
                              // The floor comes after the saturating sum: a note of 200 ms resized
                              // by -500 becomes 50 ms long.
                              return change_selected(notes, resize.ids, [&](Note& n) {
                                  n.duration =
                                      std::max(kMinEditDurationMs, saturating_add(n.duration, resize.delta_ms));
                              });
                          },
                          [&](const EditOp::Delete& del) { return without_selected(notes, del); },
                          [&](const EditOp::SetHand& set) {
                              return change_selected(notes, set.ids, [&](Note& n) { n.left = set.left; });
                          },
                          [&](const EditOp::SetFinger& set) {
                              return change_selected(notes, set.ids, [&](Note& n) {
                                  // Numbers above 5 are stored as 5, and anything but 0 also pins
                                  // the finger; 0 clears both.
                                  n.finger = std::min<std::uint8_t>(set.finger, 5);
                                  n.finger_fixed = set.finger != 0;
                              });
                          },
                          [&](const EditOp::Align& align) { return aligned(notes, align); },
                          [&](const EditOp::Add& add) { return with_added(notes, add); },
                      },
                      op.op);
}

}  // namespace

std::vector<Note> apply_edit_op(const std::vector<Note>& notes, const EditOp& op) {
    std::vector<Note> after = applied(notes, op);
    const auto touched = touched_notes(notes, after);
    // Has to run before the merge, while the flags in `touched` still match the positions in
    // `after`. A throw here leaves the caller's notes as they were, since only the copy was
    // changed.
    require_in_range(after, touched);
    return merged_coinciding(std::move(after), touched);
}

}  // namespace vorneth

namespace vorneth::json {

EditOp FromJson<EditOp>::read(const Value& value) {
    std::size_t kind = 0;
    std::size_t leading = 0;
    // The kind has to be known before the RecordReader is made, as it decides the name used for
    // the record and the number of fields.
    if (value.kind() == Kind::object) {
        kind = object_kind(value);
    } else if (value.kind() == Kind::array) {
        if (value.items().empty()) throw invalid_length(0, kEnumExpected, value.end());
        kind = kind_index(*value.items().begin());
        // In the array form the kind takes the first element, so the fields start one place later.
        leading = 1;
    } else {
        throw invalid_type(value, kEnumExpected);
    }
    const std::string name = fmt::format("variant EditOp::{}", kVariantNames[kind]);
    RecordReader reader(value, name, kFieldCounts[kind], leading);
    EditOp op = read_variant(kind, reader);
    reader.finish();
    return op;
}

Edit FromJson<Edit>::read(const Value& value) {
    return read_record(value, "Edit", 2, [](RecordReader& r) {
        Edit edit;
        edit.id = r.required<std::string>("id");
        edit.op = r.required<EditOp>("op");
        return edit;
    });
}

}  // namespace vorneth::json
