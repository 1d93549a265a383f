/*
 * Checks where the program keeps its data, logs, window state and resources, and how private
 * folders are created. The environment cases set variables through ScopedEnvironment and compare
 * the returned paths; the others build small trees in a TempDir and look at what is found, created
 * or refused. Two failures are checked down to the wording of the message, so changing those texts
 * breaks the tests.
 */
#include "platform/folders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/tests/support/scoped_environment.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::write_file;

TEST(Folders, FollowTheXdgVariablesAndTheirDefaults) {
    struct Case {
        const char* xdg;   // the folder's variable; nullptr: unset
        const char* home;  // nullptr: unset
        std::optional<fs::path> data, log, window_state;
    };
    // An empty or relative XDG value counts as unset, so those rows expect the same folders as
    // nullptr. An absolute XDG value suffices without HOME; with neither, or with an empty HOME,
    // the result is nullopt.
    const Case cases[] = {
        {"/x", "/home/u", "/x/app.vorneth.desktop", "/x/app.vorneth.desktop/logs", "/x/app.vorneth.desktop"},
        {nullptr, "/home/u", "/home/u/.local/share/app.vorneth.desktop",
         "/home/u/.local/state/app.vorneth.desktop/logs", "/home/u/.config/app.vorneth.desktop"},
        {"", "/home/u", "/home/u/.local/share/app.vorneth.desktop", "/home/u/.local/state/app.vorneth.desktop/logs",
         "/home/u/.config/app.vorneth.desktop"},
        {"relative/path", "/home/u", "/home/u/.local/share/app.vorneth.desktop",
         "/home/u/.local/state/app.vorneth.desktop/logs", "/home/u/.config/app.vorneth.desktop"},
        {"/x", nullptr, "/x/app.vorneth.desktop", "/x/app.vorneth.desktop/logs", "/x/app.vorneth.desktop"},
        {nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
        {nullptr, "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("xdg={} home={}", c.xdg ? c.xdg : "(unset)", c.home ? c.home : "(unset)"));
        ScopedEnvironment env;
        // One value goes into all three variables, so each row covers data, log and window state
        // at once.
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(name, c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(data_folder(), c.data);
        EXPECT_EQ(log_folder(), c.log);
        EXPECT_EQ(window_state_folder(), c.window_state);
    }
}

// Returns the permission bits without the file type. When stat fails, the expectation records it
// and the zeroed struct yields 0, so the caller's comparison still runs.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(Folders, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
    TempDir dir;
    fs::create_directory(dir / "existing");
    // Set explicitly because the mode create_directory gives depends on the umask.
    fs::permissions(dir / "existing", fs::perms(0755));
    auto folder = dir / "existing" / "state" / "app.vorneth.desktop" / "logs";
    create_private_folder(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(mode_of(dir / "existing"), 0755u);
    // Walks up through logs, app.vorneth.desktop and state, the three folders the call had to
    // create.
    for (auto at = folder; at != dir / "existing"; at = at.parent_path()) EXPECT_EQ(mode_of(at), 0700u) << at;
    create_private_folder(folder);  // a second time finds everything in place

    write_file(dir / "file", "x");
    try {
        create_private_folder(dir / "file" / "below");
        ADD_FAILURE() << "created a folder below a file";
    } catch (const Error& e) {
        EXPECT_EQ(error_text(e),
                  "create folder " + (dir / "file" / "below").string() + ": Not a directory (os error 20)");
    }
    // A plain file at the path itself is an error too, unlike an existing folder.
    EXPECT_THROW(create_private_folder(dir / "file"), Error);
}

TEST(Folders, ResourcesBesideTheExecutableThenInstalledThenNone) {
    TempDir dir;
    auto executable = dir / "bin" / "vorneth";
    fs::create_directories(dir / "bin");
    try {
        resource_folder_for(executable);
        ADD_FAILURE() << "found a resource folder in an empty tree";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "no resource folder: neither " + (dir / "bin" / "resources").string() +
                                             " nor " + (dir / "share" / "vorneth" / "resources").string() + " exists");
    }
    // The installed folder is created first and found alone; once bin/resources exists as well,
    // that one wins.
    fs::create_directories(dir / "share" / "vorneth" / "resources");
    EXPECT_EQ(resource_folder_for(executable), dir / "share" / "vorneth" / "resources");
    fs::create_directories(dir / "bin" / "resources");
    EXPECT_EQ(resource_folder_for(executable), dir / "bin" / "resources");
}

TEST(Folders, ResourceOverrideAndExecutable) {
    EXPECT_EQ(executable_path().filename(), "platform_folders_test");
    ScopedEnvironment env;
    env.set("VORNETH_RESOURCES_DIR", "/opt/somewhere/resources");
    EXPECT_EQ(resource_folder(), "/opt/somewhere/resources");
}

}  // namespace
}  // namespace vorneth::platform
