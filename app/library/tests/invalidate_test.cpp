/*
 * Checks `emit_invalidated` through a headless app that passes on or refuses its events: the
 * domains go out as one JSON event in the order given, and a failed emit ends as a warning in the
 * log.
 */
#include "app/library/invalidate.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using D = InvalidationDomain;

TEST(EmitInvalidated, SendsDomainsInCallerOrder) {
    platform::HeadlessAppHandle app;
    std::vector<std::string> heard;
    app.listen([&](std::string_view event, const std::string& payload) {
        heard.push_back(std::string(event) + " " + payload);
    });

    emit_invalidated(app, {D::songs});
    emit_invalidated(app, {D::songs, D::song_notes});
    // A repeated domain is sent twice: the list is neither sorted nor stripped of duplicates.
    emit_invalidated(app, {D::api_devices, D::mic, D::api_devices});
    emit_invalidated(app, kAllDomains);

    EXPECT_EQ(
        heard,
        (std::vector<std::string>{
            R"(db:invalidated {"domains":["songs"]})",
            R"(db:invalidated {"domains":["songs","song-notes"]})",
            R"(db:invalidated {"domains":["api-devices","mic","api-devices"]})",
            R"(db:invalidated {"domains":["songs","song-notes","midi-inputs","mic","api","api-devices","telemetry"]})",
        }));
}

TEST(EmitInvalidated, FailedEmitLeavesOneWarningAndReturns) {
    testing::TempDir logs;
    log::init(log::Config{*log::parse_filter("warn"), logs.path()});
    platform::HeadlessAppHandle app;
    app.fail_emits("window gone");

    EXPECT_NO_THROW(emit_invalidated(app, {D::telemetry}));

    // The flush has to come before the files are read, or the warning may not be on disk yet.
    ASSERT_TRUE(log::flush(std::chrono::seconds(5)));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) text += testing::read_file(entry.path());
    const std::string line = "db:invalidated emit failed: window gone";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again from just past the first hit shows that the failure is logged once.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorneth
