/*
 * Takes the telemetry state of the process from absent to published, then switches it off and on
 * through the commands. The steps share one test because a published state is not replaced, so
 * each relies on those before it.
 */
#include "app/commands/settings.h"

#include <gtest/gtest.h>

#include "app/telemetry/settings.h"
#include "app/telemetry/tests/telemetry_fixture.h"

namespace vorneth::telemetry {
namespace {

using testing::logged_text;
using testing::start_test_log;
using testing::TempDir;

TEST(PrivacyCommands, SetupPublishesOnceAndTheSwitchIsSavedAndAnnounced) {
    start_test_log();
    TempDir data;
    TempDir other;

    // Without a folder nothing is published, which leaves the next call free to do it.
    setup_telemetry(std::nullopt);
    EXPECT_EQ(telemetry_state(), nullptr);

    setup_telemetry(data.path());
    auto state = telemetry_state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(telemetry_install_id(), state->settings().install_id);
    EXPECT_TRUE(telemetry_enabled_command());
    EXPECT_NE(logged_text().find("no analytics endpoint in this build"), std::string::npos);

    // Compares pointers, so a new state with equal settings would fail too.
    setup_telemetry(other.path());
    EXPECT_EQ(telemetry_state(), state) << "the first published state stays";

    commands::CommandTable table;
    add_telemetry_commands(table);
    platform::HeadlessAppHandle app;
    // Calls the table's body directly, so a refusal reaches the test as a thrown Rejection.
    auto invoke = [&](const std::string& name, nlohmann::json args) {
        commands::CommandCall call(name, std::move(args), app, nullptr);
        return table.at(name).body(call);
    };

    EXPECT_EQ(invoke("telemetry_set_enabled", {{"on", false}}), nlohmann::json());
    EXPECT_EQ(invoke("telemetry_enabled", nlohmann::json::object()), false);
    // Read back from disk to show that the switch was saved, not just held in memory.
    EXPECT_FALSE(parse_settings(vorneth::testing::read_file(data / kSettingsFileName))->enabled);
    EXPECT_THROW(invoke("telemetry_set_enabled", {{"on", "yes"}}), commands::Rejection);
    EXPECT_EQ(invoke("telemetry_set_enabled", {{"on", true}}), nlohmann::json());
    EXPECT_EQ(invoke("telemetry_enabled", nlohmann::json::object()), true);

    // Three calls tried to set the switch, but the refused one with "yes" announces nothing.
    ASSERT_EQ(app.emitted().size(), 2u);
    for (const auto& emitted : app.emitted()) {
        EXPECT_EQ(emitted.event, "db:invalidated");
        EXPECT_EQ(nlohmann::json::parse(emitted.payload_json), (nlohmann::json{{"domains", {"telemetry"}}}));
    }
}

}  // namespace
}  // namespace vorneth::telemetry
