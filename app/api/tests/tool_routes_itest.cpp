/*
 * Exercises the /v1/tools routes over HTTP with curl against the API the fixture starts, and
 * compares the answers with what the catalogue and the dispatcher give when called directly in the
 * test. The cases cover the listing, the status and error of different outcomes, the exact bytes
 * of a result and the refusal of paired devices. The tests also use the server's own database
 * through state_, to pick a song, add a device row or see that nothing was deleted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/api/auth.h"
#include "app/api/tests/api_fixture.h"
#include "app/tools/catalogue.h"
#include "app/tools/dispatch.h"
#include "base/rfc3339.h"
#include "base/sha256.h"

namespace vorneth::api::testing {
namespace {

class ToolRoutes : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        start();
    }

    // Posts as the owner: method and owner header go before the caller's curl arguments, the URL
    // last. `tool` enters the path unencoded, so a case can send escapes such as %20 or %ZZ.
    CurlResult call(const std::string& tool, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"-X", "POST", "-H", owner()});
        args.push_back(url("/v1/tools/" + tool));
        return curl(args);
    }
};

TEST_F(ToolRoutes, ListFollowsTheCatalogue) {
    const auto answer = curl({"-H", owner(), url("/v1/tools")});
    ASSERT_EQ(answer.status, 200);
    const auto tools = nlohmann::json::parse(answer.body)["tools"];
    const auto defs = tool_definitions();
    ASSERT_EQ(tools.size(), defs.size());
    for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(tools[i], tool_def_json(defs[i]));
    // Parsed objects compare equal whatever their key order, so the raw text is checked too:
    // compact, with description as the first tool's first key.
    EXPECT_TRUE(answer.body.starts_with(R"({"tools":[{"description":)"));
}

TEST_F(ToolRoutes, StatusOfEachOutcome) {
    const std::string song = list_songs_query(*state_->db).front().id;
    const std::string json = "Content-Type: application/json";
    struct Case {
        std::string name;
        std::string tool;
        std::vector<std::string> args;
        int status;
        std::string error;  // empty for a success
    };
    // A bare "Content-Type:" makes curl send no such header; the body "not json" is then ignored
    // and the tool still runs. On a failing case an empty error means that only the status is
    // compared.
    const std::vector<Case> cases = {
        {"no Content-Type runs without arguments", "list_songs", {"-H", "Content-Type:", "-d", "not json"}, 200, ""},
        {"unknown tool, decoded name", "no%20such", {}, 404, "no tool named no such"},
        {"refused arguments",
         "delete_song",
         {"-H", json, "-d", R"({"id":")" + song + R"(","confirm":false})"},
         400,
         "bad arguments: set confirm to true to delete"},
        {"failed tool", "get_song", {"-H", json, "-d", R"({"id":"nope"})"}, 422, "no song with id nope"},
        {"plain text is refused before the tool",
         "delete_song",
         {"-H", "Content-Type: text/plain", "-d", R"({"id":")" + song + R"(","confirm":true})"},
         415,
         ""},
        {"malformed JSON", "list_songs", {"-H", json, "-d", "{"}, 400, ""},
        {"undecodable name", "%ZZ", {}, 400, ""},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.tool, c.args);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // Parsing throws on anything but JSON, so even the 415 must carry a JSON body.
        const auto body = nlohmann::json::parse(answer.body);
        if (c.status == 200) {
            EXPECT_TRUE(body.contains("result")) << c.name;
        } else if (!c.error.empty()) {
            EXPECT_EQ(body, (nlohmann::json{{"error", c.error}})) << c.name;
        }
    }
    // Neither delete_song case may remove the song: one lacks confirmation, the other has it but
    // comes as plain text.
    EXPECT_TRUE(get_song_row(*state_->db, song).has_value());
}

// get_song runs on the serving worker, every other tool on the blocking pool: both answer the
// dispatcher's value byte for byte.
TEST_F(ToolRoutes, AnswersAreTheDispatchersValueWhereverTheCallRuns) {
    const std::string song = list_songs_query(*state_->db).front().id;
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"get_song", R"({"id":")" + song + R"("})"},
        {"list_songs", "{}"},
    };
    for (const auto& [tool, arguments] : calls) {
        const auto answer = call(tool, {"-H", "Content-Type: application/json", "-d", arguments});
        EXPECT_EQ(answer.status, 200) << tool;
        const std::string expected = dispatch_tool_call(app_, tool, std::string_view(arguments)).dump();
        EXPECT_EQ(answer.body, R"({"result":)" + expected + "}") << tool;
    }
}

TEST_F(ToolRoutes, DevicesAreKeptOff) {
    const std::string token = new_api_token();
    state_->db->lock()->execute("INSERT INTO api_devices (id, token_hash, created_at) VALUES ('phone', ?1, ?2)",
                                sha256_hex(token), format_rfc3339(std::chrono::system_clock::now()));
    const std::string auth = "Authorization: Bearer " + token;
    // Shows that the token is accepted as a device's, so the 403s below are not caused by an
    // unknown token.
    EXPECT_EQ(curl({"-H", auth, url("/v1/sync/manifest")}).status, 200);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-H", auth, url("/v1/tools")},
             {"-X", "POST", "-H", auth, url("/v1/tools/list_songs")},
         }) {
        // Not call(), which would add the owner's header to the device's.
        const auto answer = curl(args);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, "");
    }
}

}  // namespace
}  // namespace vorneth::api::testing
