// A full disk, made real: a small tmpfs mounted in a mount namespace of this test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/database/schema.h"
#include "app/import/file_job.h"
#include "app/import/finish.h"
#include "app/import/start.h"
#include "app/library/songs.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: first a mount namespace of its own, then all mounts marked private so
        // that nothing spreads back to the host, then the 1 MiB tmpfs. The first call to fail ends
        // the chain and skips the test.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
            GTEST_SKIP() << "no mount namespace here";
        }
    }
    // MNT_DETACH unmounts even while files are open. After a skipped SetUp this call just fails,
    // and its result is ignored.
    void TearDown() override { umount2(disk.path().c_str(), MNT_DETACH); }

    // Writes until the disk refuses; the filler is removed to make room again.
    fs::path fill() {
        const fs::path filler = disk / "filler";
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        // Flushing each block hands it to the kernel at once, so the refusal ends the loop instead
        // of waiting in the stream's buffer.
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
        return filler;
    }

    TempDir outside;
    TempDir disk;
};

TEST_F(FullDisk, ACopyThatDoesNotFitSaysSoAndLeavesNothing) {
    const fs::path source = outside / "recording.wav";
    // 2 << 20 is 2 MiB, twice the size of the disk; the source lies outside it.
    testing::write_file(source, std::string(2 << 20, 'a'));
    const fs::path destination = disk / "copy.wav";
    EXPECT_EQ(testing::failure_of([&] { copy_into_media(source, destination); }),
              "could not copy the file into the library: No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(destination));

    EXPECT_EQ(testing::failure_of([&] { copy_into_media(outside / "missing.wav", disk / "other.wav"); }),
              "could not read the file: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(disk / "other.wav"));
}

// The library's copy is the program's own, private whatever the umask.
TEST(CopyIntoMedia, TheCopyIsPrivate) {
    TempDir dir;
    testing::write_file(dir / "recording.wav", "RIFF");
    // With a umask of 0 nothing is masked off, so owner-only permissions can come only from the
    // copy itself. The mask is process-wide and goes back right after the copy.
    const mode_t old_mask = ::umask(0);
    copy_into_media(dir / "recording.wav", dir / "copy.wav");
    ::umask(old_mask);
    EXPECT_EQ(testing::read_file(dir / "copy.wav"), "RIFF");
    EXPECT_EQ(fs::status(dir / "copy.wav").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FullDisk, AFailureTheDatabaseRefusesIsRecordedOnceThereIsRoom) {
    auto db = open_library_database(disk / "library.sqlite");
    const Song song = new_song_record("song", "file", "/music/song.wav");
    {
        auto connection = db->lock();
        insert_song_row(*connection, song);
    }
    // A change big enough that the refusal cannot hide in pages SQLite already holds.
    const std::string failure(256 * 1024, 'e');
    const fs::path filler = fill();
    // Proves that the full disk really refuses this write; otherwise the next step would test
    // nothing.
    EXPECT_NE(testing::failure_of([&] { mark_song_failed(*db, song.id, failure); }), "(no failure)");

    // record_failure returns without throwing though the write cannot succeed yet. The status
    // turns to failed later, with no second call, once the filler is gone; the 20 s limit turns a
    // lost failure into a failed check instead of an endless loop.
    record_failure(db, song.id, failure, 20ms);
    EXPECT_EQ(get_song_row(*db, song.id)->status, SongStatus::importing);
    fs::remove(filler);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (get_song_row(*db, song.id)->status != SongStatus::failed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(get_song_row(*db, song.id)->status, SongStatus::failed);
}

}  // namespace
}  // namespace vorneth
