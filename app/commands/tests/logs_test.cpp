#include <gtest/gtest.h>

#include "app/commands/settings.h"
#include "app/tests/support/recording_desktop.h"
#include "base/log.h"

namespace vorneth::commands {
namespace {

nlohmann::json open_logs(platform::AppHandle& app) {
    CommandTable table;
    add_log_commands(table);
    CommandCall call("open_logs", nlohmann::json::object(), app, nullptr);
    return table.at("open_logs").body(call);
}

// The logger is set up once per process: this test runs before any log exists (ctest also runs
// each test in a process of its own).
TEST(OpenLogs, WithoutALogFileItRefusesAndOpensNothing) {
    testing::RecordingDesktop desktop;
    platform::HeadlessAppHandle app;
    EXPECT_EQ(testing::failure_of([&] { open_logs(app); }), "no log file");
    EXPECT_TRUE(desktop.opened(0).empty());
}

TEST(OpenLogs, OpensTheLogFolderAndAnswersItsPath) {
    testing::RecordingDesktop desktop;
    testing::TempDir logs;
    ASSERT_EQ(log::init(log::Config{*log::parse_filter("info"), logs.path()}), logs.path());
    platform::HeadlessAppHandle app;
    EXPECT_EQ(open_logs(app), nlohmann::json(logs.path().string()));
    const auto opened = desktop.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].ends_with(logs.path().string())) << opened[0];
}

}  // namespace
}  // namespace vorneth::commands
