/*
 * Runs the updater commands against fake hooks and a fake window, so that an install neither
 * starts a program nor ends the test process. The hooks record what would have happened, and the
 * tests read those records, the app's exit requests and the saved window state.
 */
#include "app/commands/updater.h"

#include <gtest/gtest.h>

#include "app/tests/support/fake_window.h"
#include "app/updater/check.h"
#include "app/updater/state.h"
#include "base/tests/support/temp_dir.h"
#include "platform/window_state/window_state.h"

namespace vorneth {
namespace {

class UpdaterCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The staged update is shared by the whole process, so one left by an earlier test would
        // otherwise be installed by the next.
        lock_staged_update().slot.reset();
        hooks.temp_dir = temp.path();
        hooks.launch = [this](const std::filesystem::path& file, const std::vector<std::string>&) {
            launched.push_back(file);
        };
        hooks.end_process = [this](int) { ++ended; };
        // Both settings are functions, so hooks and the folder are read when a command runs, not
        // when it is registered.
        add_updater_commands(table, {[this] { return hooks; }, [this] { return std::optional(config.path()); }});
        window->size = {1111, 777};
        app.open = {window};
    }
    nlohmann::ordered_json invoke(const std::string& name) {
        commands::CommandCall call(name, nlohmann::json::object(), app, nullptr);
        return table.at(name).body(call);
    }

    testing::TempDir temp;
    testing::TempDir config;
    InstallHooks hooks;
    commands::CommandTable table;
    testing::FakeWindowsApp app;
    std::shared_ptr<testing::FakeWindow> window = std::make_shared<testing::FakeWindow>("main");
    std::vector<std::filesystem::path> launched;
    int ended = 0;
};

TEST_F(UpdaterCommands, StateAnswersTheWholeStatusInOrder) {
    // Compared as text, because the order of the keys is part of what is checked.
    EXPECT_EQ(invoke("updater_state").dump(), R"({"phase":{"kind":"idle"},"updatedTo":null})");
}

TEST_F(UpdaterCommands, InstallWithNothingStagedSavesTheWindowStateAndRestarts) {
    invoke("updater_install");
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(app.exit_requests(), std::vector<int>{platform::AppHandle::kRestartCode});
    auto saved = platform::read_window_state(config / platform::kWindowStateFile);
    ASSERT_TRUE(saved.contains("main"));
    // 1111 is the width SetUp gave the fake window, so the saved size came from the open window.
    EXPECT_EQ(saved["main"].size.width, 1111);
}

TEST_F(UpdaterCommands, InstallStartsTheStagedInstallerFirst) {
    lock_staged_update().slot = StagedUpdate{{}, "3.0.0", "#!/bin/sh\n"};
    invoke("updater_install");
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace vorneth
