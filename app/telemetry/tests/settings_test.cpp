/*
 * Checks how telemetry settings are read from a file in the data folder, replaced when the file is
 * missing or damaged, and written back. A test puts some content in its own temporary folder,
 * calls `load` to build a state from it, then compares the state's settings with the file's bytes
 * and the log. A second `load` on the same folder plays the part of a program restart. The last
 * test turns to the event queue that the same state carries.
 */
#include "app/telemetry/settings.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/telemetry/tests/telemetry_fixture.h"

namespace vorneth::telemetry {
namespace {

using testing::logged_text;
using testing::start_test_log;
using testing::TempDir;
using vorneth::testing::read_file;
using vorneth::testing::write_file;

// The fixed 4 and the `[89ab]` digit are the version and variant marks of a random UUID; capitals
// do not match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// A generated time has no fraction or one of 3, 6 or 9 digits, and spells its offset as +00:00. A
// `Z` would not match, although a time read from an existing file may use it.
const std::regex kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { start_test_log(); }
    std::filesystem::path file() const { return dir_ / kSettingsFileName; }
    // Reads the folder afresh at each call and passes no endpoint, as these tests send nothing.
    std::shared_ptr<TelemetryState> load() const { return load_telemetry_state(dir_.path(), std::nullopt); }
    TempDir dir_;
};

TEST_F(SettingsTest, AMissingFileIsANewInstallWithAnalyticsOn) {
    auto state = load();
    TelemetrySettings settings = state->settings();
    EXPECT_TRUE(std::regex_match(settings.install_id, kUuidV4)) << settings.install_id;
    EXPECT_TRUE(std::regex_match(settings.installed_at, kRfc3339Utc)) << settings.installed_at;
    EXPECT_TRUE(settings.enabled);
    // The new install is written during the load, so the next start finds the same id.
    EXPECT_EQ(read_file(file()), settings_json(settings));
    EXPECT_NE(logged_text().find(fmt::format("telemetry: install {} (on)", settings.install_id)), std::string::npos);
}

// A learner who switched analytics off must not find them on again because the file broke.
TEST_F(SettingsTest, ADamagedFileIsKeptAsideAndAnalyticsStayOff) {
    // The last two are the subtle ones: a reader that stopped after the first object, or let the
    // later of two equal keys win, would accept them. Both count as damaged.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", R"({"install_id": "0b7f4c52-51a8-4c43-9a3e-2f5d2c6a9e11", "installed_at": "2026-)"},
        {"not json", "enabled = false"},
        {"lacks installed_at", R"({"install_id": "old", "enabled": false})"},
        {"enabled is text", R"({"install_id": "old", "installed_at": "2026-01-01T00:00:00+00:00", "enabled": "no"})"},
        {"text after the object",
         R"({"install_id": "old", "installed_at": "2026-01-01T00:00:00+00:00", "enabled": false} x)"},
        {"duplicate key",
         R"({"install_id": "old", "installed_at": "2026-01-01T00:00:00+00:00", "enabled": false, "enabled": false})"},
    };
    // The cases share this one name, so each pass also shows that a newly damaged file replaces
    // the copy kept by the pass before.
    const auto aside = dir_ / (std::string(kSettingsFileName) + ".bad");
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write_file(file(), content);

        TelemetrySettings settings = load()->settings();
        EXPECT_TRUE(std::regex_match(settings.install_id, kUuidV4)) << settings.install_id;
        EXPECT_FALSE(settings.enabled);
        EXPECT_EQ(read_file(file()), settings_json(settings));
        EXPECT_EQ(read_file(aside), content);
        const std::string log = logged_text();
        // Broken JSON and a well-formed object with a wrong or absent field get the same message.
        EXPECT_NE(log.find("telemetry settings " + file().string() + " are damaged (not a settings object), kept as " +
                           aside.string() + "; analytics off"),
                  std::string::npos);
        EXPECT_NE(log.find(fmt::format("telemetry: install {} (off)", settings.install_id)), std::string::npos);
    }

    // One that cannot be read at all: a folder in its place.
    std::filesystem::remove(file());
    // The copy left by the last case has to go, since a folder cannot be renamed over an existing
    // file.
    std::filesystem::remove(aside);
    std::filesystem::create_directory(file());
    EXPECT_FALSE(load()->enabled());
    EXPECT_TRUE(std::filesystem::is_directory(aside));
    // The folder was moved aside and a proper file written in its place, with analytics off.
    EXPECT_EQ(parse_settings(read_file(file()))->enabled, false);
}

