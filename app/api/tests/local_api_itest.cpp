#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/api/auth.h"
#include "app/api/tests/api_fixture.h"
#include "app/database/api_devices.h"
#include "app/runtime/version.h"
#include "base/rfc3339.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace vorneth::api::testing {
namespace {

using namespace std::chrono_literals;

class LocalApi : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        start();
    }

    // A paired device row whose token is returned; `age` back-dates its pairing.
    std::string pair_device(const std::string& id, std::chrono::seconds age = 0s,
                            std::optional<std::string> name = std::nullopt, bool used = false) {
        const std::string token = new_api_token();
        const auto created = format_rfc3339(std::chrono::system_clock::now() - age);
        state_->db->lock()->execute(
            "INSERT INTO api_devices (id, name, token_hash, created_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
            name, sha256_hex(token), created, used ? std::optional<std::string>(created) : std::nullopt);
        return token;
    }

    std::optional<ApiDevice> device(const std::string& id) {
        for (auto& row : list_device_rows(*state_->db)) {
            if (row.id == id) return row;
        }
        return std::nullopt;
    }

    std::size_t api_device_events() {
        std::size_t count = 0;
        for (const auto& event : app_.emitted()) {
            if (event.event == "db:invalidated" && event.payload_json == R"({"domains":["api-devices"]})") ++count;
        }
        return count;
    }
};

TEST_F(LocalApi, HealthNeedsNoToken) {
    const auto health = curl({url("/v1/health")});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, std::string(R"({"app":"vorneth","version":")") + kAppVersion + "\"}");
    EXPECT_EQ(header_value(health.headers, "content-type"), "application/json");
    EXPECT_EQ(header_value(health.headers, "access-control-allow-origin"), "");
}

TEST_F(LocalApi, AuthorizationForms) {
    std::string changed = api_->token;
    changed.back() = changed.back() == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no header", {}, 401},
        {"owner", {"Authorization: Bearer " + api_->token}, 200},
        {"trailing blanks", {"Authorization: Bearer " + api_->token + " \t "}, 200},
        {"lower-case scheme", {"Authorization: bearer " + api_->token}, 200},
        {"upper-case scheme", {"Authorization: BEARER " + api_->token}, 200},
        {"scheme alone", {"Authorization: Bearer"}, 401},
        {"scheme and blanks", {"Authorization: Bearer    "}, 401},
        {"tab for the space", {"Authorization: Bearer\t" + api_->token}, 401},
        {"byte 0x80", {"Authorization: Bearer " + api_->token + "\x80"}, 401},
        {"wrong header first", {"Authorization: Bearer nope", "Authorization: Bearer " + api_->token}, 401},
        {"one character changed", {"Authorization: Bearer " + changed}, 401},
        {"another scheme", {"Authorization: Basic " + api_->token}, 401},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{url("/v1/sync/manifest")};
        for (const auto& header : c.headers) args.insert(args.end(), {"-H", header});
        const auto answer = curl(args);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(answer.body, "") << c.name;
            EXPECT_EQ(header_value(answer.headers, "www-authenticate"), "") << c.name;
        }
    }
}

TEST_F(LocalApi, PairedDevices) {
    const std::string used = pair_device("used", 86400s, "Tablet", true);
    const std::string fresh = pair_device("fresh", 10s);
    const std::string stale = pair_device("stale", 601s);

    // A fresh pairing's first request marks it used, and the caller already carries that time.
    const auto before = std::chrono::system_clock::now() - 1s;
    const auto handshake = curl({"-X", "POST", "-H", "Authorization: Bearer " + fresh, url("/v1/handshake")});
    EXPECT_EQ(handshake.status, 200);
    EXPECT_EQ(nlohmann::json::parse(handshake.body)["deviceId"], "fresh");
    ASSERT_TRUE(device("fresh")->last_seen_at);
    EXPECT_GE(*parse_rfc3339(*device("fresh")->last_seen_at), before);

    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + used, url("/v1/sync/manifest")}).status, 200);
    // Unused and past its pairing window: refused even though no prune has run yet.
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + stale, url("/v1/sync/manifest")}).status, 401);
    EXPECT_FALSE(device("stale")->last_seen_at);
    // Tokens are compared exactly.
    std::string upper = used;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + upper, url("/v1/sync/manifest")}).status, 401);

    delete_device_row(*state_->db, "used");
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + used, url("/v1/sync/manifest")}).status, 401);
}

