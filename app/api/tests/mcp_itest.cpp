/*
 * Drives the /mcp endpoint of a running local server over HTTP and checks its protocol answers,
 * status codes, access rules, session limit and behaviour under parallel load. The fixture starts
 * the server and picks a song before each test. Requests then go out through curl, a Node script
 * or a hand-written HTTP exchange, and several answers are compared with values computed
 * in-process from the tool catalogue and dispatcher. A session id comes from the header of the
 * initialize answer and has to accompany later requests, so a test that expects a ping to succeed
 * opens a session first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/api/auth.h"
#include "app/api/mcp.h"
#include "app/api/tests/api_fixture.h"
#include "app/runtime/version.h"
#include "app/tools/catalogue.h"
#include "app/tools/dispatch.h"
#include "base/sha256.h"

namespace vorneth::api::testing {
namespace {

using nlohmann::json;

class Mcp : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        start();
        // front() needs at least one song in the library. Tests pass this id to get_notes.
        song = list_songs_query(*state_->db).front().id;
    }

    // One JSON-RPC message posted to /mcp with the owner token, the client's Accept header and
    // `extra` headers.
    CurlResult rpc(const std::string& body, std::vector<std::string> extra = {}) {
        // --data-binary posts the body byte for byte. Without the explicit Content-Type curl would
        // label it as form data.
        std::vector<std::string> args = {"-X",
                                         "POST",
                                         "-H",
                                         owner(),
                                         "-H",
                                         "Content-Type: application/json",
                                         "-H",
                                         "Accept: application/json, text/event-stream",
                                         "--data-binary",
                                         body};
        // The extras are plain curl arguments, so each header needs its own "-H" in front, as in
        // {"-H", with_session}.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url("/mcp"));
        return curl(args);
    }

    // Opens a session and returns its id. The checks are EXPECTs, so a failure does not stop the
    // caller, which has to check the id itself before relying on it.
    std::string initialize() {
        const auto answer = rpc(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})");
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(json::parse(answer.body)["result"]["protocolVersion"], "2025-06-18");
        return header_value(answer.headers, "Mcp-Session-Id");
    }

    std::string song;
};

// The official client package against the running server.
TEST_F(Mcp, TheOfficialClientSeesTheServerAndItsTools) {
    std::string out;
    const auto script = vorneth::testing::source_dir() / "tests" / "mcp" / "client_calls.mjs";
    // Stops the test on a non-zero exit, since the steps below depend on the script's report.
    ASSERT_EQ(vorneth::testing::run_program({"node", script.string(), url("/mcp"), api_->token, song}, &out), 0) << out;
    // Parsing starts at the first brace, so anything printed ahead of the JSON report is skipped.
    // With no brace at all substr throws, which fails the test.
    const auto seen = json::parse(out.substr(out.find('{')));

    // Dumped and parsed again so that both sides of the comparison are values of this test's json
    // type.
    const auto info = json::parse(mcp_server_info(kMcpLatestRevision).dump());
    EXPECT_EQ(seen["serverVersion"]["name"], "vorneth");
    EXPECT_EQ(seen["serverVersion"]["title"], "vorneth");
    EXPECT_EQ(seen["serverVersion"]["version"], kAppVersion);
    EXPECT_EQ(seen["instructions"], info["instructions"]);
    // The expected text comes from the program's own function, so an edit to it would still
    // compare equal above. The fixed length makes an edit that changes the size show up here.
    EXPECT_EQ(seen["instructions"].get<std::string>().size(), 448u);
    EXPECT_EQ(seen["capabilities"], json::parse(R"({"tools":{}})"));

    const auto defs = tool_definitions();
    // The loop below indexes the client's list by position, so the order has to match the
    // catalogue too. This count and the one in TransportRules change together when a tool is added
    // or removed.
    ASSERT_EQ(seen["tools"].size(), 18u);
    for (std::size_t i = 0; i < defs.size(); ++i) {
        EXPECT_EQ(seen["tools"][i]["name"], defs[i].name);
        EXPECT_EQ(seen["tools"][i]["description"], defs[i].description);
        EXPECT_EQ(seen["tools"][i]["inputSchema"], defs[i].input_schema);
    }

    // A text answer arrives as it stands, a structured one as indented JSON.
    const auto window = dispatch_tool_call(app_, "get_notes", R"({"id":")" + song + R"("})");
    // The expected content below places this value in the text field undumped, which is right only
    // for a string. player_state takes the other path and is compared with dump(2).
    ASSERT_TRUE(window.is_string());
    EXPECT_EQ(seen["getNotes"]["content"], json::parse(json::array({{{"type", "text"}, {"text", window}}}).dump()));
    EXPECT_EQ(seen["getNotes"]["isError"], false);
    const std::string state = seen["playerState"]["content"][0]["text"];
    EXPECT_EQ(state, dispatch_tool_call(app_, "player_state", "null").dump(2));
    // A non-empty object indented by two spaces begins exactly like this; an empty one would print
    // as {} and fail.
    EXPECT_TRUE(state.starts_with("{\n  \"")) << state;
    // Two kinds of failure: rejected arguments come back as a tool result flagged isError, while
    // an unknown tool name is a JSON-RPC error with code -32602, invalid params.
    EXPECT_EQ(seen["getSongWithoutId"]["isError"], true);
    EXPECT_EQ(seen["getSongWithoutId"]["content"][0]["text"], "bad arguments: missing field `id`");
    EXPECT_EQ(seen["unknownTool"]["code"], -32602);
    EXPECT_NE(seen["unknownTool"]["message"].get<std::string>().find("no tool named no_such_tool"), std::string::npos);
}

// Takes one session from initialize to DELETE, so the order matters: the steps between need it
// alive, and the last ping needs it gone.
TEST_F(Mcp, TransportRules) {
    const std::string session = initialize();
    ASSERT_EQ(session.size(), 36u);
    const std::string with_session = "Mcp-Session-Id: " + session;

    // An unknown method is reported inside a 200 answer, as JSON-RPC error -32601, method not
    // found.
    auto tasks = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"taskId":"x"}})", {"-H", with_session});
    EXPECT_EQ(tasks.status, 200);
    EXPECT_EQ(json::parse(tasks.body)["error"]["code"], -32601);

    // A string id has to come back as the same string. Comparing parsed values leaves key order
    // out of it.
    auto ping = rpc(R"({"jsonrpc":"2.0","id":"p","method":"ping"})", {"-H", with_session});
    EXPECT_EQ(json::parse(ping.body), json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

    // A message without an id is a notification and gets no JSON-RPC answer, hence 202 and an
    // empty body.
    auto notification = rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {"-H", with_session});
    EXPECT_EQ(notification.status, 202);
    EXPECT_EQ(notification.body, "");

    auto list =
        rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"ignored"}})", {"-H", with_session});
    const auto listed = json::parse(list.body)["result"];
    EXPECT_EQ(listed["tools"].size(), 18u);
    // 3600000 ms is 60 * 60 * 1000, one hour.
    EXPECT_EQ(listed["ttlMs"], 3600000);
    EXPECT_EQ(listed["cacheScope"], "private");
    EXPECT_FALSE(listed.contains("nextCursor"));

    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":4,"method":"ping"})").status, 400);  // no session id
    // An array is well-formed JSON but not accepted as a request, so it gets -32600. The cut-off
    // text after it does not parse at all and gets -32700.
    auto batch = rpc(R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])", {"-H", with_session});
    EXPECT_EQ(json::parse(batch.body)["error"]["code"], -32600);
    auto broken = rpc(R"({"jsonrpc":"2.0","id":)", {"-H", with_session});
    EXPECT_EQ(json::parse(broken.body)["error"]["code"], -32700);
    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":6,"method":"ping"})",
                  {"-H", with_session, "-H", "MCP-Protocol-Version: 1999-01-01"})
                  .status,
              400);

    // Without -X or a body curl sends a GET.
    const auto get = curl({"-H", owner(), "-H", with_session, url("/mcp")});
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(header_value(get.headers, "Allow"), "POST, DELETE");

    // Only an event stream accepted: the answer comes as one event.
    auto streamed = curl({"-X", "POST", "-H", owner(), "-H", with_session, "-H", "Accept: text/event-stream", "-H",
                          "Content-Type: application/json", "--data-binary",
                          R"({"jsonrpc":"2.0","id":7,"method":"ping"})", url("/mcp/")});
    // This request went to /mcp/, so the path with a trailing slash has to work as well.
    EXPECT_EQ(streamed.status, 200);
    // Compared as raw text: the blank line at the end is what closes an event in the stream.
    EXPECT_EQ(streamed.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n");

    // Requests whose id cannot be answered, and an initialize nobody would learn the session of.
    for (const std::string body :
         {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
          R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", R"({"jsonrpc":"2.0","method":"initialize","params":{}})"}) {
        const auto refused = rpc(body, {"-H", with_session});
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(json::parse(refused.body)["error"]["code"], -32600) << body;
        // There is no usable id to echo, so the error carries null.
        EXPECT_EQ(json::parse(refused.body)["id"], nullptr) << body;
        EXPECT_EQ(header_value(refused.headers, "Mcp-Session-Id"), "") << body;
    }

    // The transport's Accept: JSON or an event stream must be admitted.
    struct AcceptCase {
        // The whole header line as curl takes it. "Accept:" with nothing after the colon makes
        // curl drop the header, so that row sends no Accept at all.
        std::string accept;
        int status;
    };
    // Media types match in any letter case and through wildcards. A quality of 0 means not
    // acceptable, so the last row admits only text/html and gets 406.
    for (const AcceptCase& c : std::vector<AcceptCase>{
             {"Accept: application/json, text/event-stream", 200},
             {"Accept: */*", 200},
             {"Accept: application/*;q=0.5", 200},
             {"Accept: TEXT/Event-Stream", 200},
             {"Accept:", 406},
             {"Accept: text/html", 406},
             {"Accept: application/json;q=0, text/html", 406},
         }) {
        // Not sent through rpc(), which already adds an Accept header admitting both forms.
        const auto answer = curl({"-X", "POST", "-H", owner(), "-H", with_session, "-H", c.accept, "-H",
                                  "Content-Type: application/json", "--data-binary",
                                  R"({"jsonrpc":"2.0","id":9,"method":"ping"})", url("/mcp")});
        EXPECT_EQ(answer.status, c.status) << c.accept;
    }

    EXPECT_EQ(curl({"-X", "DELETE", "-H", owner(), "-H", with_session, url("/mcp")}).status, 200);
    // An ended session answers 404, whereas a request without a session id got 400 above.
    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":8,"method":"ping"})", {"-H", with_session}).status, 404);
}

