#include "app/updater/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class VersionMarker : public ::testing::Test {
protected:
    void SetUp() override { lock_updater_state().status.updated_to.reset(); }
    std::optional<std::string> updated_to() { return lock_updater_state().status.updated_to; }
    TempDir dir;
};

TEST_F(VersionMarker, MissingMarkerIsAFirstLaunchAndIsCreated) {
    EXPECT_TRUE(record_running_version(dir.path(), "0.1.5"));
    EXPECT_EQ(updated_to(), std::nullopt);
    EXPECT_EQ(read_file(dir / "last_seen_version"), "0.1.5");
}

TEST_F(VersionMarker, SameVersionWithBlanksIsNoChange) {
    write_file(dir / "last_seen_version", "  0.1.5\n");
    EXPECT_FALSE(record_running_version(dir.path(), "0.1.5"));
    EXPECT_EQ(updated_to(), std::nullopt);
    EXPECT_EQ(read_file(dir / "last_seen_version"), "0.1.5");
}

TEST_F(VersionMarker, OtherOrEmptyVersionAnnouncesTheUpdate) {
    for (const std::string old : {"0.1.4", ""}) {
        lock_updater_state().status.updated_to.reset();
        write_file(dir / "last_seen_version", old);
        EXPECT_FALSE(record_running_version(dir.path(), "0.1.5")) << old;
        EXPECT_EQ(updated_to(), "0.1.5") << old;
    }
}

TEST_F(VersionMarker, UnwritableFolderIsAFirstLaunchEveryTime) {
    const auto missing = dir / "no-such-folder";
    EXPECT_TRUE(record_running_version(missing, "0.1.5"));
    EXPECT_TRUE(record_running_version(missing, "0.1.5"));
}

}  // namespace
}  // namespace vorneth
