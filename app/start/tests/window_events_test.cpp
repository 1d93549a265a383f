/*
 * Fires window events at a fake window and compares the "window:maximized" payloads that the
 * headless app recorded. The handler remembers the last state, so the tests vary the starting
 * state, the kind of event and failures of the query or the emit.
 */
#include "app/start/window_events.h"

#include <gtest/gtest.h>

#include "app/tests/support/fake_window.h"

namespace vorneth {
namespace {

using platform::WindowEvent;
using testing::FakeWindow;

std::vector<std::string> maximized_events(const platform::HeadlessAppHandle& app) {
    std::vector<std::string> payloads;
    for (const auto& e : app.emitted()) {
        if (e.event == "window:maximized") payloads.push_back(e.payload_json);
    }
    return payloads;
}

TEST(WindowEvents, OneEventPerChangeOfTheMaximizedState) {
    platform::HeadlessAppHandle app;
    FakeWindow window;
    register_window_event_handler(app, window, query_maximized(window));

    window.fire(WindowEvent::resized);
    window.fire(WindowEvent::resized);
    EXPECT_TRUE(maximized_events(app).empty()) << "resizing a window that is not maximized sends nothing";

    window.maximized = true;
    window.fire(WindowEvent::resized);
    // The first resize turns the remembered false into true and sends "true"; this one finds true
    // already there and sends nothing.
    window.fire(WindowEvent::resized);
    window.maximized = false;
    window.fire(WindowEvent::resized);
    EXPECT_EQ(maximized_events(app), (std::vector<std::string>{"true", "false"}));
}

TEST(WindowEvents, OnlyResizesAreActedOn) {
    platform::HeadlessAppHandle app;
    FakeWindow window;
    register_window_event_handler(app, window, false);
    // The window now differs from the registered state, so acting on any event below would send
    // "true".
    window.maximized = true;
    for (auto event :
         {WindowEvent::moved, WindowEvent::close_requested, WindowEvent::focus_changed, WindowEvent::destroyed}) {
        window.fire(event);
    }
    EXPECT_TRUE(maximized_events(app).empty());
}

TEST(WindowEvents, AFailedQueryCountsAsNotMaximized) {
    platform::HeadlessAppHandle app;
    FakeWindow window;
    window.maximized = true;
    register_window_event_handler(app, window, query_maximized(window));
    // The remembered state is true and a failed query reads as false, so the first resize sends
    // "false" and the second finds no change.
    window.fail_query = true;
    window.fire(WindowEvent::resized);
    window.fire(WindowEvent::resized);
    EXPECT_EQ(maximized_events(app), (std::vector<std::string>{"false"}));

    FakeWindow never;
    never.fail_query = true;
    EXPECT_FALSE(query_maximized(never));
}

TEST(WindowEvents, AFailedEmitKeepsTheNewState) {
    platform::HeadlessAppHandle app;
    FakeWindow window;
    std::atomic<bool> last{false};
    app.fail_emits("no page");
    window.maximized = true;
    // Called directly, without registering, so that the remembered state can be read after the
    // emit has failed.
    emit_window_maximized(app, window, last, WindowEvent::resized);
    EXPECT_TRUE(last.load());
}

}  // namespace
}  // namespace vorneth
