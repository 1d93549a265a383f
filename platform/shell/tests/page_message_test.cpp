/*
 * Feeds raw texts to the reader and checks its three outcomes: a call, a refusal that still
 * carries the id, and a message with no id at all. The last test tries nesting far past the limit
 * and then right at it.
 */
#include "platform/shell/page_message.h"

#include <gtest/gtest.h>

#include <string>

namespace vorneth::platform {
namespace {

TEST(PageMessage, WellFormedCallsAreRead) {
    auto invoke = read_page_message(R"({"id":7,"kind":"invoke","command":"list_songs","args":{"a":1}})");
    ASSERT_EQ(invoke.id, 7u);
    ASSERT_TRUE(invoke.call);
    EXPECT_EQ(invoke.call->kind, PageCall::Kind::command);
    EXPECT_EQ(invoke.call->name, "list_songs");
    EXPECT_EQ(invoke.call->args, nlohmann::json({{"a", 1}}));

    // Without "args" the call still gets an empty object, so a handler need not tell null from
    // missing.
    auto op = read_page_message(R"({"id":8,"kind":"op","operation":"app.version"})");
    ASSERT_TRUE(op.call);
    EXPECT_EQ(op.call->kind, PageCall::Kind::operation);
    EXPECT_EQ(op.call->name, "app.version");
    EXPECT_EQ(op.call->args, nlohmann::json::object());
}

TEST(PageMessage, MessagesWithoutAUsableIdAreDropped) {
    // The last three objects are valid JSON, but -1, "1" and 1.5 are not unsigned integers, so
    // there is no id to answer to.
    for (const char* text : {"", "not json", "[1]", "5", R"({"kind":"invoke","command":"x"})", R"({"id":-1})",
                             R"({"id":"1","kind":"invoke","command":"x"})", R"({"id":1.5})"}) {
        SCOPED_TRACE(text);
        auto message = read_page_message(text);
        EXPECT_FALSE(message.id);
        EXPECT_FALSE(message.call);
    }
}

TEST(PageMessage, WrongFieldTypesAreRefusedWithTheirId) {
    // Each text has a good id and one thing wrong. In the last one a usable "command" does not
    // help, because an unknown kind selects no name field.
    for (const char* text : {R"({"id":1,"kind":5})", R"({"id":1,"kind":null,"command":"x"})",
                             R"({"id":1,"kind":["invoke"],"command":"x"})", R"({"id":1,"kind":"op","operation":5})",
                             R"({"id":1,"kind":"op","operation":null})", R"({"id":1,"kind":"op"})",
                             R"({"id":1,"kind":"invoke","command":{}})", R"({"id":1,"kind":"other","command":"x"})"}) {
        SCOPED_TRACE(text);
        auto message = read_page_message(text);
        EXPECT_EQ(message.id, 1u);
        EXPECT_FALSE(message.call);
        EXPECT_EQ(message.refusal, "malformed call");
    }
}

TEST(PageMessage, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // A million levels overflow any recursive copy or destructor on an 8 MiB stack.
    constexpr std::size_t kLevels = 1'000'000;
    // Arrays and objects raise different start events in the parser, so each has to trip the limit
    // by itself.
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
        std::string nested;
        // An object needs a key before it can hold the next level; the 0 added after the loop is
        // the innermost value, and closing marks of the same number make the text valid JSON.
        for (std::size_t i = 0; i < kLevels; ++i) nested += open == '[' ? "[" : R"({"a":)";
        nested += "0";
        nested.append(kLevels, close);
        auto message = read_page_message(R"({"id":3,"kind":"invoke","command":"x","args":)" + nested + "}");
        // The id survives because it lies at the top level, which the depth filter keeps.
        EXPECT_EQ(message.id, 3u);
        EXPECT_FALSE(message.call);
        EXPECT_EQ(message.refusal, "message nested too deeply");
    }

    std::string at_limit;
    // The message object itself is the first level.
    for (int i = 1; i < kMaxPageMessageDepth; ++i) at_limit += "[";
    // With a limit of 256 the loop opens 255 arrays, and the same number are closed here; the
    // message object makes it 256, which must still be read.
    at_limit.append(kMaxPageMessageDepth - 1, ']');
    auto message = read_page_message(R"({"id":4,"kind":"invoke","command":"x","args":)" + at_limit + "}");
    EXPECT_TRUE(message.call);
}

}  // namespace
}  // namespace vorneth::platform
