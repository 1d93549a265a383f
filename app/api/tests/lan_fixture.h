#pragma once
// The local API with its LAN server, in a network namespace of the test's own: the LAN server
// listens on every interface of that namespace and nowhere else.
#include <gtest/gtest.h>

#include <thread>

#include "app/api/discovery.h"
#include "app/api/lan.h"
#include "app/api/tests/api_fixture.h"
#include "app/api/tests/netns.h"

namespace vorneth::api::testing {

// A port nobody listens on in this namespace.
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::tcp::v4(), 0});
    return acceptor.local_endpoint().port();
}

inline bool accepts_connections(const std::string& address, std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address(address), port}, error);
    return !error;
}

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class LanTest : public LocalApiTest {
protected:
    void SetUp() override {
        // Before anything starts a thread: threads stay in the namespace they were started in.
        if (auto why = enter_network()) GTEST_SKIP() << *why;
        LocalApiTest::SetUp();
        config_.lan.port = free_port();
        config_.lan.probe_target = "127.0.0.1";
    }

    void TearDown() override {
        if (api_) {
            auto running = running_server();
            set_lan(api_, false);
            if (running) EXPECT_TRUE(running->wait_stopped(std::chrono::seconds(5)));
        }
        withdraw_advertisement(std::chrono::seconds(2));
        LocalApiTest::TearDown();
    }

    // Nothing once the test runs in a namespace of its own, else why it cannot.
    virtual std::optional<std::string> enter_network() { return enter_private_network(); }

    std::shared_ptr<HttpServer> running_server() {
        std::lock_guard lock(api_->lan.mutex);
        return api_->lan.server ? api_->lan.server->server : nullptr;
    }

    std::string settings_file() const {
        const auto path = home_ / "data" / "api_settings.json";
        return std::filesystem::exists(path) ? vorneth::testing::read_file(path) : "(none)";
    }

    bool lan_enabled() {
        std::lock_guard lock(api_->lan_mutex);
        return api_->lan_enabled;
    }
};

}  // namespace vorneth::api::testing
