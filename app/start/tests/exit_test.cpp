/*
 * Drives the exit path with a fake application and recording callbacks, so that ending,
 * relaunching and installing are observed without the test process going away. The first test
 * enters through on_run_event and has to wait for another thread; the later ones call
 * app_closed_properties or exit_thread_main directly and check results as soon as the call
 * returns. The ExitInstall fixture adds a staged update and reads the log back, since part of the
 * outcome shows only there.
 */
#include "app/start/exit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/tests/support/fake_window.h"
#include "app/updater/check.h"
#include "base/log.h"
#include "base/tests/support/temp_dir.h"
#include "platform/window_state/window_state.h"

namespace vorneth {
namespace {

using testing::FakeWindow;

// The exit path runs once per process, so one test walks through its whole life.
TEST(ExitPath, FirstRequestSavesHidesAndEndsOnceLaterOnesAreHeldBack) {
    testing::TempDir config;
    testing::FakeWindowsApp app;
    auto main = std::make_shared<FakeWindow>("main");
    main->size = {1000, 700};
    main->position = {40, 30};
    auto failing = std::make_shared<FakeWindow>("other");
    failing->fail_hide = true;
    // The failing window comes first, so main is hidden only if the loop goes on past the failure.
    app.open = {failing, main};

    std::mutex mutex;
    std::condition_variable ended;
    std::vector<int> codes;
    int relaunches = 0;
    ExitConfig exit;
    exit.window_state_folder = [&] { return std::optional(config.path()); };
    // Called on the exit thread while the test waits on the main one, so codes is read and written
    // under the mutex.
    exit.end_process = [&](int code) {
        std::lock_guard lock(mutex);
        codes.push_back(code);
        ended.notify_all();
    };
    exit.relaunch = [&] { ++relaunches; };

    // Starts as false, so finding it true shows that the handler itself held the request back.
    bool prevented = false;
    on_run_event(app, platform::RunEvent{platform::RunEvent::Kind::exit_requested, std::nullopt, &prevented}, exit);
    EXPECT_TRUE(prevented);
    EXPECT_FALSE(main->visible) << "a window that fails to hide does not stop the others";

    {
        // The predicate covers an end that came before the wait began. The block releases the
        // lock, which is taken again further down; std::mutex cannot be locked twice by one
        // thread.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(5), [&] { return !codes.empty(); }));
    }
    EXPECT_EQ(codes, std::vector<int>{0});
    EXPECT_EQ(relaunches, 0);
    // Read only after the process would have ended, when the state must already be on disk.
    auto saved = platform::read_window_state(config / platform::kWindowStateFile);
    ASSERT_TRUE(saved.contains("main"));
    EXPECT_EQ(saved["main"].size.width, 1000);
    EXPECT_EQ(saved["main"].position.y, 30);

    // Later requests, plain or restart, are only held back: the exit path hides the windows before
    // it hands over to an exit thread, so a window still shown when the handler has returned
    // means no second exit began.
    main->visible = true;
    // An empty code is a plain exit request, kRestartCode a restart.
    for (std::optional<int> code : {std::optional<int>(), std::optional<int>(platform::AppHandle::kRestartCode)}) {
        bool again = false;
        on_run_event(app, platform::RunEvent{platform::RunEvent::Kind::exit_requested, code, &again}, exit);
        EXPECT_TRUE(again);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(codes.size(), 1u);
    EXPECT_TRUE(main->visible);
}

// Without a telemetry state both values are zero. With one, playing starts 30 s in and the program
// closes at 120 s: the session is 120 / 60 = 2.0 minutes and the playing time (120 - 30) / 60 =
// 1.5, so playing still under way at the close is counted.
TEST(AppClosed, MinutesSinceStartAndOfPlaying) {
    EXPECT_EQ(app_closed_properties(nullptr, std::chrono::steady_clock::now()),
              (nlohmann::json{{"session_min", 0.0}, {"played_min", 0.0}}));

    auto state = std::make_shared<telemetry::TelemetryState>("telemetry.json", telemetry::new_settings(), std::nullopt);
    state->note_playing(true, state->started_at() + std::chrono::seconds(30));
    auto properties = app_closed_properties(state, state->started_at() + std::chrono::seconds(120));
    EXPECT_DOUBLE_EQ(properties["session_min"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(properties["played_min"].get<double>(), 1.5);
}

// The two calls share one list: true adds "relaunch" and "end 0", false only "end 0", which gives
// three steps in order.
TEST(ExitThread, ARestartRelaunchesBeforeTheProcessWouldEnd) {
    std::vector<std::string> steps;
    ExitConfig exit;
    exit.relaunch = [&] { steps.push_back("relaunch"); };
    exit.end_process = [&](int code) { steps.push_back("end " + std::to_string(code)); };
    exit_thread_main(true, exit);
    exit_thread_main(false, exit);
    EXPECT_EQ(steps, (std::vector<std::string>{"relaunch", "end 0", "end 0"}));
}

// ---- a staged update at exit ----

struct ProcessEnded {};

class ExitInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Both statics are set up once and shared by the fixture's tests, so logged also returns
        // what earlier tests in the same process wrote.
        static testing::TempDir logs;
        static bool logging = log::init(log::Config{*log::parse_filter("info"), logs.path()}).has_value();
        (void)logging;
        log_folder = logs.path();
        hooks.temp_dir = temp.path();
        hooks.launch = [this](const std::filesystem::path& file, const std::vector<std::string>& args) {
            launched_file = file;
            launched_args = args;
        };
        // The real hook does not come back; throwing leaves exit_thread_main at the same point, so
        // nothing after the install runs.
        hooks.end_process = [](int) { throw ProcessEnded{}; };
        // Reads hooks when called, so a test can still replace hooks.launch after SetUp.
        exit.install_update = [this] { return install_staged_update(hooks); };
        exit.relaunch = [this] { ++relaunches; };
        exit.end_process = [this](int code) { codes.push_back(code); };
        // Refilled for each test. The object that holds the lock is a temporary and is gone at the
        // end of this statement, before the exit path needs the slot.
        lock_staged_update().slot = StagedUpdate{{}, "9.0.0", "#!/bin/sh\nexit 0\n"};
    }
    std::string logged() {
        // Lines are queued before they reach the file, so reading without a flush could miss the
        // last ones.
        log::flush(std::chrono::seconds(5));
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(log_folder))
            text += testing::read_file(entry.path());
        return text;
    }

    testing::TempDir temp;
    std::filesystem::path log_folder;
    InstallHooks hooks;
    ExitConfig exit;
    std::filesystem::path launched_file;
    std::vector<std::string> launched_args;
    std::vector<int> codes;
    int relaunches = 0;
};

TEST_F(ExitInstall, AStartedInstallerEndsTheProcessBeforeTheExitLine) {
    // A restart is requested, yet relaunches stays at 0: the installer branch ends the process
    // before the relaunch is reached.
    EXPECT_THROW(exit_thread_main(true, exit), ProcessEnded);
    EXPECT_EQ(launched_file.filename(), "vorneth-9.0.0-installer");
    EXPECT_EQ(launched_args, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
    EXPECT_EQ(relaunches, 0) << "the installer starts the program again";
    const auto text = logged();
    EXPECT_NE(text.find("installing v9.0.0"), std::string::npos) << text;
    EXPECT_EQ(text.find("exit: "), std::string::npos) << text;
}

TEST_F(ExitInstall, AFailedInstallIsLoggedAndTheProcessStillEndsWithZero) {
    hooks.launch = [](const std::filesystem::path&, const std::vector<std::string>&) {
        throw Error("spawn: No such file or directory (os error 2)");
    };
    // The launch error does not escape exit_thread_main; it becomes log text, and the process ends
    // through exit.end_process instead of the installer's hook.
    exit_thread_main(false, exit);
    EXPECT_EQ(codes, std::vector<int>{0});
    const auto text = logged();
    // The expected text contains a closing parenthesis followed by a quote, which would end a
    // plain raw string, hence the x delimiter.
    EXPECT_NE(
        text.find(R"x(exit: Failed { version: "9.0.0", error: "spawn: No such file or directory (os error 2)" })x"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("install of v9.0.0 failed: spawn: No such file or directory (os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace vorneth
