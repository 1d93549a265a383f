/*
 * Runs FileWatch against real temporary folders and counts its callbacks. The callback comes on
 * the watch's thread, so the counter is locked and tests wait on it with a time limit instead of
 * sleeping.
 */
#include "platform/midi/descriptor_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/tests/support/temp_dir.h"

namespace vorneth::platform::midi {
namespace {

class Appearances {
public:
    // The function keeps a pointer to this object, so the tests declare it before the watch, which
    // is then destroyed first.
    std::function<void()> callback() {
        return [this] {
            {
                std::lock_guard lock(mutex_);
                ++count_;
            }
            changed_.notify_all();
        };
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// As the sequencer's node does when its kernel module is loaded: the folder, then the node.
TEST(FileWatch, SeesANodeAppearInAFolderMadeAfterTheStart) {
    testing::TempDir dir;
    const auto folder = dir.path() / "snd";
    Appearances seen;
    auto watch = FileWatch::start(folder, "seq", seen.callback());
    ASSERT_NE(watch, nullptr);

    std::filesystem::create_directory(folder);
    // Another file in the folder may wake the watch but must not end it.
    std::ofstream(folder / "timer").put('x');
    std::ofstream(folder / "seq").put('x');
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.count(), 1);
    // Holds without a further wait, since running() turns false before the callback is called.
    EXPECT_FALSE(watch->running());
}

TEST(FileWatch, ANodeAlreadyThereNeedsNoWatch) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "seq").put('x');
    Appearances seen;
    EXPECT_EQ(FileWatch::start(dir.path(), "seq", seen.callback()), nullptr);
    EXPECT_EQ(seen.count(), 0);
}

TEST(FileWatch, StoppingAWatchCallsNothing) {
    testing::TempDir dir;
    Appearances seen;
    auto watch = FileWatch::start(dir.path() / "snd", "seq", seen.callback());
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->running());
    // Joins the watch's thread, so the count read next is final.
    watch.reset();
    EXPECT_EQ(seen.count(), 0);
}

}  // namespace
}  // namespace vorneth::platform::midi
