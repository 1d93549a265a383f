/*
 * Checks how a song's notes, pedals and offset pass between JSON text, the SongNotes value and the
 * library database. Broken texts go through parse_song_notes and the whole message is compared,
 * position included. Accepted texts are compared with values built by hand, and written text must
 * match exactly and parse back to the same value. The database test works on its own library in a
 * temporary directory, so no state passes between tests.
 */
#include "app/notes/document.h"

#include <gtest/gtest.h>

#include "app/database/schema.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

// Column of the last character of the first `needle` in a one-line `text` (1-based).
std::size_t column_after(std::string_view text, std::string_view needle) { return text.find(needle) + needle.size(); }

// Returns the message of a rejected document and an empty string for an accepted one. No row
// expects an empty message, so a document that parses by mistake fails its row. Exceptions of
// other types pass through and fail the test.
std::string parse_error(std::string_view text) {
    try {
        parse_song_notes(text);
        return "";
    } catch (const json::ParseError& e) {
        return e.what();
    }
}

// The needle must occur in the text, and its first occurrence is the one that counts. In
// missing_pedals "0}" starts at offset 23, so 23 + 2 gives column 25, the closing brace.
std::string at(std::string_view text, std::string_view needle) {
    return " at line 1 column " + std::to_string(column_after(text, needle));
}

TEST(ParseSongNotes, RejectsBrokenDocumentsWithTheReaderMessage) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A missing field is known only once the object ends, so the error points at the closing
    // brace.
    const std::string missing_pedals = R"({"notes":[],"offsetMs":0})";
    // The error points at the second key. Its needle spans everything from the start of the text,
    // since "notes" alone would be found at the first key.
    const std::string twice = R"({"notes":[],"pedals":[],"notes":[],"offsetMs":0})";
    // The value is whole, but the decimal point makes it a floating point number, and those are
    // refused for integer fields.
    const std::string fraction =
        R"({"notes":[{"time":1500.0,"duration":1,"note":60,"left":false,"velocity":9}],"pedals":[],"offsetMs":0})";
    // The message shows the parsed value, 1000.0, and not the spelling 1e3, while the column still
    // follows the source text.
    const std::string exponent = R"({"notes":[],"pedals":[],"offsetMs":1e3})";
    const std::string too_high =
        R"({"notes":[{"time":0,"duration":1,"note":300,"left":false,"velocity":9}],"pedals":[],"offsetMs":0})";
    // An explicit null does not count as false or as an absent field.
    const std::string null_left =
        R"({"notes":[{"time":0,"duration":1,"note":60,"left":null,"velocity":9}],"pedals":[],"offsetMs":0})";
    const std::string no_velocity =
        R"({"notes":[{"time":0,"duration":1,"note":60,"left":true}],"pedals":[],"offsetMs":0})";
    const std::string pedal_missing = R"({"notes":[],"pedals":[{"time":0,"duration":1,"controller":64}],"offsetMs":0})";
    // Five elements are enough for a note in array form, yet the message names the full count of
    // 7.
    const std::string short_note = R"({"notes":[[0,500,60]],"pedals":[],"offsetMs":0})";
    const std::string long_note = R"({"notes":[[0,500,60,false,90,1,true,7]],"pedals":[],"offsetMs":0})";
    const std::string short_doc = R"([[],[]])";
    // This is 2^63, one more than the largest signed 64-bit integer. The error points at the last
    // digit.
    const std::string beyond_i64 = R"({"notes":[],"pedals":[],"offsetMs":9223372036854775808})";
    // The space after the document is skipped; the x behind it is what gets reported.
    const std::string trailing = R"({"notes":[],"pedals":[],"offsetMs":0} x)";
    const std::vector<Case> cases = {
        {missing_pedals, "missing field `pedals`" + at(missing_pedals, "0}")},
        {twice, "duplicate field `notes`" + at(twice, R"({"notes":[],"pedals":[],"notes")")},
        {fraction, "invalid type: floating point `1500.0`, expected i64" + at(fraction, "1500.0")},
        {exponent, "invalid type: floating point `1000.0`, expected i64" + at(exponent, "1e3")},
        {too_high, "invalid value: integer `300`, expected u8" + at(too_high, "300")},
        {null_left, "invalid type: null, expected a boolean" + at(null_left, "null")},
        {no_velocity, "missing field `velocity`" + at(no_velocity, "true}")},
        {pedal_missing, "missing field `value`" + at(pedal_missing, "64}")},
        {short_note, "invalid length 3, expected struct Note with 7 elements" + at(short_note, "60]")},
        {long_note, "invalid length 8, expected fewer elements in array" + at(long_note, "7]")},
        {short_doc, "invalid length 2, expected struct SongNotes with 3 elements" + at(short_doc, "[]]")},
        {beyond_i64, "invalid value: integer `9223372036854775808`, expected i64" + at(beyond_i64, "808")},
        {trailing, "trailing characters" + at(trailing, "0} x")},
        {"[1,2,3]", "invalid type: integer `1`, expected a sequence at line 1 column 2"},
        {"\"notes\"", "invalid type: string \"notes\", expected struct SongNotes at line 1 column 7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    }
}

TEST(ParseSongNotes, AcceptsObjectAndArrayFormsWithDefaults) {
    // One text covers many liberties: white space around the document, notes as objects or arrays,
    // keys in any order, and unknown keys with nested values, which are skipped. The five-element
    // note and the object without a finger get finger 0 and fingerFixed false.
    const auto doc = parse_song_notes(
        R"( {"notes":[{"time":3000,"duration":250,"note":72,"left":false,"velocity":64,"finger":3,"fingerFixed":true},
                      [1000,500,48,true,90],
                      {"velocity":1,"left":true,"note":21,"duration":0,"time":-5,"fingerFixed":false,"extra":[{}]}],
             "pedals":[{"time":0,"duration":900,"controller":64,"value":127},[10,20,67,1]],
             "offsetMs":-2000,
             "unknown":{"nested":[1,2.5,null]}} )");
    const SongNotes expected{
        {Note{3000, 250, 72, false, 64, 3, true}, Note{1000, 500, 48, true, 90, 0, false},
         Note{-5, 0, 21, true, 1, 0, false}},
        {Pedal{0, 900, 64, 127}, Pedal{10, 20, 67, 1}},
        -2000,
    };
    // Notes stay in stored order: sorting is the writers' job.
    EXPECT_EQ(doc, expected);
    // The document itself may be an array of notes, pedals and offset, told apart by position. The
    // six-element note has a finger but leaves fingerFixed at its default.
    EXPECT_EQ(parse_song_notes(R"([[[0,1,60,false,9,2]],[],7])"),
              (SongNotes{{Note{0, 1, 60, false, 9, 2, false}}, {}, 7}));
    const auto extremes = parse_song_notes(
        R"({"notes":[{"time":-9223372036854775808,"duration":9223372036854775807,"note":255,"left":true,"velocity":0}],"pedals":[],"offsetMs":0})");
    // The digits without their sign are 2^63, which does not fit a signed 64-bit integer, so the
    // minimum is accepted only if the sign is taken into account.
    EXPECT_EQ(extremes.notes[0].time, INT64_MIN);
    EXPECT_EQ(extremes.notes[0].duration, INT64_MAX);
}

