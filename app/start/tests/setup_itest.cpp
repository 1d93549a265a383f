#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/api/local_api.h"
#include "app/input/mic.h"
#include "app/input/midi.h"
#include "app/library/invalidate.h"
#include "app/start/run.h"
#include "app/start/setup.h"
#include "app/state.h"
#include "app/telemetry/settings.h"
#include "app/tests/support/fake_window.h"
#include "base/tests/support/scoped_environment.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

// What the application had handed to the shell when something happened.
struct Managed {
    bool app_state = false;
    bool midi = false;
    bool mic = false;
    bool api = false;
    bool operator==(const Managed&) const = default;
};

template <typename T>
bool has(const platform::AppHandle& app) {
    try {
        app.state<T>();
        return true;
    } catch (const Error&) {
        return false;
    }
}

Managed managed(const platform::AppHandle& app) {
    return {has<AppState>(app), has<midi::MidiHub>(app), has<mic::MicHub>(app), has<api::ApiState>(app)};
}

// A shell with fake windows that notes, at the window's creation and at every event, what was in
// place.
class SetupApp : public platform::HeadlessAppHandle {
public:
    SetupApp() {
        listen([this](std::string_view event, const std::string& payload) {
            events.push_back({std::string(event), payload, managed(*this)});
        });
    }
    ~SetupApp() override { release_states(); }

    std::shared_ptr<platform::Window> create_window(const platform::WindowSettings& settings) override {
        window_label = settings.label;
        analytics_at_window = telemetry::telemetry_state() != nullptr;
        managed_at_window = managed(*this);
        window = std::make_shared<testing::FakeWindow>(settings.label);
        return window;
    }
    std::vector<std::shared_ptr<platform::Window>> windows() const override { return {window}; }

    struct Event {
        std::string name;
        std::string payload;
        Managed managed;
    };
    std::vector<Event> events;
    std::string window_label;
    bool analytics_at_window = false;
    Managed managed_at_window{true, true, true, true};
    std::shared_ptr<testing::FakeWindow> window;
};

// The whole start on a clean machine, with the built resources and folders of the test's own.
TEST(AppSetup, WiresEverythingInOrderAndEndsByInvalidatingEveryDomain) {
    testing::TempDir home;
    testing::ScopedEnvironment environment;
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
        environment.set(name, home.path().c_str());
    environment.set("VORNETH_RESOURCES_DIR", testing::resources_dir().c_str());
    // The program's threads live until the process ends, as in the program itself.
    auto* app = new SetupApp;

    app_setup(*app);

    EXPECT_EQ(app->window_label, "main");
    EXPECT_TRUE(app->analytics_at_window)
        << "set up before the window, so that a library stopping the start is reported";
    EXPECT_EQ(app->managed_at_window, Managed{});
    const auto analytics = telemetry::telemetry_state();
    ASSERT_NE(analytics, nullptr);
    EXPECT_EQ(managed(*app), (Managed{true, true, true, true}));

    ASSERT_FALSE(app->events.empty());
    const auto& last = app->events.back();
    EXPECT_EQ(last.name, "db:invalidated");
    EXPECT_EQ(last.payload, invalidation_payload(kAllDomains));
    EXPECT_EQ(last.managed, (Managed{true, true, true, true})) << "the page is told once everything is in place";

    std::vector<nlohmann::json> opened;
    for (auto& event : analytics->take_queue())
        if (event["event"] == "app_opened") opened.push_back(event["properties"]);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["first_launch"], true);
    EXPECT_EQ(opened[0]["songs"], 3) << "the demo pieces, seeded before the report";
    EXPECT_EQ(opened[0]["$set"], (nlohmann::json{{"version", kAppVersion}, {"os", "linux"}}));
    EXPECT_EQ(testing::read_file(home / "app.vorneth.desktop" / "last_seen_version"), kAppVersion);
}

}  // namespace
}  // namespace vorneth

// The program's threads (the background model load among them) outlive the test, so the process
// ends as the program's does, without running static destructors they could still reach.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(code);
}
