/*
 * Checks MIDI input at two levels. The callback is given raw messages and judged by which keys the
 * player then holds. The fixture runs the real thread over a scripted MIDI layer, where a test
 * changes the port list and reads the result from the hub's answers, the layer's record of opened
 * ports and the announced events. Since an answer comes from the scan before it, the order and
 * number of requests decide which port list a test sees.
 */
#include "app/input/midi.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/tests/support/temp_dir.h"
#include "platform/midi/scripted.h"

namespace vorneth::midi {
namespace {

std::shared_ptr<Player> make_player() { return std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>()); }

std::vector<std::uint8_t> pressed(const Player& player) { return player.state().pressed; }

TEST(MidiInputCallback, MessageTable) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> pressed_after;  // key 60 is held before each message
    };
    // The upper half of the first byte is the kind of message and the lower half the channel,
    // counted from 0: 0x99 is a note on in channel 10. Each case starts with key 60 held, so both
    // a wrong press and a wrong release show.
    const std::vector<Case> cases = {
        {"note on presses", {0x90, 62, 100}, {60, 62}},
        {"note on, channel 10, presses", {0x99, 62, 1}, {60, 62}},
        {"note on with velocity 0 releases", {0x90, 60, 0}, {}},
        {"note off releases whatever the velocity", {0x80, 60, 127}, {}},
        {"note off on channel 16 releases", {0x8f, 60, 0}, {}},
        {"two bytes (program change) do nothing", {0xc0, 5}, {60}},
        {"a short note on does nothing", {0x90, 62}, {60}},
        {"control change does nothing", {0xb0, 64, 127}, {60}},
        {"system message does nothing", {0xf2, 1, 2}, {60}},
        {"a key of 128 or more is no key", {0x90, 200, 100}, {60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new player for each case, so no key stays held from the one before.
        auto player = make_player();
        midi_input_callback("Keys", *player, std::vector<std::uint8_t>{0x90, 60, 90});
        midi_input_callback("Keys", *player, c.bytes);
        EXPECT_EQ(pressed(*player), c.pressed_after);
    }
}

// The thread with a scripted MIDI layer. A request is answered from the last scan and starts the
// next one at once, so two requests in a row see a changed port list; unless a test gives one,
// the scan period never plays a part.
class MidiThread : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds scan_period = std::chrono::hours(1)) {
        auto [sender, receiver] = make_channel<MidiRequest>();
        // Held by pointer so that a test can drop the hub, and the request sender with it, while
        // the fixture lives on.
        hub = std::make_unique<MidiHub>(std::move(sender));
        thread = std::thread([this, scan_period, receiver = std::move(receiver)]() mutable {
            midi_thread_main(app, std::move(receiver), player, script.backend(), {scan_period});
        });
    }
    // The hub goes first: losing its sender is what ends the thread, and a join before that would
    // wait for ever. Running this twice does no harm, which matters to tests that join or tear
    // down by themselves.
    void TearDown() override {
        hub.reset();
        if (thread.joinable()) thread.join();
    }
    // Answers the state after the scan that follows the current port list.
    std::vector<std::string> after_scan() {
        // This answer may still show the old ports; asking starts the scan whose result the second
        // request returns.
        hub->list_connected();
        return hub->list_connected();
    }
    std::size_t midi_invalidations() const {
        std::size_t count = 0;
        for (const auto& e : app.emitted())
            if (e.payload_json == R"({"domains":["midi-inputs"]})") ++count;
        return count;
    }

    platform::HeadlessAppHandle app;
    platform::midi::ScriptedMidi script;
    std::shared_ptr<Player> player = make_player();
    std::unique_ptr<MidiHub> hub;
    std::thread thread;
};

TEST_F(MidiThread, OpensInPortOrderOncePerNameAndAnswersInByteOrder) {
    // Covers a repeated name and a port without one. The answer is sorted by bytes, so capitals
    // come before small letters and "b" before "b keys", while ports are opened in the order the
    // layer gives them.
    script.set_ports({"b keys", "B keys", std::nullopt, "b keys", "b", "A"});
    start();
    EXPECT_EQ(hub->list_connected(), (std::vector<std::string>{"A", "B keys", "b", "b keys"}));
    EXPECT_EQ(script.opened(), (std::vector<std::string>{"b keys", "B keys", "b", "A"}));
    // Four ports were opened in one scan, and the list is announced once.
    EXPECT_EQ(midi_invalidations(), 1u);

    ASSERT_TRUE(script.send("b keys", {0x90, 64, 80}));
    EXPECT_EQ(pressed(*player), std::vector<std::uint8_t>{64});
}

