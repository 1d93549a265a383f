#pragma once
// Shared pieces of the analytics tests: a state whose endpoint is a loopback server, waiting
// for requests, and reading what the log facility wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/telemetry/settings.h"
#include "base/log.h"
#include "base/tests/support/loopback_server.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth::telemetry::testing {

using vorneth::testing::LoopbackRequest;
using vorneth::testing::LoopbackResponse;
using vorneth::testing::LoopbackServer;
using vorneth::testing::TempDir;

// The service's form: a four-character prefix and 43 letters and digits.
inline const std::string kTestKey = "tst_" + std::string(43, 'k');

inline LoopbackResponse answer_ok(const LoopbackRequest&) {
    LoopbackResponse response;
    response.body = "{}";
    return response;
}

inline TelemetryEndpoint loopback_endpoint(const LoopbackServer& server) {
    return TelemetryEndpoint{server.url("/batch/"), kTestKey};
}

inline std::shared_ptr<TelemetryState> state_in(const TempDir& dir, std::optional<TelemetryEndpoint> endpoint,
                                                bool enabled = true) {
    TelemetrySettings settings{"0b7f4c52-51a8-4c43-9a3e-2f5d2c6a9e11", "2026-01-01T00:00:00+00:00", enabled};
    return std::make_shared<TelemetryState>(dir.path() / kSettingsFileName, settings, std::move(endpoint));
}

// Polls until `count` requests arrived or ten seconds passed.
inline std::vector<LoopbackRequest> wait_for_requests(const LoopbackServer& server, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.requests().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server.requests();
}

inline std::vector<std::string> batch_event_names(const LoopbackRequest& request) {
    std::vector<std::string> names;
    const nlohmann::json body = nlohmann::json::parse(request.body);
    for (const auto& event : body.at("batch")) names.push_back(event.at("event"));
    return names;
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

// Everything the log facility wrote so far.
inline std::string logged_text() {
    log::flush(std::chrono::seconds(2));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(start_test_log())) {
        text += vorneth::testing::read_file(entry.path());
    }
    return text;
}

}  // namespace vorneth::telemetry::testing
