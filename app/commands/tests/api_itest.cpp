// The local API commands through the dispatcher, on the real local API and LAN server in a
// network namespace of the test's own; blocking work runs at once on the test's thread.
#include <gtest/gtest.h>

#include "app/api/tests/lan_fixture.h"
#include "app/commands/api.h"
#include "app/database/api_devices.h"

namespace vorneth::api::testing {
namespace {

// Keeps the answer as ordered JSON, so that a test can compare the order of the fields as well as
// their values.
class AnswerResolver : public platform::Resolver {
public:
    // The flag is true for an answer and false for a rejection. Empty means that nothing was
    // delivered.
    std::optional<std::pair<bool, nlohmann::ordered_json>> answer;

protected:
    void deliver(bool ok, std::string body) override { answer = {ok, nlohmann::ordered_json::parse(body)}; }
};

class ApiCommands : public LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        // A skip in the base class only leaves the base's own SetUp, so it has to be asked for
        // here before building on a setup that did not finish.
        if (IsSkipped()) return;
        commands::CommandTable table;
        commands::add_api_commands(table);
        // Running the work inside the dispatch means that task commands have answered by the time
        // dispatch_command returns, so the tests need no waiting.
        dispatcher_.emplace(std::move(table), [](std::function<void()> work) { work(); });
    }

    // Sends one command without a window and returns its answer. A command nobody knows or answers
    // fails the test, and the pair returned then is a rejection holding null, so the caller can go
    // on.
    std::pair<bool, nlohmann::ordered_json> call(const std::string& name,
                                                 nlohmann::json args = nlohmann::json::object()) {
        auto resolver = std::make_shared<AnswerResolver>();
        EXPECT_TRUE(
            dispatcher_->dispatch_command(platform::InvokeCall{name, std::move(args), nullptr, &app_, resolver}));
        EXPECT_TRUE(resolver->answer) << name;
        return resolver->answer.value_or(std::pair{false, nlohmann::ordered_json()});
    }

    // Expects success and returns the answer; on a rejection the test is marked as failed but
    // continues with the error as the answer.
    nlohmann::ordered_json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto [success, answer] = call(name, std::move(args));
        EXPECT_TRUE(success) << name << ": " << answer;
        return answer;
    }

    // Expects a rejection and returns its text. An answer that is not a string is returned as JSON
    // text, so a failed comparison shows what came instead.
    std::string rejection(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto [success, answer] = call(name, std::move(args));
        EXPECT_FALSE(success) << name << ": " << answer;
        return answer.is_string() ? answer.get<std::string>() : answer.dump();
    }

    // Collects the payloads of the invalidation events so far, in the order they were emitted.
    // Nothing is cleared, so tests compare counts before and after a step.
    std::vector<std::string> invalidations() {
        std::vector<std::string> payloads;
        for (const auto& e : app_.emitted()) {
            if (e.event == "db:invalidated") payloads.push_back(e.payload_json);
        }
        return payloads;
    }

    std::optional<commands::Dispatcher> dispatcher_;
};

// The API is not started here. Asking for its info is then no error and answers null, while the
// commands that need it running are rejected.
TEST_F(ApiCommands, WithoutTheLocalApi) {
    EXPECT_EQ(ok("api_info"), nullptr);
    EXPECT_EQ(rejection("api_set_lan", {{"on", true}}), "The local API is not running");
    EXPECT_EQ(rejection("api_pair_device"), "The local API is not running");
    // Devices live in the library, which is there.
    EXPECT_EQ(ok("api_list_devices"), nlohmann::ordered_json::array());
    // Neither the two rejected commands nor the two reads may announce a change.
    EXPECT_TRUE(invalidations().empty());
    // A bad argument is refused before anything else.
    EXPECT_EQ(rejection("api_set_lan", {{"on", "yes"}}).rfind("invalid args `on` for command `api_set_lan`", 0), 0u);
}