TEST_F(MidiThread, UnplugAndReplugBetweenScansRefreshTheList) {
    script.set_ports({"Piano"});
    start();
    EXPECT_EQ(hub->list_connected(), std::vector<std::string>{"Piano"});

    // A check that only compared the number of ports would miss this.
    script.set_ports({"Organ"});  // same count, another name
    EXPECT_EQ(after_scan(), std::vector<std::string>{"Organ"});
    EXPECT_EQ(midi_invalidations(), 2u);
    EXPECT_EQ(script.open_count(), 1u);

    script.set_ports({});
    EXPECT_EQ(after_scan(), std::vector<std::string>{});
    EXPECT_EQ(midi_invalidations(), 3u);
    EXPECT_FALSE(script.send("Organ", {0x90, 60, 1}));

    script.set_ports({"Organ"});
    EXPECT_EQ(after_scan(), std::vector<std::string>{"Organ"});
    // The record keeps every opening, so the second "Organ" shows that the port was opened anew
    // after it came back.
    EXPECT_EQ(script.opened(), (std::vector<std::string>{"Piano", "Organ", "Organ"}));
}

TEST_F(MidiThread, AFailingPortIsWarnedAtEveryScanAndNeverListed) {
    testing::TempDir logs;
    log::init(log::Config{*log::parse_filter("warn"), logs.path()});
    script.set_ports({"Busy", "Free"});
    script.fail_open("Busy", "port in use");
    start();
    EXPECT_EQ(hub->list_connected(), std::vector<std::string>{"Free"});
    EXPECT_EQ(hub->list_connected(), std::vector<std::string>{"Free"});
    hub->list_connected();  // the third scan has run once this is answered

    ASSERT_TRUE(log::flush(std::chrono::seconds(5)));
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) text += testing::read_file(entry.path());
    std::size_t warnings = 0;
    for (auto at = text.find("midi: could not open Busy: port in use"); at != std::string::npos;
         at = text.find("midi: could not open Busy: port in use", at + 1))
        ++warnings;
    // At least three and not exactly three: the last answer has started another scan, which may
    // have logged its own warning by now.
    EXPECT_GE(warnings, 3u) << text;
    // The failing port never changes the list, so only the first scan, which found "Free", is
    // announced.
    EXPECT_EQ(midi_invalidations(), 1u);
}

TEST_F(MidiThread, ABlockedThreadGivesAnEmptyAnswerWithinASecond) {
    script.set_ports({"Piano"});
    start();
    ASSERT_EQ(hub->list_connected(), std::vector<std::string>{"Piano"});
    script.block_scans();
    hub->list_connected();  // answered, then the next scan blocks
    const auto started = std::chrono::steady_clock::now();
    // No scan finishes, so the hub gives up waiting and answers with nothing instead of the last
    // known list. The lower bound shows that it did wait and did not fail at once.
    EXPECT_EQ(hub->list_connected(), std::vector<std::string>{});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // Must come before TearDown, whose join would otherwise wait on the blocked scan.
    script.release_scans();
}

TEST_F(MidiThread, DroppingTheHubEndsTheThreadAndClosesEveryConnection) {
    script.set_ports({"Piano", "Organ"});
    start();
    ASSERT_EQ(hub->list_connected().size(), 2u);
    hub.reset();
    // That the join returns is part of the test: nothing but the dropped hub tells the thread to
    // stop.
    thread.join();
    EXPECT_EQ(script.open_count(), 0u);
}

// The scan period is an hour: only the announcements can make these opens and closes.
TEST_F(MidiThread, AnnouncedPortChangesAreFollowedWithoutARequest) {
    script.announce_changes();
    script.set_ports({"Piano"});
    start();
    ASSERT_EQ(hub->list_connected(), std::vector<std::string>{"Piano"});

    script.set_ports({"Piano", "Organ"});
    // Waits on the layer and not on the hub, because a request would start a scan by itself and
    // hide a missed announcement.
    ASSERT_TRUE(script.wait_for_open_count(2));
    script.set_ports({"Organ"});
    ASSERT_TRUE(script.wait_for_open_count(1));
    EXPECT_EQ(hub->list_connected(), std::vector<std::string>{"Organ"});
    // One for each list: "Piano", then both, then "Organ" alone.
    EXPECT_EQ(midi_invalidations(), 3u);
}

TEST_F(MidiThread, WithoutAnnouncementsAPluggedPortIsFoundByTheNextPeriodicScan) {
    struct Case {
        const char* what;
        bool announcing_at_start;
    };
    // The second case starts with announcements and loses them, so the thread has to fall back on
    // its period while running.
    for (const Case c : {Case{"the layer announces nothing", false}, Case{"its announcements stop", true}}) {
        SCOPED_TRACE(c.what);
        if (c.announcing_at_start) script.announce_changes();
        start(std::chrono::milliseconds(20));
        ASSERT_EQ(hub->list_connected(), std::vector<std::string>{});
        script.stop_announcing();
        script.set_ports({"Piano"});
        EXPECT_TRUE(script.wait_for_open_count(1));
        script.set_ports({});
        EXPECT_TRUE(script.wait_for_open_count(0));
        // Ends this round's thread before the next start assigns a new one: assigning over a
        // joinable std::thread ends the process.
        TearDown();
    }
}

TEST(MidiHubWithoutThread, AnswersAnEmptyList) {
    auto [sender, receiver] = make_channel<MidiRequest>();
    MidiHub hub(std::move(sender));
    // With the receiving end closed nobody can answer, and the hub must return an empty list
    // instead of failing.
    receiver.close();
    EXPECT_EQ(hub.list_connected(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorneth::midi
