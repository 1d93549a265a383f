/*
 * Exercises the RtMidi backend on the real ALSA layer. Which test runs depends on the sequencer's
 * device node: without it the backend must stay silent and wait for the node, with it a second
 * client's port must be announced and listed. The other test skips itself.
 */
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/tests/support/temp_dir.h"
#include "platform/midi/midi.h"

namespace vorneth::platform::midi {
namespace {

// The real layer on a machine without a MIDI sequencer (CI has none): no ports, no error, and
// nothing on stderr, scan after scan; the sequencer's arrival is watched for, not polled.
TEST(RtMidiBackend, WithoutASequencerReportsNoPortsQuietly) {
    if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has a MIDI sequencer";
    testing::TempDir dir;
    const auto captured = dir.path() / "stderr";
    // Redirected at the descriptor, so output the C libraries write straight to stderr is caught
    // too.
    const int saved = dup(STDERR_FILENO);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);

    auto backend = rtmidi_backend();
    const auto first = backend->port_names();
    const auto second = backend->port_names();
    bool refused = false;
    try {
        backend->open("Piano", [](double, std::span<const std::uint8_t>) {});
    } catch (const std::exception& error) {
        refused = std::string(error.what()) == "invalid port";
    }

    // With no scanner made, this starts a wait for the device node, which is absent here, so the
    // answer is true.
    const bool watching = backend->watch_ports([] {});
    // Dropped while stderr is still redirected, so that whatever its teardown prints is captured
    // as well.
    backend.reset();

    // Put back before the checks, so nothing they print can land in the captured file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(refused);
    EXPECT_TRUE(watching);
    EXPECT_EQ(testing::read_file(captured), "");
}

// A port another client of the sequencer creates and removes is announced and listed.
TEST(RtMidiBackend, AnnouncesPortsOfOtherClients) {
    if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has no MIDI sequencer";
    // Declared before the backend because its callback refers to them from another thread; the
    // backend is destroyed first.
    std::mutex mutex;
    std::condition_variable announced;
    int announcements = 0;
    auto wait_for_announcement = [&](int count) {
        std::unique_lock lock(mutex);
        return announced.wait_for(lock, std::chrono::seconds(10), [&] { return announcements >= count; });
    };
    auto listed = [](MidiBackend& backend, const std::string& part) {
        for (const auto& name : backend.port_names())
            if (name && name->find(part) != std::string::npos) return true;
        return false;
    };

    auto backend = rtmidi_backend();
    // Listing creates the scanner that watch_ports() needs. Without this call it would look for
    // the device node, find it there already and answer false.
    backend->port_names();
    ASSERT_TRUE(backend->watch_ports([&] {
        {
            std::lock_guard lock(mutex);
            ++announcements;
        }
        announced.notify_all();
    }));

    snd_seq_t* keyboard = nullptr;
    ASSERT_GE(snd_seq_open(&keyboard, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
    snd_seq_set_client_name(keyboard, "announce test keys");
    // Read and subscribe-read make the port a source others can connect to, which is what the
    // backend lists as an input.
    const int port = snd_seq_create_simple_port(keyboard, "Keys", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(port, 0);
    // The announcement may stem from the client's start rather than the port; the port exists by
    // now, so the listing below finds it either way.
    EXPECT_TRUE(wait_for_announcement(1));
    EXPECT_TRUE(listed(*backend, "announce test keys"));

    int seen;
    {
        std::lock_guard lock(mutex);
        // One change can bring several announcements, so the removal is counted from the present
        // number: after 2, it waits for a third.
        seen = announcements;
    }
    snd_seq_delete_simple_port(keyboard, port);
    EXPECT_TRUE(wait_for_announcement(seen + 1));
    EXPECT_FALSE(listed(*backend, "announce test keys"));
    snd_seq_close(keyboard);
}

}  // namespace
}  // namespace vorneth::platform::midi