TEST_F(Mcp, OnlyTheOwnerAndNoWebPageReachesIt) {
    const std::string device_token = new_api_token();
    // The row gets the token's hash while the request carries the token itself. The device is
    // therefore known but not allowed, 403, unlike the request without any token below, 401.
    insert_device_row(*state_->db, "phone", sha256_hex(device_token));
    const auto device =
        curl({"-X", "POST", "-H", "Authorization: Bearer " + device_token, "-H", "Content-Type: application/json",
              "--data-binary", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", url("/mcp")});
    EXPECT_EQ(device.status, 403);
    // The owner token does not help once an Origin header is present, even one naming the loopback
    // address.
    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"-H", "Origin: http://127.0.0.1"}).status, 403);
    EXPECT_EQ(curl({"-X", "POST", url("/mcp")}).status, 401);
    // Nor a page whose own name was rebound to our address.
    EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1.0"}})",
                  {"-H", "Host: rebound.example:" + std::to_string(api_->port)})
                  .status,
              421);
}

TEST_F(Mcp, TheLeastRecentlyUsedSessionMakesRoom) {
    // In-process requests: 64 curl runs would cost more than the sessions do.
    auto post_raw = [&](const std::string& body, const std::string& session) {
        // A hand-written request has to supply what curl would add: Host, the body's length in
        // bytes and the blank line before the body. An empty `session` leaves its header out, as
        // initialize needs.
        return raw_exchange(api_->port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api_->port) +
                                            "\r\nAuthorization: Bearer " + api_->token +
                                            "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                            "text/event-stream\r\nConnection: close\r\n" +
                                            (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    auto open = [&] {
        const auto answer = post_raw(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", "");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        return header_value(answer, "Mcp-Session-Id");
    };
    auto pings = [&](const std::string& session) {
        // The first 12 characters are the protocol, a space and the status code: 8 + 1 + 3.
        return post_raw(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session).substr(0, 12);
    };
    std::vector<std::string> sessions;
    for (int i = 0; i < 64; ++i) sessions.push_back(open());
    // The first is used again, so the second is now the least recently used.
    EXPECT_EQ(pings(sessions[0]), "HTTP/1.1 200");
    // The 65th session goes over the limit of 64 and pushes out sessions[1]. That sessions[2],
    // next in line, still answers shows that one eviction was enough.
    const std::string newest = open();
    EXPECT_EQ(newest.size(), 36u);
    EXPECT_EQ(pings(sessions[1]), "HTTP/1.1 404");
    EXPECT_EQ(pings(sessions[0]), "HTTP/1.1 200");
    EXPECT_EQ(pings(sessions[2]), "HTTP/1.1 200");
    EXPECT_EQ(pings(newest), "HTTP/1.1 200");
}

// Sixteen official clients at once, each calling get_notes 200 times: every answer the same.
TEST_F(Mcp, ParallelClientsAllGetTheRightAnswer) {
    std::string out;
    const auto script = vorneth::testing::source_dir() / "tests" / "mcp" / "parallel_calls.mjs";
    ASSERT_EQ(
        vorneth::testing::run_program({"node", script.string(), url("/mcp"), api_->token, song, "16", "200"}, &out), 0)
        << out;
    const auto result = json::parse(out.substr(out.find('{')));
    // 16 clients times 200 calls. Checking the total as well keeps a run that made too few calls
    // from passing with no wrong answers.
    EXPECT_EQ(result["calls"], 3200);
    EXPECT_EQ(result["wrong"], 0);
    std::cout << "mcp: " << result["perSecond"] << " get_notes calls per second\n";
}

}  // namespace
}  // namespace vorneth::api::testing