TEST_F(SettingsTest, EachRecreationMakesAnotherInstallId) {
    const std::string first = load()->settings().install_id;
    // A lone brace takes the damaged-file path and the removal below the missing-file path;
    // neither brings the first id back.
    write_file(file(), "{");
    EXPECT_NE(load()->settings().install_id, first);
    std::filesystem::remove(file());
    EXPECT_NE(load()->settings().install_id, first);
}

TEST_F(SettingsTest, ValidFileInAnyKeyOrderIsKeptUnchanged) {
    // Besides the key order, this has an unknown key and a time with one fraction digit and `Z`.
    // The time is kept as the text it is, not rewritten in the generated form.
    const std::string text =
        "{\"enabled\":false,\"extra\":[1,2],\"installed_at\":\"2025-03-04T05:06:07.5Z\",\"install_id\":\"keep-me\"}";
    write_file(file(), text);

    auto state = load();

    EXPECT_EQ(state->settings(), (TelemetrySettings{"keep-me", "2025-03-04T05:06:07.5Z", false}));
    // Loading a valid file does not save it again, so the unknown key survives.
    EXPECT_EQ(read_file(file()), text);
    EXPECT_NE(logged_text().find("telemetry: install keep-me (off)"), std::string::npos);
}

TEST_F(SettingsTest, FileIsPrettyPrintedInFieldOrderWithoutTrailingLineBreak) {
    TelemetrySettings settings{"0b7f4c52-51a8-4c43-9a3e-2f5d2c6a9e11", "2026-01-01T00:00:00.250+00:00", true};
    save_telemetry_settings(settings, file());
    // Spelled out here because other tests take `settings_json` itself as the expected text and
    // would not notice a change of layout.
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"install_id\": \"0b7f4c52-51a8-4c43-9a3e-2f5d2c6a9e11\",\n"
              "  \"installed_at\": \"2026-01-01T00:00:00.250+00:00\",\n"
              "  \"enabled\": true\n"
              "}");
    // An exact comparison: one extra permission bit for group or others fails it.
    EXPECT_EQ(std::filesystem::status(file()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsTest, SwitchingOffIsSavedAndSurvivesRestart) {
    auto first = load();
    const TelemetrySettings before = first->settings();

    first->set_enabled(false);
    EXPECT_FALSE(first->enabled());

    // `first` is still alive, so the value must have reached the file in `set_enabled` and not
    // when the state is destroyed.
    auto restarted = load();
    EXPECT_EQ(restarted->settings(), (TelemetrySettings{before.install_id, before.installed_at, false}));
    EXPECT_EQ(read_file(file()), settings_json(restarted->settings()));
}

TEST_F(SettingsTest, UnwritableFolderKeepsSettingsInMemory) {
    // A plain file at the folder's path makes creating anything beneath it fail even for root,
    // whom permission bits would not stop.
    write_file(dir_ / "blocked", "a file where the data folder should be");
    auto state = load_telemetry_state(dir_ / "blocked", std::nullopt);

    // A new install starts switched on although nothing could be stored, and the switch below
    // still works for this run.
    EXPECT_TRUE(state->enabled());
    state->set_enabled(false);
    EXPECT_FALSE(state->enabled());
    const std::string log = logged_text();
    EXPECT_NE(log.find("telemetry dir "), std::string::npos);
    EXPECT_NE(log.find("telemetry settings: "), std::string::npos);
}

TEST_F(SettingsTest, QueueIsTakenWholeOldestFirst) {
    auto state = load();
    // `enqueue` returns how many events were waiting before this one: 0, then 1, then 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state->enqueue(i), static_cast<std::size_t>(i));
    EXPECT_EQ(state->take_queue(), (std::vector<nlohmann::json>{0, 1, 2}));
    EXPECT_TRUE(state->take_queue().empty());
}

}  // namespace
}  // namespace vorneth::telemetry
