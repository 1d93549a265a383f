/*
 * Pins down how JSON text becomes records and generic values, including the exact wording and
 * position of errors. Two sample records are described to the reader by FromJson specialisations;
 * one set of cases parses text straight into them, another works on the parsed document and its
 * values. Most cases are tables of text and expected outcome, run in a loop that names the failing
 * text. Positions are compared as lines and columns counted from 1, so a change in where the
 * parser stops shows up here.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorneth {
namespace {

// Shaped like the notes document's records: required fields, defaulted trailing fields, a
// nested list of records.
struct Key {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::uint8_t note = 0;
    bool left = false;
    std::uint8_t velocity = 0;
    std::uint8_t finger = 0;
    bool pinned = false;
    bool operator==(const Key&) const = default;
};

struct Piece {
    std::vector<Key> keys;
    std::optional<std::string> title;
    std::uint64_t count = 0;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed around these two. This one comes before the one for Piece, which reads a
// list of Key.
template <>
struct json::FromJson<Key> {
    static Key read(const Value& value) {
        // The 7 is the number of fields and shows up in the length error for arrays that are too
        // short. The order of the reads below is also the order of elements in the array form, so
        // moving a line changes what "[0,500,60,false,90]" means.
        return read_record(value, "Key", 7, [](RecordReader& r) {
            Key k;
            k.time = r.required<std::int64_t>("time");
            k.duration = r.required<std::int64_t>("duration");
            k.note = r.required<std::uint8_t>("note");
            k.left = r.required<bool>("left");
            k.velocity = r.required<std::uint8_t>("velocity");
            // Only trailing fields may have defaults in the array form, where an element can be
            // left out only at the end: five, six or seven elements are accepted.
            k.finger = r.optional<std::uint8_t>("finger", 0);
            k.pinned = r.optional<bool>("pinned", false);
            return k;
        });
    }
};

template <>
struct json::FromJson<Piece> {
    static Piece read(const Value& value) {
        return read_record(value, "Piece", 3, [](RecordReader& r) {
            Piece p;
            p.keys = r.required<std::vector<Key>>("keys");
            // The inner optional lets an explicit null through, and the default covers an absent
            // field; both end as nullopt.
            p.title = r.optional<std::optional<std::string>>("title", std::nullopt);
            p.count = r.optional<std::uint64_t>("count", 0);
            return p;
        });
    }
};

namespace {

struct Accepted {
    const char* text;
    Key key;
};

// Objects may list fields in any order and carry unknown ones, even nested, which are skipped;
// arrays go by position. The last case holds both ends of the signed 64-bit range and the top of
// the 8-bit one.
TEST(JsonReader, ReadsRecordsInBothForms) {
    const Accepted cases[] = {
        {R"({"time":1,"duration":2,"note":60,"left":true,"velocity":90})", {1, 2, 60, true, 90, 0, false}},
        {R"({"velocity":90,"left":false,"note":21,"duration":2,"time":1,"pinned":true,"finger":3})",
         {1, 2, 21, false, 90, 3, true}},
        {R"( { "time" : -2000 , "duration":0,"note":108,"left":false,"velocity":0,
               "extra":{"deep":[1,{"x":null}]},"more":"text" } )",
         {-2000, 0, 108, false, 0, 0, false}},
        {"[0,500,60,false,90]", {0, 500, 60, false, 90, 0, false}},
        {"[0,500,60,false,90,4]", {0, 500, 60, false, 90, 4, false}},
        {"[0,500,60,false,90,4,true]", {0, 500, 60, false, 90, 4, true}},
        {R"({"time":-9223372036854775808,"duration":9223372036854775807,"note":255,"left":true,"velocity":0})",
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 255, true, 0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::parse_as<Key>(c.text), c.key);
    }
}

TEST(JsonReader, ReadsNestedRecordsOptionalsAndFullUnsignedRange) {
    // One list mixes both record forms, so the form is chosen for each element and not for the
    // whole document. The count is 2^64 - 1, which would not survive a detour through a signed
    // integer or a double.
    auto piece =
        json::parse_as<Piece>(R"({"keys":[[1,2,3,true,4],{"time":5,"duration":6,"note":7,"left":false,"velocity":8}],
        "count":18446744073709551615})");
    ASSERT_EQ(piece.keys.size(), 2u);
    EXPECT_EQ(piece.keys[1].velocity, 8);
    EXPECT_EQ(piece.title, std::nullopt);
    EXPECT_EQ(piece.count, std::numeric_limits<std::uint64_t>::max());

    EXPECT_EQ(json::parse_as<Piece>(R"({"keys":[],"title":null})").title, std::nullopt);
    EXPECT_EQ(json::parse_as<Piece>(R"({"keys":[],"title":"Für Elise"})").title, "Für Elise");
}

struct Rejected {
    const char* text;
    const char* error;
};

// For a bad value the column is that of its last character: in the 300 case the digits fill
// columns 31 to 33, so 33 is reported. A missing field is reported at the closing brace, and a
// duplicate at the closing quote of the repeated name. Integers up to 2^64 - 1 stay integers and
// fail as out of range, while one below the signed minimum has already become floating point and
// fails by type. A repeated unknown field is no error.
TEST(JsonReader, RecordErrorsNameTheFieldAndPosition) {
    const Rejected cases[] = {
        {R"({"time":1,"duration":2,"left":true,"velocity":90})", "missing field `note` at line 1 column 49"},
        {R"({"time":1,"time":2,"duration":2,"note":1,"left":true,"velocity":90})",
         "duplicate field `time` at line 1 column 16"},
        {R"({"time":1500.0,"duration":2,"note":1,"left":true,"velocity":90})",
         "invalid type: floating point `1500.0`, expected i64 at line 1 column 14"},
        {R"({"time":1e3,"duration":2,"note":1,"left":true,"velocity":90})",
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 11"},
        {R"({"time":1.5,"duration":2,"note":1,"left":true,"velocity":90})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
        {R"({"time":1,"duration":2,"note":300,"left":true,"velocity":90})",
         "invalid value: integer `300`, expected u8 at line 1 column 33"},
        {R"({"time":1,"duration":2,"note":-1,"left":true,"velocity":90})",
         "invalid value: integer `-1`, expected u8 at line 1 column 32"},
        {R"({"time":9223372036854775808,"duration":2,"note":1,"left":true,"velocity":90})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
        {R"({"time":-9223372036854775809,"duration":2,"note":1,"left":true,"velocity":90})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 28"},
        {R"({"time":1,"duration":2,"note":1,"left":null,"velocity":90})",
         "invalid type: null, expected a boolean at line 1 column 43"},
        {R"({"time":1,"duration":2,"note":"60","left":true,"velocity":90})",
         "invalid type: string \"60\", expected u8 at line 1 column 34"},
        {"[0,500]", "invalid length 2, expected struct Key with 7 elements at line 1 column 7"},
        {"[0,500,60,false,90,0,false,1]", "invalid length 8, expected fewer elements in array at line 1 column 29"},
        {"\"x\"", "invalid type: string \"x\", expected struct Key at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct Key at line 1 column 4"},
        {"{\n  \"time\": 1.5\n}", "invalid type: floating point `1.5`, expected i64 at line 2 column 13"},
        // The first error in the text wins, whichever field the record asks for first.
        {R"({"note":300,"time":1.5})", "invalid value: integer `300`, expected u8 at line 1 column 11"},
        {R"({"velocity":1,"velocity":2,"time":1.5})", "duplicate field `velocity` at line 1 column 24"},
        {R"({"left":true})", "missing field `time` at line 1 column 13"},
        {R"({"extra":[1],"time":1,"duration":2,"note":1,"left":true,"velocity":90,"extra":2,"time":3})",
         "duplicate field `time` at line 1 column 86"},
        {R"({"time":1,"duration":2,"note":1,"left":true,"velocity":90} x)", "trailing characters at line 1 column 60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            json::parse_as<Key>(c.text);
            // parse_as has to throw; reaching this line means the text was accepted, and the loop
            // still goes on to the other cases.
            ADD_FAILURE() << "accepted";
        } catch (const json::ParseError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(JsonReader, NestedErrorsKeepTheirOwnPosition) {
    try {
        json::parse_as<Piece>("{\"keys\":[\n[1,2,3,true,4],\n{\"time\":1}]}");
        ADD_FAILURE() << "accepted";
    } catch (const json::ParseError& e) {
        EXPECT_STREQ(e.what(), "missing field `duration` at line 3 column 10");
    }
}

// Input that ends too early reports the last character read, which is column 0 for empty text.
// Columns count bytes, and the malformed UTF-8 cases point at the first byte of the bad sequence.
// "tru" counts as cut short, whereas "nul1" has a wrong character and gets a different message.
TEST(JsonReader, SyntaxErrors) {
    const Rejected cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul1", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong "/"
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
        {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},      // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            json::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const json::ParseError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Exactly 128 open brackets are accepted and one more is refused. The brackets are balanced in
// both texts, so depth is the only difference.
TEST(JsonReader, RefusesNestingBeyondTheLimit) {
    EXPECT_NO_THROW(json::parse(std::string(128, '[') + std::string(128, ']')));
    EXPECT_THROW(json::parse(std::string(129, '[') + std::string(129, ']')), json::ParseError);
}

TEST(JsonReader, KeepsOrderDuplicatesNumbersAndText) {
    auto document = json::parse(
        R"({"b":1,"a":-0,"b":2.5,"s":"\u00e9\ud83c\udfb9\n\"\/ end","big":18446744073709551616,"t":[[],{}]})");
    const json::Value& value = document.root();
    std::vector<std::string_view> keys;
    std::vector<const json::Value*> values;
    for (const json::Member& member : value.members()) {
        keys.push_back(member.key);
        // The addresses are used after the loop, so iteration has to yield members stored in the
        // document, not temporaries.
        values.push_back(&member.value);
    }
    // Generic values keep both "b" members in text order; refusing duplicates is left to the
    // record reader.
    EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b", "s", "big", "t"}));
    EXPECT_EQ(values[0]->kind(), json::Kind::integer);
    EXPECT_EQ(values[1]->kind(), json::Kind::floating);  // "-0" is no integer
    EXPECT_EQ(values[2]->floating(), 2.5);
    EXPECT_EQ(values[3]->string(), "\xc3\xa9\xf0\x9f\x8e\xb9\n\"/ end");
    EXPECT_EQ(values[4]->kind(), json::Kind::floating);
    EXPECT_EQ(values[5]->items().size(), 2u);
    EXPECT_TRUE(values[5]->items().begin()->items().empty());
    // The first value starts after `{"b":`, which is five characters, hence column 6. The end of
    // the root is the column of its closing brace, 96.
    EXPECT_EQ(values[0]->begin(), (json::Position{1, 6}));
    EXPECT_EQ(value.end(), (json::Position{1, 96}));
}

TEST(JsonReader, LargeDocumentsKeepEveryValue) {
    // Far more values than the first guess at the document's size holds.
    std::string text = "[";
    std::int64_t expected = 0;
    for (int i = 0; i < 20000; ++i) {
        // Each round adds a number and a string, such as 7 and "s7", giving 40,000 values in a
        // single list.
        text += fmt::format("{}{},\"s{}\"", i == 0 ? "" : ",", i, i);
        expected += i;
    }
    text += "]";
    auto document = json::parse(text);
    std::int64_t sum = 0;
    std::size_t strings = 0;
    for (const json::Value& item : document.root().items()) {
        if (item.kind() == json::Kind::integer) sum += *item.integer_as<std::int64_t>();
        // The count is also the number expected in the next string. One wrong or missing string
        // stops it from growing further, so reaching 20,000 proves content and order together.
        if (item.kind() == json::Kind::string) strings += item.string() == fmt::format("s{}", strings) ? 1 : 0;
    }
    EXPECT_EQ(sum, expected);
    EXPECT_EQ(strings, 20000u);
}

TEST(JsonReader, DocumentOutlivesItsTextAndMoves) {
    std::string text = R"(["short","with \"escape\" inside",{"k":"v"}])";
    auto document = json::parse(text);
    // Overwriting the text in place would turn any view still pointing into it into x's.
    text.assign(text.size(), 'x');
    // Views are taken only after the move, from the new owner. One string is plain and the other
    // has escapes to decode, so both kinds must be held by the document itself.
    auto moved = std::move(document);
    std::vector<std::string_view> strings;
    for (const json::Value& item : moved.root().items()) {
        // The third item is an object and is passed over, which leaves two strings.
        if (item.kind() == json::Kind::string) strings.push_back(item.string());
    }
    EXPECT_EQ(strings, (std::vector<std::string_view>{"short", "with \"escape\" inside"}));
}

TEST(JsonReader, ErrorIsAVornethErrorWithParts) {
    try {
        json::parse("[1 2]");
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        // The parts stay available separately: message() leaves out the position that what()
        // appends.
        auto parse_error = dynamic_cast<const json::ParseError*>(&e);
        ASSERT_NE(parse_error, nullptr);
        EXPECT_EQ(parse_error->message(), "expected `,` or `]`");
        EXPECT_EQ(parse_error->position(), (json::Position{1, 4}));
    }
}

}  // namespace
}  // namespace vorneth
