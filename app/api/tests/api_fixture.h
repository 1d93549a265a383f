#pragma once
// Shared pieces of the local API's tests: curl against loopback, the process's log lines, and
// a running local API over a library built from the demo pieces.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api/local_api.h"
#include "app/player/player_state.h"
#include "app/state.h"
#include "base/log.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"

namespace vorneth::api::testing {

using vorneth::testing::TempDir;

struct CurlResult {
    int status = 0;
    std::string headers;  // the raw header block of the (last) response
    std::string body;
};

// Runs curl with `args` (the URL among them); the status is 0 when no answer came.
inline CurlResult curl(const std::vector<std::string>& args) {
    TempDir scratch;
    std::vector<std::string> argv{"curl",       "-sS",
                                  "--max-time", "120",
                                  "-o",         (scratch / "body").string(),
                                  "-D",         (scratch / "headers").string(),
                                  "-w",         "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    vorneth::testing::run_program(argv, &out);
    CurlResult result;
    result.status = out.empty() ? 0 : std::stoi(out);
    if (std::filesystem::exists(scratch / "headers")) result.headers = vorneth::testing::read_file(scratch / "headers");
    if (std::filesystem::exists(scratch / "body")) result.body = vorneth::testing::read_file(scratch / "body");
    return result;
}

// Sends `request` as it stands on one connection and returns every byte the server sent until
// it closed the connection.
inline std::string raw_exchange(std::uint16_t port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string received;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), error);
    return received;
}

// The value of a header in a curl header block (first match, any case), or "" when absent.
inline std::string header_value(const std::string& headers, std::string name) {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string block = lower(headers);
    const auto at = block.find("\n" + lower(name) + ":");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 2;
    std::string value = headers.substr(start, headers.find("\r\n", start) - start);
    return value.substr(value.find_first_not_of(' '));
}

// Sends the process's log lines to a fresh folder at debug level (once per test program).
inline const std::filesystem::path& start_test_log() {
    static const std::filesystem::path folder = [] {
        static TempDir dir;
        log::init(log::Config{*log::parse_filter("debug"), dir.path()});
        return dir.path();
    }();
    return folder;
}

inline std::string logged_text() {
    log::flush(std::chrono::seconds(2));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(start_test_log())) {
        text += vorneth::testing::read_file(entry.path());
    }
    return text;
}

// The application state over a fresh data folder with the demo pieces, and the local API on a
// port the system picks.
class LocalApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_test_log();
        AppStateSources sources;
        sources.data_dir = home_ / "data";
        sources.resource_dir = vorneth::testing::build_dir() / "app" / "resources";
        sources.audio_host =
            std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
        sources.player_changed = emit_player_state;
        state_ = build_app_state(app_, sources);
        app_.manage(state_);
    }

    void TearDown() override {
        if (!api_ || !api_->loopback) return;
        api_->loopback->shutdown(std::chrono::milliseconds(0));
        EXPECT_TRUE(api_->loopback->wait_stopped(std::chrono::seconds(10)));
    }

    void start() {
        api_ = start_local_api(app_, config_);
        ASSERT_TRUE(api_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_->port) + path; }
    std::string owner() const { return "Authorization: Bearer " + api_->token; }

    TempDir home_;
    platform::HeadlessAppHandle app_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<ApiState> api_;
    // Never the fixed port: parallel tests would meet there.
    LocalApiConfig config_{.loopback_port = 0, .limits = {}, .lan = {}};
};

}  // namespace vorneth::api::testing