TEST_F(ApiCommands, InfoAndTheLanSwitch) {
    start();
    const auto info = ok("api_info");
    const std::string base = "http://127.0.0.1:" + std::to_string(api_->port);
    // The texts are compared, not the values, so a change in the order of the fields fails too.
    // The port and token are read from the running API, as they are not fixed in the test.
    EXPECT_EQ(info.dump(), nlohmann::ordered_json({{"baseUrl", base},
                                                   {"mcpUrl", base + "/mcp"},
                                                   {"token", api_->token},
                                                   {"lan",
                                                    {{"enabled", false},
                                                     {"port", nullptr},
                                                     {"host", "127.0.0.1"},
                                                     {"fingerprint", api_->identity.fingerprint}}}})
                               .dump());

    // The count taken before the switch shows that one switch announces exactly one change.
    const auto before = invalidations().size();
    const auto on = ok("api_set_lan", {{"on", true}});
    EXPECT_EQ(on["lan"]["enabled"], true);
    EXPECT_EQ(on["lan"]["port"], *lan_port(*api_));
    ASSERT_EQ(invalidations().size(), before + 1);
    EXPECT_EQ(invalidations().back(), R"({"domains":["api"]})");

    const auto off = ok("api_set_lan", {{"on", false}});
    EXPECT_EQ(off["lan"]["enabled"], false);
    EXPECT_EQ(off["lan"]["port"], nullptr);
    EXPECT_EQ(off["baseUrl"], base) << "the addresses stay on loopback";

    // A failed switch answers its error and announces nothing.
    api_->identity.key_pem += api_->identity.key_pem;
    // The key text now holds the same key twice, which the LAN server refuses when it is switched
    // on again. The count is taken after the two good switches, so only the failed one could
    // change it.
    const auto announced = invalidations().size();
    EXPECT_EQ(rejection("api_set_lan", {{"on", true}}), "private key format not supported");
    EXPECT_EQ(invalidations().size(), announced);
}

// Starting the API leaves the LAN server off. The empty table shows that the refusal comes before
// a device is stored.
TEST_F(ApiCommands, PairingNeedsTheLanServer) {
    start();
    EXPECT_EQ(rejection("api_pair_device"), "Switch on local network access before pairing");
    EXPECT_TRUE(list_device_rows(*state_->db).empty());
}

TEST_F(ApiCommands, PendingAndUsedDevicesOldestFirstAndRevocation) {
    start();
    ok("api_set_lan", {{"on", true}});
    const auto first = ok("api_pair_device");
    const auto second = ok("api_pair_device");
    // Pairing changes the list of devices and not the API's own settings, hence another domain
    // than that of the LAN switch.
    EXPECT_EQ(invalidations().back(), R"({"domains":["api-devices"]})");

    // The second device introduces itself over the LAN.
    const std::string token = nlohmann::json::parse(second["payload"].get<std::string>())["token"];
    // The LAN server speaks TLS on its own port, apart from the loopback address; -k makes curl
    // accept its certificate unchecked.
    const std::string lan = "https://127.0.0.1:" + std::to_string(*lan_port(*api_));
    const auto handshake =
        curl({"-k", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "-d",
              R"({"deviceName":"Tablet"})", lan + "/v1/handshake"});
    EXPECT_EQ(handshake.status, 200) << handshake.body;

    // Both devices are listed in the order they were paired. The first never called, so its name
    // and time of last use are null; the handshake filled in both for the second.
    const auto devices = ok("api_list_devices");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["id"], first["deviceId"]);
    EXPECT_EQ(devices[0]["name"], nullptr);
    EXPECT_EQ(devices[0]["lastSeenAt"], nullptr);
    EXPECT_EQ(devices[1]["id"], second["deviceId"]);
    EXPECT_EQ(devices[1]["name"], "Tablet");
    EXPECT_TRUE(devices[1]["lastSeenAt"].is_string());
    // The exact list of keys also shows that the device's token is not handed out again with the
    // list.
    std::vector<std::string> keys;
    for (const auto& [key, value] : devices[1].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "lastSeenAt"}));

    // Revoking an unknown device succeeds and is announced like any other, so repeating a
    // revocation does no harm.
    const auto announced = invalidations().size();
    EXPECT_EQ(ok("api_revoke_device", {{"id", "no-such-device"}}), nullptr);
    EXPECT_EQ(invalidations().size(), announced + 1);
    EXPECT_EQ(invalidations().back(), R"({"domains":["api-devices"]})");

    // The token that got 200 above must now get 401, while the first device stays listed. This
    // request has no body, so the refusal does not depend on one.
    EXPECT_EQ(ok("api_revoke_device", {{"id", second["deviceId"]}}), nullptr);
    EXPECT_EQ(ok("api_list_devices").size(), 1u);
    EXPECT_EQ(curl({"-k", "-X", "POST", "-H", "Authorization: Bearer " + token, lan + "/v1/handshake"}).status, 401);
}

}  // namespace
}  // namespace vorneth::api::testing