TEST(SongNotesJson, WritesTheCompactFormAndRoundTrips) {
    struct Case {
        std::string input;
        std::string written;
    };
    // The expected texts fix the output form: arrays become objects, keys come in one order
    // whatever the input order, and unknown keys disappear. A finger is written even when it is 0,
    // but fingerFixed only when it is true.
    const std::vector<Case> cases = {
        {R"({"notes":[],"pedals":[],"offsetMs":0})", R"({"notes":[],"pedals":[],"offsetMs":0})"},
        {R"({ "notes" : [ ] , "pedals" : [ ] , "offsetMs" : -2000 , "dropped" : true })",
         R"({"notes":[],"pedals":[],"offsetMs":-2000})"},
        {R"({"notes":[[0,500,60,false,90]],"pedals":[],"offsetMs":0})",
         R"({"notes":[{"time":0,"duration":500,"note":60,"left":false,"velocity":90,"finger":0}],"pedals":[],"offsetMs":0})"},
        {R"({"notes":[{"fingerFixed":false,"finger":2,"time":5,"duration":6,"note":61,"left":true,"velocity":7}],"pedals":[],"offsetMs":1})",
         R"({"notes":[{"time":5,"duration":6,"note":61,"left":true,"velocity":7,"finger":2}],"pedals":[],"offsetMs":1})"},
        {R"({"notes":[{"fingerFixed":true,"finger":2,"time":5,"duration":6,"note":61,"left":true,"velocity":7}],"pedals":[[1,2,64,127]],"offsetMs":1})",
         R"({"notes":[{"time":5,"duration":6,"note":61,"left":true,"velocity":7,"finger":2,"fingerFixed":true}],"pedals":[{"time":1,"duration":2,"controller":64,"value":127}],"offsetMs":1})"},
    };
    for (const auto& c : cases) {
        const auto doc = parse_song_notes(c.input);
        const auto written = song_notes_json(doc);
        EXPECT_EQ(written, c.written) << c.input;
        // Input and output may differ in form, so the parsed values are compared: whatever the
        // short form leaves out must come back as the same default.
        EXPECT_EQ(parse_song_notes(written), doc) << c.input;
    }
}

TEST(SongNotesJson, MemberOfAnEnclosingObjectHasTheSameText) {
    const SongNotes doc{
        {Note{1, 2, 60, true, 3, 4, true}, Note{5, 6, 61, false, 7, 0, false}}, {Pedal{0, 1, 67, 2}}, -9};
    // The order of insertion matters here. A plain nlohmann::json sorts its keys and would put
    // offsetMs before pedals, so the text would differ from song_notes_json.
    nlohmann::ordered_json answer;
    answer["id"] = "s";
    song_notes_to_json(doc, answer);
    EXPECT_EQ(answer.dump(), R"({"id":"s","notes":)" + song_notes_json(doc) + "}");
}

TEST(ReadSongNotes, ReturnsStoredTextOrNothing) {
    testing::TempDir dir;
    auto db = open_library_database(dir / "vorneth.sqlite");
    {
        // The block ends the use of this connection before read_song_notes works on the same
        // database.
        auto connection = db->lock();
        connection->execute_batch(
            "INSERT INTO songs (id, title, source_kind, source, status, created_at) "
            "VALUES ('a', 'A', 'file', '/a', 'ready', 't'), ('b', 'B', 'file', '/b', 'ready', 't');"
            "INSERT INTO song_notes VALUES ('a', '{\"notes\":[],\"pedals\":[],\"offsetMs\":0}');"
            "INSERT INTO song_notes VALUES ('b', CAST(x'ff' AS TEXT));");
    }
    EXPECT_EQ(read_song_notes(*db, "a"), R"({"notes":[],"pedals":[],"offsetMs":0})");
    EXPECT_EQ(read_song_notes(*db, "missing"), std::nullopt);
    // The byte ff is never valid UTF-8, so song b has a row of type text that cannot be read as
    // text. That must throw and not look like a song without notes.
    EXPECT_THROW(read_song_notes(*db, "b"), ColumnTypeError);
}

}  // namespace
}  // namespace vorneth
