#include "app/tools/catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

nlohmann::json catalogue_json() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& def : tool_definitions()) list.push_back(tool_def_json(def));
    return list;
}

// The golden file is written by hand with the members of every object in ascending key order,
// so comparing the text also checks the order the list is written in.
TEST(ToolCatalogue, MatchesTheGoldenListByteForByte) {
    const std::string golden = testing::read_file(testing::source_dir() / "app/tools/tests/catalogue.json");
    EXPECT_EQ(catalogue_json().dump(2) + "\n", golden);
}

TEST(ToolCatalogue, NamesAreDistinctAndTheNoteToolsSitInTheMiddle) {
    const auto tools = tool_definitions();
    std::set<std::string_view> names;
    for (const auto& tool : tools) names.insert(tool.name);
    EXPECT_EQ(names.size(), tools.size());

    const auto notes = notes_tool_definitions();
    ASSERT_EQ(notes.size(), 4u);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(tools[7 + i].name, notes[i].name);
        EXPECT_EQ(tools[7 + i].input_schema, notes[i].input_schema);
    }
}

TEST(ToolCatalogue, SchemaObjectWritesEmptyMembersAndKeepsTheRequiredOrder) {
    EXPECT_EQ(schema_object({}, {}).dump(),
              R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
    EXPECT_EQ(schema_object({{"z", schema_integer("Z")}, {"a", schema_number("A")}}, {"z", "a"}).dump(),
              R"({"additionalProperties":false,"properties":{"a":{"description":"A","type":"number"},)"
              R"("z":{"description":"Z","type":"integer"}},"required":["z","a"],"type":"object"})");
}

}  // namespace
}  // namespace vorneth
