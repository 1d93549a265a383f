// The LAN server switched on and off through the real local API, with openssl and curl as its
// clients, in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/api/auth.h"
#include "app/api/discovery.h"
#include "app/api/lan.h"
#include "app/api/pairing.h"
#include "app/api/tests/lan_fixture.h"
#include "app/database/api_devices.h"
#include "base/error.h"
#include "base/sha256.h"

namespace vorneth::api::testing {
namespace {

using namespace std::chrono_literals;

class Lan : public LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        if (IsSkipped()) return;
        start();
    }

    std::string switch_on_error() {
        try {
            set_lan(api_, true);
        } catch (const std::exception& error) {
            return error_text(error);
        }
        return "(switched on)";
    }

    // openssl s_client against the LAN server; its exit code and what it printed.
    std::pair<int, std::string> s_client(std::vector<std::string> options) {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(*lan_port(*api_))};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string out;
        const int code = vorneth::testing::run_program(argv, &out);
        return {code, out};
    }
};

TEST_F(Lan, SwitchSavesExactBytesAndSwitchingTwiceChangesNothing) {
    set_lan(api_, true);
    const auto port = lan_port(*api_);
    ASSERT_EQ(port, config_.lan.port);
    EXPECT_EQ(settings_file(), "{\n  \"lan\": true\n}");
    EXPECT_EQ(settings_file().size(), 17u);
    EXPECT_TRUE(lan_enabled());
    EXPECT_NE(logged_text().find(fmt::format("lan api on 0.0.0.0:{}", *port)), std::string::npos);

    const auto first = running_server();
    set_lan(api_, true);
    EXPECT_EQ(running_server(), first) << "switching on while on starts nothing new";
    EXPECT_EQ(lan_port(*api_), port);

    set_lan(api_, false);
    EXPECT_EQ(settings_file(), "{\n  \"lan\": false\n}");
    EXPECT_EQ(settings_file().size(), 18u);
    EXPECT_FALSE(lan_enabled());
    EXPECT_EQ(lan_port(*api_), std::nullopt);
    ASSERT_TRUE(first->wait_stopped(2s));
    EXPECT_FALSE(accepts_connections("127.0.0.1", *port));

    set_lan(api_, false);
    EXPECT_EQ(settings_file().size(), 18u);
}

TEST_F(Lan, TakenPortGivesAFreePortEverywhere) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), config_.lan.port});

    set_lan(api_, true);
    const auto port = lan_port(*api_);
    ASSERT_TRUE(port);
    EXPECT_NE(*port, config_.lan.port);
    const std::string log = logged_text();
    EXPECT_NE(log.find(fmt::format("lan port {} taken (", config_.lan.port)), std::string::npos);
    EXPECT_NE(log.find(fmt::format("lan api on 0.0.0.0:{}", *port)), std::string::npos);
    EXPECT_EQ(api_info_json(*api_)["lan"]["port"], *port);
    const auto payload = nlohmann::json::parse(api_pair_device(app_).payload);
    EXPECT_EQ(payload["port"], *port);
    EXPECT_TRUE(accepts_connections("127.0.0.1", *port));
}

TEST_F(Lan, KeyFilesThatCannotServeLeaveTheServerOff) {
    const std::string key = api_->identity.key_pem;
    const std::string cert = api_->identity.cert_pem;
    const std::string garbled = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    const std::size_t logged_before = logged_text().size();
    struct Case {
        std::string key_pem;
        std::string error;
    };
    const std::vector<Case> cases = {
        {key + key, "private key format not supported"},
        {cert, "private key format not supported"},
        {"", "private key format not supported"},
        {garbled, "(a TLS library error)"},
    };
    for (const auto& c : cases) {
        api_->identity.key_pem = c.key_pem;
        const std::string error = switch_on_error();
        if (c.error == "(a TLS library error)") {
            EXPECT_NE(error, "(switched on)");
            EXPECT_NE(error, "private key format not supported");
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(lan_port(*api_), std::nullopt);
        EXPECT_FALSE(accepts_connections("127.0.0.1", config_.lan.port)) << "nothing was bound";
        EXPECT_EQ(settings_file(), "(none)");
        EXPECT_FALSE(lan_enabled());
    }
    EXPECT_EQ(logged_text().find("lan api on", logged_before), std::string::npos);

    // Blocks of other kinds around the one key are passed over.
    api_->identity.key_pem = cert + key;
    EXPECT_EQ(switch_on_error(), "(switched on)");
}

TEST_F(Lan, SwitchOnThatCannotBeSavedIsUndone) {
    const auto settings = home_ / "data" / "api_settings.json";
    std::filesystem::create_directories(settings);  // a folder: the rename fails
    EXPECT_NE(switch_on_error(), "(switched on)");
    EXPECT_EQ(lan_port(*api_), std::nullopt);
    EXPECT_FALSE(lan_enabled());
    EXPECT_TRUE(eventually([&] { return !accepts_connections("127.0.0.1", config_.lan.port); }, 2s));
    std::filesystem::remove(settings);
}

TEST_F(Lan, TlsVersionsAndAlpn) {
    set_lan(api_, true);
    struct Case {
        std::vector<std::string> options;
        bool connects;
        std::string shows;
    };
    const std::vector<Case> cases = {
        {{"-tls1_3", "-alpn", "h2,http/1.1"}, true, "ALPN protocol: http/1.1"},
        {{"-tls1_2", "-alpn", "http/1.1"}, true, "Protocol  : TLSv1.2"},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
        // Nothing we speak on offer: refused rather than a protocol we would not serve.
        {{"-alpn", "h2"}, false, ""},
    };
    for (const auto& c : cases) {
        const auto [code, out] = s_client(c.options);
        EXPECT_EQ(code == 0, c.connects) << c.options[0] << "\n" << out;
        if (!c.shows.empty()) EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    }
}

TEST_F(Lan, HandshakeNotFinishedInTimeIsClosed) {
    api_->lan.config.limits.tls_handshake_timeout = 200ms;
    set_lan(api_, true);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), *lan_port(*api_)});
    // Silent after connecting: the server gives up and closes.
    char byte = 0;
    boost::system::error_code error;
    socket.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
}

