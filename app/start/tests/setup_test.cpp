/*
 * Runs the main window's page-load callback on two fake windows, one that shows and one whose show
 * fails, and reads the outcome from the log files.
 */
#include "app/start/setup.h"

#include <gtest/gtest.h>

#include "app/tests/support/fake_window.h"
#include "base/log.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

std::string logged(const std::filesystem::path& folder) {
    // The log is read back from its files, so pending lines must be written first. Each call
    // returns everything logged so far, including the earlier window's lines.
    EXPECT_TRUE(log::flush(std::chrono::seconds(5)));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) text += testing::read_file(entry.path());
    return text;
}

TEST(MainWindow, ShownOnPageLoadOrTheFailureLogged) {
    testing::TempDir logs;
    ASSERT_TRUE(log::init(log::Config{*log::parse_filter("debug"), logs.path()}).has_value());
    auto settings = main_window_settings();
    ASSERT_TRUE(settings.on_page_load);
    EXPECT_EQ(settings.visibility, platform::Visibility::hidden);

    testing::FakeWindow shown;
    shown.visible = false;
    settings.on_page_load(shown);
    EXPECT_TRUE(shown.visible);
    EXPECT_NE(logged(logs.path()).find("main window shown"), std::string::npos);

    testing::FakeWindow failing;
    failing.visible = false;
    failing.fail_show = true;
    // A failed show must stay inside the callback and appear only as an error line.
    EXPECT_NO_THROW(settings.on_page_load(failing));
    const auto text = logged(logs.path());
    EXPECT_NE(text.find("ERROR vorneth_app_lib::setup: main window could not be shown: show failed"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace vorneth
