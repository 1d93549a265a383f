#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/tests/support/temp_dir.h"
#include "platform/midi/midi.h"

namespace vorneth::platform::midi {
namespace {

// The real layer on a machine without a MIDI sequencer (CI has none): no ports, no error, and
// nothing on stderr, scan after scan.
TEST(RtMidiBackend, WithoutASequencerReportsNoPortsQuietly) {
    if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has a MIDI sequencer";
    testing::TempDir dir;
    const auto captured = dir.path() / "stderr";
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

    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(refused);
    EXPECT_EQ(testing::read_file(captured), "");
}

}  // namespace
}  // namespace vorneth::platform::midi