TEST_F(Lan, SameRoutesAsTheLoopbackServer) {
    set_lan(api_, true);
    const std::string base = "https://127.0.0.1:" + std::to_string(*lan_port(*api_));
    EXPECT_EQ(curl({"-k", base + "/v1/health"}).status, 200);
    EXPECT_EQ(curl({"-k", "-X", "POST", base + "/v1/handshake"}).status, 401);
    const std::string device_token = new_api_token();
    insert_device_row(*state_->db, "phone", sha256_hex(device_token));
    EXPECT_EQ(curl({"-k", "-X", "POST", "-H", "Authorization: Bearer " + device_token, base + "/v1/handshake"}).status,
              200);
}

// The owner token opens every tool, paths included: on the LAN only a paired device counts.
TEST_F(Lan, OnlyDevicesAndOnlyOurNamesAreAnsweredOnTheLan) {
    set_lan(api_, true);
    const std::string port = std::to_string(*lan_port(*api_));
    const std::string base = "https://127.0.0.1:" + port;
    EXPECT_EQ(curl({"-k", "-X", "POST", "-H", owner(), base + "/v1/handshake"}).status, 401);
    EXPECT_EQ(curl({"-k", "-H", owner(), base + "/v1/sync/manifest"}).status, 401);
    EXPECT_EQ(curl({"-k", "-X", "POST", "-H", owner(), "-H", "Content-Type: application/json", "--data-binary",
                    R"({"jsonrpc":"2.0","id":1,"method":"ping"})", base + "/mcp"})
                  .status,
              401);
    EXPECT_EQ(curl({"-H", owner(), url("/v1/sync/manifest")}).status, 200) << "the loopback listener still takes it";

    const std::string name = mdns_host_name(api_->identity.fingerprint);
    struct Case {
        std::string host;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1:" + port, 200},
             {name + ":" + port, 200},
             {name.substr(0, name.size() - 1) + ":" + port, 200},
             {"localhost:" + port, 421},
             {"rebound.example:" + port, 421},
         }) {
        EXPECT_EQ(curl({"-k", "-H", "Host: " + c.host, base + "/v1/health"}).status, c.status) << c.host;
    }
}

class LanSavedOn : public LanTest {};

TEST_F(LanSavedOn, StartsAgainAtTheNextStart) {
    vorneth::testing::write_file(home_ / "data" / "api_settings.json", "{\"lan\": true, \"other\": [1]}");
    start();
    EXPECT_TRUE(eventually([&] { return lan_port(*api_).has_value(); }));
    EXPECT_EQ(lan_port(*api_), config_.lan.port);
    EXPECT_TRUE(lan_enabled());
}

TEST_F(LanSavedOn, FailedStartLeavesTheSavedSwitchOn) {
    start();
    const std::string saved = "{\"lan\": true}";
    vorneth::testing::write_file(home_ / "data" / "api_settings.json", saved);
    api_->identity.key_pem += api_->identity.key_pem;
    start_lan_task(app_);
    EXPECT_TRUE(eventually(
        [&] { return logged_text().find("lan api: private key format not supported") != std::string::npos; }));
    EXPECT_EQ(lan_port(*api_), std::nullopt);
    EXPECT_EQ(settings_file(), saved);
}

}  // namespace
}  // namespace vorneth::api::testing
