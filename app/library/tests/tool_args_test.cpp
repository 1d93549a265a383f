/*
 * Checks how JSON text becomes the tool argument records, by comparing strings. Each table row
 * pairs a reader with an input and the exact text it must give. read_as parses the input, and a
 * describe overload turns the record into words; a ParseError gives its message instead. Successes
 * and failures therefore share one table, and changing an error's wording or position breaks rows
 * here.
 */
#include "app/library/tool_args.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorneth {
namespace {

using namespace tool_args;

std::string describe(const Filter& f) { return f.filter ? "filter " + *f.filter : "no filter"; }
std::string describe(const Rename& r) { return "rename " + r.id + " to " + r.title; }
std::string describe(const Delete& d) { return "delete " + d.id + (d.confirm ? " confirmed" : " unconfirmed"); }
std::string describe(const Url& u) { return "url " + u.url; }

// The record read from `text`, described, or the reader's error text.
template <typename T>
std::string read_as(std::string_view text) {
    try {
        return describe(json::parse_as<T>(text));
    } catch (const json::ParseError& e) {
        return e.what();
    }
}

// Unknown keys are skipped whatever they hold, as the `tags` row shows, while a repeated known key
// is an error.
TEST(LibraryToolArgs, ReadsRecordsStrictly) {
    struct Case {
        // Every read_as instantiation has this signature, so rows for different record types fit
        // in one vector.
        std::function<std::string(std::string_view)> read;
        std::string text;
        std::string result;
    };
    // Columns count from 1 and point at the last character read. In `{"filter":5}` the 5 is column
    // 11; a missing field is reported at the closing brace, and a duplicate at the end of the
    // second key.
    const std::vector<Case> cases = {
        {read_as<Filter>, "{}", "no filter"},
        {read_as<Filter>, R"({"filter":null})", "no filter"},
        {read_as<Filter>, R"({"filter":" Bach "})", "filter  Bach "},
        {read_as<Filter>, R"({"filter":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {read_as<Filter>, R"(["x"])", "filter x"},
        {read_as<Filter>, R"([])", "invalid length 0, expected struct Filter with 1 element at line 1 column 2"},
        {read_as<Filter>, "true", "invalid type: boolean `true`, expected struct Filter at line 1 column 4"},
        {read_as<Delete>, R"({"id":"s1"})", "missing field `confirm` at line 1 column 11"},
        {read_as<Delete>, R"({"id":"s1","confirm":false})", "delete s1 unconfirmed"},
        {read_as<Delete>, R"({"confirm":"yes","id":"s1"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {read_as<Delete>, R"(["s1",true])", "delete s1 confirmed"},
        {read_as<Delete>, R"(["s1"])", "invalid length 1, expected struct Delete with 2 elements at line 1 column 6"},
        {read_as<Delete>, R"(["s1",true,1])", "invalid length 3, expected fewer elements in array at line 1 column 13"},
        {read_as<Rename>, R"({"id":"s1","title":"New","tags":[1,{"a":null}]})", "rename s1 to New"},
        {read_as<Rename>, R"({"title":"New"})", "missing field `id` at line 1 column 15"},
        {read_as<Rename>, R"({})", "missing field `id` at line 1 column 2"},
        {read_as<Url>, R"({"url":"https://a","url":"https://b"})", "duplicate field `url` at line 1 column 24"},
        {read_as<Url>, R"({"url":"https://a"})", "url https://a"},
        {read_as<Url>, R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.text), c.result) << c.text;
    }
}

}  // namespace
}  // namespace vorneth
