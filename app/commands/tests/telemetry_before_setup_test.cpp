#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands/settings.h"
#include "app/telemetry/settings.h"
#include "platform/shell/app_handle.h"

namespace vorneth::telemetry {
namespace {

// This program never publishes a state, so these see the process before the set-up.
TEST(TelemetryBeforeSetup, AnswersDefaultsAndSwitchOnlyNotifies) {
    EXPECT_FALSE(is_telemetry_enabled());
    EXPECT_EQ(telemetry_install_id(), std::nullopt);
    EXPECT_FALSE(telemetry_enabled_command());

    platform::HeadlessAppHandle app;
    telemetry_set_enabled_command(app, true);

    EXPECT_FALSE(telemetry_enabled_command());
    ASSERT_EQ(app.emitted().size(), 1u);
    EXPECT_EQ(app.emitted()[0].event, "db:invalidated");
    EXPECT_EQ(nlohmann::json::parse(app.emitted()[0].payload_json), (nlohmann::json{{"domains", {"telemetry"}}}));
}

}  // namespace
}  // namespace vorneth::telemetry