TEST_F(LocalApi, AnyOriginIsRefused) {
    for (const std::string path : {"/v1/health", "/v1/sync/manifest"}) {
        const auto answer = curl({"-H", owner(), "-H", "Origin: http://127.0.0.1", url(path)});
        EXPECT_EQ(answer.status, 403) << path;
        EXPECT_EQ(answer.body, "") << path;
        EXPECT_EQ(header_value(answer.headers, "access-control-allow-origin"), "") << path;
    }
    const auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example", url("/v1/tools")});
    EXPECT_EQ(header_value(preflight.headers, "access-control-allow-origin"), "");
}

// A page whose name was rebound to 127.0.0.1 sends its own name as Host.
TEST_F(LocalApi, OnlyTheLoopbackNamesAreAnswered) {
    const std::string port = std::to_string(api_->port);
    struct Case {
        std::string host;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1:" + port, 200},
             {"localhost:" + port, 200},
             {"[::1]:" + port, 200},
             {"rebound.example:" + port, 421},
             {"127.0.0.1:1", 421},
             {"192.168.1.2:" + port, 421},
         }) {
        const auto answer = curl({"-H", owner(), "-H", "Host: " + c.host, url("/v1/sync/manifest")});
        EXPECT_EQ(answer.status, c.status) << c.host;
    }
}

TEST_F(LocalApi, ServerAnswersBeforeTheGuards) {
    const auto unknown = curl({url("/v1/nothing")});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");

    const auto wrong_method = curl({"-X", "DELETE", url("/v1/sync/manifest")});
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(header_value(wrong_method.headers, "allow"), "GET,HEAD");
    EXPECT_EQ(header_value(curl({"-X", "GET", url("/v1/handshake")}).headers, "allow"), "POST");
}

TEST_F(LocalApi, HeadAnswersLikeGetWithoutBody) {
    const auto get = curl({"-H", owner(), url("/v1/sync/manifest")});
    // Read to the end of the connection: any body bytes would show after the header block.
    const std::string head =
        raw_exchange(api_->port, "HEAD /v1/sync/manifest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api_->port) +
                                     "\r\n" + owner() + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_EQ(header_value(head, "content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(header_value(head, "content-type"), "application/json");
    EXPECT_EQ(curl({"-I", url("/v1/sync/manifest")}).status, 401);
}

TEST_F(LocalApi, HandshakeBodies) {
    const std::string token = pair_device("phone", 5s);
    const std::string auth = "Authorization: Bearer " + token;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::optional<std::string> stored_name;
    };
    const std::string json = "Content-Type: application/json";
    const std::vector<Case> cases = {
        {"no body", {}, 200, std::nullopt},
        {"empty object", {"-H", json, "-d", "{}"}, 200, std::nullopt},
        {"null name", {"-H", json, "-d", R"({"deviceName":null})"}, 200, std::nullopt},
        {"blank name", {"-H", json, "-d", R"({"deviceName":" \n "})"}, 200, std::nullopt},
        {"wrong media type", {"-H", "Content-Type: text/plain", "-d", R"({"deviceName":"X"})"}, 415, std::nullopt},
        {"empty JSON body", {"-H", json, "--data-binary", ""}, 400, std::nullopt},
        {"malformed JSON", {"-H", json, "-d", "{\"deviceName\":"}, 400, std::nullopt},
        {"number for name", {"-H", json, "-d", R"({"deviceName":5})"}, 422, std::nullopt},
        {"name twice", {"-H", json, "-d", R"({"deviceName":"A","deviceName":"B"})"}, 422, std::nullopt},
        {"empty array", {"-H", json, "-d", "[]"}, 422, std::nullopt},
        {"a bare string", {"-H", json, "-d", R"("Phone")"}, 422, std::nullopt},
        {"trimmed name with other key",
         {"-H", "Content-Type: application/vnd.x+json; charset=utf-8", "-d",
          R"({"other":[1],"deviceName":"  Phone\u00a0"})"},
         200,
         "Phone"},
        {"same name again", {"-H", json, "-d", R"({"deviceName":"Phone\n"})"}, 200, "Phone"},
        {"array form", {"-H", json, "-d", R"(["Tablet"])"}, 200, "Tablet"},
    };
    std::size_t events = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args{"-X", "POST", "-H", auth};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(url("/v1/handshake"));
        const auto answer = curl(args);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        if (answer.status == 200) {
            EXPECT_EQ(answer.body,
                      std::string(R"({"appVersion":")") + kAppVersion + R"(","deviceId":"phone","protocolVersion":1})")
                << c.name;
        }
        EXPECT_EQ(device("phone")->name, c.stored_name) << c.name;
        // One "api-devices" announcement per stored change, none otherwise.
        const bool renamed = c.name == "trimmed name with other key" || c.name == "array form";
        events += renamed ? 1 : 0;
        EXPECT_EQ(api_device_events(), events) << c.name;
    }
}

TEST_F(LocalApi, OwnerHandshakeStoresNothing) {
    const auto answer = curl({"-X", "POST", "-H", owner(), "-H", "Content-Type: application/json", "-d",
                              R"({"deviceName":"Me"})", url("/v1/handshake")});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["deviceId"], nullptr);
    EXPECT_EQ(api_device_events(), 0u);
}

TEST_F(LocalApi, FailedRenameStillAnswers) {
    const std::string token = pair_device("phone", 5s);
    state_->db->lock()->execute_batch(
        "CREATE TRIGGER refuse_names BEFORE UPDATE OF name ON api_devices BEGIN SELECT RAISE(ABORT, 'names are "
        "frozen'); END;");
    const auto answer =
        curl({"-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "-d",
              R"({"deviceName":"Phone"})", url("/v1/handshake")});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(device("phone")->name, std::nullopt);
    EXPECT_EQ(api_device_events(), 0u);
    EXPECT_NE(logged_text().find("naming device: names are frozen"), std::string::npos);
}

TEST_F(LocalApi, SizeLimits) {
    const std::string big_header(20 * 1024, 'x');
    EXPECT_EQ(curl({"-H", "X-Big: " + big_header, url("/v1/health")}).status, 431);
    TempDir scratch;
    vorneth::testing::write_file(scratch / "big.json", "[\"" + std::string((1 << 20) + 1, 'a') + "\"]");
    const auto answer = curl({"-X", "POST", "-H", owner(), "-H", "Content-Type: application/json", "--data-binary",
                              "@" + (scratch / "big.json").string(), url("/v1/handshake")});
    EXPECT_EQ(answer.status, 413);
}

class LocalApiStart : public LocalApiTest {};

TEST_F(LocalApiStart, TakenPortFallsBackToAFreeOne) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
    config_.loopback_port = holder.local_endpoint().port();
    start();
    EXPECT_NE(api_->port, config_.loopback_port);
    EXPECT_NE(api_->port, 0);
    const std::string log = logged_text();
    EXPECT_NE(
        log.find(fmt::format("port {} taken (Address already in use); using an ephemeral one", config_.loopback_port)),
        std::string::npos);
    EXPECT_NE(log.find(fmt::format("local api on 127.0.0.1:{}", api_->port)), std::string::npos);
    EXPECT_EQ(app_.state<ApiState>(), api_);
    EXPECT_EQ(curl({url("/v1/health")}).status, 200);
}

TEST_F(LocalApiStart, StalePendingPairingsArePruned) {
    state_->db->lock()->execute(
        "INSERT INTO api_devices (id, token_hash, created_at) VALUES ('old', 'h', '2020-01-01T00:00:00+00:00')");
    start();
    EXPECT_TRUE(list_device_rows(*state_->db).empty());
}

TEST(LanSetting, ReadFromTheSettingsFile) {
    struct Case {
        std::optional<std::string> file;
        bool lan;
    };
    const std::vector<Case> cases = {
        {R"({"lan":true,"extra":{"a":[1]}})", true},
        {" [true] ", true},
        {R"({"lan":false})", false},
        {R"({"lan":"true"})", false},
        {R"({"lan":true,"lan":true})", false},
        {"{}", false},
        {"[true,false]", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.file) vorneth::testing::write_file(dir / "api_settings.json", *c.file);
        EXPECT_EQ(read_lan_setting(dir.path()), c.lan) << c.file.value_or("(no file)");
    }
}

}  // namespace
}  // namespace vorneth::api::testing
