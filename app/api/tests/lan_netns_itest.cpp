// A companion device's view of the LAN server: the program runs in one network namespace, and
// python3-zeroconf, zbarimg, curl and openssl run in a second one joined to it by a veth pair.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/lan.h"
#include "app/api/pairing.h"
#include "app/api/tests/lan_fixture.h"

namespace vorneth::api::testing {
namespace {

using namespace std::chrono_literals;

class LanFromAnotherHost : public LanTest {
protected:
    static void TearDownTestSuite() { pair_.reset(); }

    std::optional<std::string> enter_network() override {
        if (!pair_) pair_ = std::make_unique<NamespacePair>();
        return pair_->failure();
    }

    void SetUp() override {
        LanTest::SetUp();
        if (IsSkipped()) return;
        config_.lan.probe_target = NamespacePair::kAddressB;
        start();
    }

    // Runs `argv` in the device's namespace; its exit code and standard output.
    std::pair<int, std::string> on_device(const std::vector<std::string>& argv) {
        std::string out;
        const int code = vorneth::testing::run_program(pair_->in_b(argv), &out);
        return {code, out};
    }

    static inline std::unique_ptr<NamespacePair> pair_;
    vorneth::testing::TempDir scratch_;
};

TEST_F(LanFromAnotherHost, DiscoverPairConnectAndSeeItGo) {
    // The preferred port is taken, so every place must show the one the server got instead.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), config_.lan.port});
    set_lan(api_, true);
    const std::uint16_t port = lan_port(*api_).value_or(0);
    ASSERT_NE(port, 0);
    ASSERT_NE(port, config_.lan.port);

    // mDNS: the device browses for the service and later sees it withdrawn.
    const auto report_path = scratch_ / "report.json";
    const auto removal_path = scratch_ / "removed";
    const auto script = vorneth::testing::source_dir() / "app" / "api" / "tests" / "zeroconf_watch.py";
    int watch_code = -1;
    std::thread watcher([&] {
        watch_code =
            on_device({"/usr/bin/python3", script.string(), report_path.string(), removal_path.string()}).first;
    });
    const bool resolved = eventually([&] { return std::filesystem::exists(report_path); }, 40s);
    if (!resolved) {
        watcher.join();
        FAIL() << "zeroconf did not resolve the service (exit " << watch_code << ")";
    }
    const auto report = nlohmann::json::parse(vorneth::testing::read_file(report_path));
    const std::string name = short_host_name();
    const std::string& fingerprint = api_->identity.fingerprint;
    EXPECT_EQ(report["name"], name + "._vorneth._tcp.local.");
    EXPECT_EQ(report["server"], mdns_host_name(fingerprint));
    EXPECT_EQ(report["port"], port);
    EXPECT_EQ(report["txt"], nlohmann::json({"fp=" + fingerprint, "v=1", "name=" + name}));
    EXPECT_EQ(report["addresses"], nlohmann::json({NamespacePair::kAddressA}));

    // Pairing: the QR code scans back to exactly the payload.
    const auto pairing = api_pair_device(app_);
    vorneth::testing::write_file(scratch_ / "code.svg", pairing.svg);
    ASSERT_EQ(vorneth::testing::run_program(
                  {"rsvg-convert", "-o", (scratch_ / "code.png").string(), (scratch_ / "code.svg").string()}),
              0);
    const auto [zbar_code, scanned] = on_device({"zbarimg", "--raw", "-q", (scratch_ / "code.png").string()});
    EXPECT_EQ(zbar_code, 0);
    EXPECT_EQ(scanned, pairing.payload + "\n");
    const auto payload = nlohmann::json::parse(pairing.payload);
    EXPECT_EQ(payload["host"], NamespacePair::kAddressA);
    EXPECT_EQ(payload["port"], port);
    EXPECT_EQ(payload["fingerprint"], fingerprint);
    EXPECT_EQ(api_info_json(*api_)["lan"]["port"], port);
    EXPECT_EQ(api_info_json(*api_)["lan"]["host"], NamespacePair::kAddressA);

    // HTTPS pinned to the program's certificate, with the payload's token.
    vorneth::testing::write_file(scratch_ / "cert.pem", api_->identity.cert_pem);
    const std::string origin = "vorneth.local:" + std::to_string(port);
    auto device_curl = [&](const std::string& method, const std::string& path) {
        const auto [code, status] = on_device(
            {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--cacert",
             (scratch_ / "cert.pem").string(), "--resolve", origin + ":" + NamespacePair::kAddressA, "-X", method, "-H",
             "Authorization: Bearer " + payload["token"].get<std::string>(), "https://" + origin + path});
        return code == 0 ? status : "curl exit " + std::to_string(code);
    };
    EXPECT_EQ(device_curl("POST", "/v1/handshake"), "200");
    EXPECT_EQ(device_curl("POST", "/mcp"), "403");
    EXPECT_EQ(device_curl("GET", "/v1/tools"), "403");

    // TLS 1.3 and 1.2, never 1.1; HTTP/1.1 is what ALPN agrees on.
    struct Case {
        std::string version;
        bool connects;
    };
    for (const auto& c : std::vector<Case>{{"-tls1_3", true}, {"-tls1_2", true}, {"-tls1_1", false}}) {
        const auto [code, out] = on_device({"openssl", "s_client", "-connect",
                                            std::string(NamespacePair::kAddressA) + ":" + std::to_string(port),
                                            c.version, "-cipher", "DEFAULT@SECLEVEL=0", "-alpn", "h2,http/1.1"});
        EXPECT_EQ(code == 0, c.connects) << c.version << "\n" << out;
        if (c.connects) EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
    }

    // Switching off: the port closes and the device sees the service go.
    const auto server = running_server();
    set_lan(api_, false);
    EXPECT_TRUE(server->wait_stopped(2s));
    EXPECT_NE(
        on_device({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", "-k",
                   "https://" + std::string(NamespacePair::kAddressA) + ":" + std::to_string(port) + "/v1/health"})
            .first,
        0);
    watcher.join();
    EXPECT_EQ(watch_code, 0);
    EXPECT_TRUE(std::filesystem::exists(removal_path));
}

// Slow peers on the LAN, which need no pairing to connect: a few hundred sockets from the other
// namespace that never send a byte. Past its share the peer is closed at once, and both the
// loopback API and the LAN server keep answering everyone else.
TEST_F(LanFromAnotherHost, SlowPeersHoldNeitherServer) {
    set_lan(api_, true);
    const std::uint16_t port = lan_port(*api_).value_or(0);
    ASSERT_NE(port, 0);
    const auto ready = scratch_ / "ready";
    const auto stop = scratch_ / "stop";
    const auto report = scratch_ / "open";
    // Connects them all, says so, and once told to stop writes how many the server left open.
    const std::string script = R"(
import os, select, socket, sys, time
host, port, count, ready, stop, report = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:7]
sockets = []
for _ in range(count):
    s = socket.create_connection((host, port), timeout=10)
    sockets.append(s)
open(ready, "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    time.sleep(0.02)
still_open = 0
for s in sockets:
    try:
        readable, _, _ = select.select([s], [], [], 0)
        if not readable or s.recv(1, socket.MSG_PEEK):
            still_open += 1
    except OSError:
        pass
open(report, "w").write(str(still_open))
)";
    constexpr int kSlowPeers = 300;
    const std::size_t share = api_->lan.config.limits.max_connections_per_peer;
    ASSERT_LT(share, static_cast<std::size_t>(kSlowPeers));
    int script_code = -1;
    std::thread peer([&] {
        script_code = on_device({"/usr/bin/python3", "-c", script, NamespacePair::kAddressA, std::to_string(port),
                                 std::to_string(kSlowPeers), ready.string(), stop.string(), report.string()})
                          .first;
    });
    const bool connected = eventually([&] { return std::filesystem::exists(ready); }, 30s);
    // The slow sockets last as long as the TLS handshake time; an answer within a fraction of it
    // did not wait for them.
    const std::string quick = std::to_string(api_->lan.config.limits.tls_handshake_timeout.count() / 2000.0);
    const auto loopback = curl({"--max-time", quick, url("/v1/health")});
    const auto lan = curl({"--max-time", quick, "-k", "https://127.0.0.1:" + std::to_string(port) + "/v1/health"});
    vorneth::testing::write_file(stop, "");
    peer.join();
    ASSERT_TRUE(connected) << "the slow peer did not connect (exit " << script_code << ")";
    EXPECT_EQ(loopback.status, 200);
    EXPECT_EQ(lan.status, 200);
    ASSERT_TRUE(std::filesystem::exists(report)) << "exit " << script_code;
    EXPECT_LE(std::stoul(vorneth::testing::read_file(report)), share);
}

}  // namespace
}  // namespace vorneth::api::testing
