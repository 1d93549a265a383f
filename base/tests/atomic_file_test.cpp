#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

int entries_in(const fs::path& folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

TEST(AtomicFile, WritesAndReplacesLeavingNoTemporaryFile) {
    TempDir dir;
    auto path = dir / "settings.json";
    write_file_atomically(path, "first");
    EXPECT_EQ(read_file(path), "first");
    write_file_atomically(path, std::string("second\0with nul", 15));
    EXPECT_EQ(read_file(path), std::string("second\0with nul", 15));
    write_file_atomically(path, "");
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(entries_in(dir.path()), 1);
}

// What the program keeps for itself is private whatever the umask; only a document the user
// exports is asked for as shared.
TEST(AtomicFile, ModesFollowTheAccess) {
    TempDir dir;
    mode_t old_mask = ::umask(0);
    write_file_atomically(dir / "kept", "x");
    write_file_atomically(dir / "token", "secret", FileAccess::private_);
    write_file_atomically(dir / "document", "x", FileAccess::shared);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir / "kept"), 0600u);
    EXPECT_EQ(mode_of(dir / "token"), 0600u);
    EXPECT_EQ(mode_of(dir / "document"), 0666u);
    // Rewriting a shared file privately tightens it: the new inode carries the new mode.
    write_file_atomically(dir / "document", "y");
    EXPECT_EQ(mode_of(dir / "document"), 0600u);
}

TEST(AtomicFile, FailuresNameThePathAndLeaveNothingBehind) {
    TempDir dir;
    try {
        write_file_atomically(dir / "missing" / "file", "x");
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const Error& e) {
        EXPECT_EQ(error_text(e),
                  "write " + (dir / "missing" / "file").string() + ": No such file or directory (os error 2)");
    }
    // The target is a non-empty folder: the rename fails after the temporary file was written.
    fs::create_directory(dir / "taken");
    write_file(dir / "taken" / "inside", "keep");
    EXPECT_THROW(write_file_atomically(dir / "taken", "x"), Error);
    EXPECT_EQ(read_file(dir / "taken" / "inside"), "keep");
    EXPECT_EQ(entries_in(dir.path()), 1);
}

}  // namespace
}  // namespace vorneth
