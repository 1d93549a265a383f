/*
 * Runs JSON texts through the readers of the player tool arguments and compares one string per
 * case: either a short description of the record or the exact error with its position. The
 * describe overloads and read_as bring the three record types to that common form, so a single
 * table holds accepted and refused input alike.
 */
#include "app/player/args.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorneth {
namespace {

using namespace player_args;

std::string describe(const Seek& s) { return fmt::format("seek {}", s.ms); }
std::string describe(const Speed& s) { return fmt::format("speed {}", s.speed); }
// The overloads share one name so that read_as can pick the right one from its record type.
std::string describe(const Wait& w) {
    return fmt::format("wait {} {}", w.hand == Hand::left ? "left" : "right", w.on ? "on" : "off");
}

// The record read from `text`, described, or the reader's error text.
template <typename T>
std::string read_as(std::string_view text) {
    // Only ParseError becomes text. Any other exception leaves the function and fails the test.
    try {
        return describe(json::parse_as<T>(text));
    } catch (const json::ParseError& e) {
        return e.what();
    }
}

TEST(PlayerToolArgs, ReadsRecordsStrictly) {
    struct Case {
        std::function<std::string(std::string_view)> read;
        std::string text;
        std::string result;
    };
    // Columns count from 1 and point at the last character of the offending token. In
    // {"ms":1,"ms":2} the second key ends at column 12; in [1,2] the closing bracket is column 5.
    // Unknown fields such as "extra" are ignored in an object, while an array with an extra
    // element is refused.
    const std::vector<Case> cases = {
        {read_as<Seek>, R"({"ms":1000})", "seek 1000"},
        {read_as<Seek>, R"([1000])", "seek 1000"},
        {read_as<Seek>, R"({"ms":-2.5,"extra":[1]})", "seek -2.5"},
        {read_as<Seek>, R"({})", "missing field `ms` at line 1 column 2"},
        {read_as<Seek>, R"({"ms":1,"ms":2})", "duplicate field `ms` at line 1 column 12"},
        {read_as<Seek>, R"([1,2])", "invalid length 2, expected struct Seek with 1 element at line 1 column 5"},
        {read_as<Seek>, R"([])", "invalid length 0, expected struct Seek with 1 element at line 1 column 2"},
        {read_as<Seek>, R"({"ms":"10"})", "invalid type: string \"10\", expected f64 at line 1 column 10"},
        {read_as<Seek>, R"("10")", "invalid type: string \"10\", expected struct Seek at line 1 column 4"},
        {read_as<Speed>, R"({"speed":5})", "speed 5"},
        {read_as<Speed>, R"([0.5])", "speed 0.5"},
        {read_as<Speed>, R"(null)", "invalid type: null, expected struct Speed at line 1 column 4"},
        {read_as<Speed>, R"([])", "invalid length 0, expected struct Speed with 1 element at line 1 column 2"},
        {read_as<Wait>, R"({"hand":"left","on":false,"x":1})", "wait left off"},
        {read_as<Wait>, R"(["right",true])", "wait right on"},
        {read_as<Wait>, R"({"hand":{"right":null},"on":true})", "wait right on"},
        {read_as<Wait>, R"({"hand":"middle","on":true})",
         "unknown variant `middle`, expected `left` or `right` at line 1 column 16"},
        {read_as<Wait>, R"({"hand":{"both":null},"on":true})",
         "unknown variant `both`, expected `left` or `right` at line 1 column 15"},
        {read_as<Wait>, R"({"hand":{"left":1},"on":true})",
         "invalid type: integer `1`, expected unit variant at line 1 column 17"},
        {read_as<Wait>, R"({"hand":{"left":null,"right":null},"on":true})",
         "invalid value: map, expected map with a single key at line 1 column 34"},
        {read_as<Wait>, R"({"hand":0,"on":true})", "invalid type: integer `0`, expected enum Hand at line 1 column 9"},
        {read_as<Wait>, R"({"hand":"left"})", "missing field `on` at line 1 column 15"},
        {read_as<Wait>, R"(["left"])", "invalid length 1, expected struct Wait with 2 elements at line 1 column 8"},
        {read_as<Wait>, R"(["left",true,1])",
         "invalid length 3, expected struct Wait with 2 elements at line 1 column 15"},
        {read_as<Wait>, R"(7)", "invalid type: integer `7`, expected struct Wait at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // The input is printed on failure because the rows have no names.
        EXPECT_EQ(c.read(c.text), c.result) << c.text;
    }
}

}  // namespace
}  // namespace vorneth
