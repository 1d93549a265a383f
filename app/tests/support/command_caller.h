#pragma once
// Calls commands through a dispatcher the way the page does, and waits for each answer (task
// commands answer from the blocking pool).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands/dispatcher.h"
#include "app/tests/support/fake_window.h"

namespace vorneth::testing {

struct Answer {
    bool ok = false;
    std::string text;  // the JSON text of the answer or of the rejection's text

    nlohmann::json json() const { return nlohmann::json::parse(text); }
    // The rejection's text itself.
    std::string error() const { return ok ? std::string() : json().get<std::string>(); }
};

class WaitingResolver : public platform::Resolver {
public:
    std::optional<Answer> wait(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        answered_.wait_for(lock, bound, [this] { return answer_.has_value(); });
        return answer_;
    }

protected:
    void deliver(bool ok, std::string body) override {
        std::lock_guard lock(mutex_);
        answer_ = Answer{ok, std::move(body)};
        answered_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Answer> answer_;
};

class CommandCaller {
public:
    CommandCaller(commands::CommandTable table, commands::BlockingPool pool, platform::AppHandle& app)
        : dispatcher_(std::move(table), std::move(pool)), app_(app) {}

    Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto resolver = std::make_shared<WaitingResolver>();
        EXPECT_TRUE(dispatcher_.dispatch_command(platform::InvokeCall{name, std::move(args), window_, &app_, resolver}))
            << name << " is no command";
        auto answer = resolver->wait(std::chrono::seconds(60));
        EXPECT_TRUE(answer) << name << " was not answered";
        return answer.value_or(Answer{});
    }

private:
    commands::Dispatcher dispatcher_;
    platform::AppHandle& app_;
    std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
};

}  // namespace vorneth::testing
