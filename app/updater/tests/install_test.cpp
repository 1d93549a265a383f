/*
 * Tests how a staged release is recognised, unpacked and started, without running an installer.
 * The first tests cover plain functions: the kind told from the leading bytes, the command line
 * and the debug text. The fixture then puts bytes straight into the staged slot and replaces the
 * launcher and the process end by hooks, so a test can look at the file and arguments that would
 * have been started. The last test runs the same checks without installing.
 */
#include "app/updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/updater/check.h"
#include "app/updater/tests/release_fixture.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::TempDir;

TEST(InstallerKind, ByFirstBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        InstallerKind kind;
    };
    // The whole mark is needed: "PK\x03" and the first four bytes of the msi mark are unknown.
    // "PK00" before a zip mark still counts as zip. The ELF text is split after \x7F because a
    // following "E" would be read as part of the hex escape.
    for (const Case& c : std::vector<Case>{
             {"PK\x03\x04rest"s, InstallerKind::zip},
             {"PK\x05\x06"s, InstallerKind::zip},
             {"PK\x07\x08"s, InstallerKind::zip},
             {"PK00PK\x03\x04"s, InstallerKind::zip},
             {"PK\x03"s, InstallerKind::unknown},
             {"MZ"s, InstallerKind::nsis},
             {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, InstallerKind::msi},
             {"\xD0\xCF\x11\xE0"s, InstallerKind::unknown},
             {"\x7F"
              "ELF\x02"s,
              InstallerKind::runnable},
             {"#!/bin/sh\n"s, InstallerKind::runnable},
             {"M"s, InstallerKind::unknown},
             {""s, InstallerKind::unknown},
             {"hello"s, InstallerKind::unknown},
         }) {
        EXPECT_EQ(installer_kind(c.bytes), c.kind) << c.bytes;
    }
}

TEST(InstallerArguments, NsisCommandLines) {
    struct Case {
        InstallMode mode;
        std::vector<std::string> program_args;
        std::vector<std::string> args;
    };
    // Passive and quiet differ in /P and /S and both add /R; the basic mode has none of the three.
    // The program's own arguments follow /ARGS, so they must come after the installer's.
    for (const Case& c : std::vector<Case>{
             {InstallMode::passive, {}, {"/P", "/UPDATE", "/R", "/ARGS"}},
             {InstallMode::quiet, {}, {"/S", "/UPDATE", "/R", "/ARGS"}},
             {InstallMode::basic_ui, {}, {"/UPDATE", "/ARGS"}},
             {InstallMode::passive,
              {"--song", "My Song.mid"},
              {"/P", "/UPDATE", "/R", "/ARGS", "--song", "My Song.mid"}},
         }) {
        EXPECT_EQ(nsis_arguments(c.mode, c.program_args, {}), c.args);
    }
    // Joins with single spaces and adds no quotes: "a b" comes out as two words. The extra
    // arguments go last, behind the program's own.
    EXPECT_EQ(parameter_text(nsis_arguments(InstallMode::passive, {"a b"}, {"/D=x"})), "/P /UPDATE /R /ARGS a b /D=x");
}

TEST(InstallOutcome, DebugForms) {
    EXPECT_EQ(debug_text({}), "NoUpdate");
    EXPECT_EQ(debug_text({InstallOutcome::Kind::installed, "1.2.0", ""}), R"(Installed { version: "1.2.0" })");
    EXPECT_EQ(debug_text({InstallOutcome::Kind::failed, "1.2.0", R"(no "x")"}),
              R"(Failed { version: "1.2.0", error: "no \"x\"" })");
}

// ---- installing ----

struct ProcessEnded {};

struct Launched {
    std::filesystem::path file;
    std::vector<std::string> args;
};

// The hooks capture `this`, so they may only be used while the fixture lives. Everything an
// install writes goes under temp, which lets tests check what is left behind.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        lock_staged_update().slot.reset();
        hooks.temp_dir = temp.path();
        hooks.program_args = {"--song", "My Song"};
        hooks.launch = [this](const std::filesystem::path& file, const std::vector<std::string>& args) {
            launched.push_back({file, args});
        };
        hooks.end_process = [](int code) {
            EXPECT_EQ(code, 0);
            // Leaves the install by exception where the real process would end, so no code after
            // the hook runs. A test that expects a launch has to expect this exception.
            throw ProcessEnded{};
        };
    }
    // Skips the download and its checks, so the install has to refuse bad bytes by itself.
    static void stage(std::string bytes, std::string version = "2.0.0") {
        lock_staged_update().slot = StagedUpdate{{}, std::move(version), std::move(bytes)};
    }
    std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
        return testing::make_zip(temp.path(), entries);
    }
    // Also checks that nothing was started. The launch list is never cleared, so this must be
    // called before any successful launch in the same test.
    InstallOutcome install_expecting_failure() {
        InstallOutcome outcome = install_staged_update(hooks);
        EXPECT_EQ(outcome.kind, InstallOutcome::Kind::failed);
        EXPECT_TRUE(launched.empty());
        return outcome;
    }

    TempDir temp;
    InstallHooks hooks;
    std::vector<Launched> launched;
};

TEST_F(Install, NothingStagedIsNoUpdate) {
    EXPECT_EQ(install_staged_update(hooks).kind, InstallOutcome::Kind::no_update);
    EXPECT_TRUE(launched.empty());
}

TEST_F(Install, ARunnableIsWrittenPrivatelyAndStartedWithTheInstallerArguments) {
    const std::string script = "#!/bin/sh\nexit 0\n";
    stage(script);
    EXPECT_THROW(install_staged_update(hooks), ProcessEnded);
    ASSERT_EQ(launched.size(), 1u);
    const auto& [file, args] = launched[0];
    EXPECT_EQ(args, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--song", "My Song"}));
    EXPECT_EQ(file.filename(), "vorneth-2.0.0-installer");
    // The file sits in a folder of its own directly under temp. The folder's name is compared only
    // up to its prefix, as the rest is not fixed.
    EXPECT_EQ(file.parent_path().parent_path(), temp.path());
    EXPECT_EQ(file.parent_path().filename().string().rfind("vorneth-2.0.0-updater-", 0), 0u);
    EXPECT_EQ(testing::read_file(file), script);
    struct stat folder_info {
    }, file_info{};
    ASSERT_EQ(stat(file.parent_path().c_str(), &folder_info), 0);
    ASSERT_EQ(stat(file.c_str(), &file_info), 0);
    // The mask drops the file type bits. 0700 gives the owner alone access, to the folder and to
    // the file, which must also be executable.
    EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
    EXPECT_EQ(file_info.st_mode & 07777, 0700u);
    EXPECT_FALSE(lock_staged_update().slot) << "the staged update is taken out";
    // The slot is emptied although the install was left by an exception, so the same release is
    // not started twice.
    EXPECT_EQ(install_staged_update(hooks).kind, InstallOutcome::Kind::no_update);
}

TEST_F(Install, WhenTheProcessGoesOnTheOutcomeIsInstalled) {
    // With a hook that returns, the install runs on to its end and reports the version.
    hooks.end_process = [](int) {};
    stage("#!/bin/sh\n");
    const auto outcome = install_staged_update(hooks);
    EXPECT_EQ(debug_text(outcome), R"(Installed { version: "2.0.0" })");
}

TEST_F(Install, AFailingLauncherIsAFailedOutcomeAndIsNotRetried) {
    hooks.launch = [](const std::filesystem::path&, const std::vector<std::string>&) {
        throw Error("spawn: Permission denied (os error 13)");
    };
    stage("#!/bin/sh\n");
    const auto outcome = install_staged_update(hooks);
    // The raw string needs the "x" delimiter, because the text itself holds a closing parenthesis
    // followed by a quote. The second install finds no update, since the release was taken out
    // before the launcher failed.
    EXPECT_EQ(debug_text(outcome), R"x(Failed { version: "2.0.0", error: "spawn: Permission denied (os error 13)" })x");
    EXPECT_EQ(install_staged_update(hooks).kind, InstallOutcome::Kind::no_update);
}

TEST_F(Install, WindowsAndUnknownKindsAreRefused) {
    // Covers nsis, msi and unknown bytes, with the empty release among the last. All end in the
    // same text.
    for (const std::string& bytes :
         {std::string("MZ\x90"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), std::string("X"), std::string()}) {
        stage(bytes);
        EXPECT_EQ(install_expecting_failure().error, "invalid updater binary format");
    }
}

TEST_F(Install, ArchivesGiveTheirFirstRunnableEntry) {
    // Neither entry will do: one is plain text, the other a Windows program in a subfolder.
    stage(zip({{"README.txt", "read me"}, {"notes/setup.exe", "MZ"}}));
    EXPECT_EQ(install_expecting_failure().error, "binary for the current target not found in the archive");

    stage(zip({{"a-installer", "#!/bin/sh\necho a\n"},
               {"b-installer",
                "\x7f"
                "ELF rest"},
               {"README.txt", "x"}}));
    EXPECT_THROW(install_staged_update(hooks), ProcessEnded);
    ASSERT_EQ(launched.size(), 1u);
    const auto& file = launched[0].file;
    // Whichever the file system lists first of the two.
    std::filesystem::path first;
    // Lists the unpacked folder again, as the order of a listing is not specified and either
    // installer may come first. The folder is still there after a launch, because the started file
    // lives in it.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename() != "README.txt") {
            first = entry.path();
            break;
        }
    }
    EXPECT_EQ(file, first);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(Install, ArchiveEntriesThatLeaveTheFolderAreRefused) {
    const auto outside = temp / "escaped";
    // One bad entry refuses the whole archive, even behind a good installer. The ways out are a
    // direct "..", one hidden behind a folder, an absolute path, and a link ("->" marks its
    // target) that a later entry writes through.
    for (const auto& entries : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"ok-installer", "#!/bin/sh\n"}, {"../escaped", "#!/bin/sh\n"}},
             {{"a/../../escaped", "#!/bin/sh\n"}},
             {{outside.string(), "#!/bin/sh\n"}},
             {{"link", "->" + outside.string()}, {"link/x", "#!/bin/sh\n"}},
         }) {
        stage(zip(entries));
        EXPECT_EQ(install_expecting_failure().error.rfind("refused archive entry", 0), 0u) << entries.back().first;
        EXPECT_FALSE(std::filesystem::exists(outside));
        // Nor is anything left of the extraction.
        EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << entries.back().first;
    }
    // The leading bytes say zip but no archive follows, so only the presence of an error is
    // checked and not its text.
    stage("PK\x03\x04 but no archive");
    EXPECT_FALSE(install_expecting_failure().error.empty());
}

// What would fail at exit is refused when the release is staged, with the install's own text.
TEST_F(Install, ReleaseFilesAreCheckedAsTheInstallWouldTakeThem) {
    const auto outside = temp / "escaped";
    struct Case {
        std::string name;
        std::string bytes;
        std::string failure;  // "?": any failure
    };
    // "(no failure)" is what the helper returns when nothing is thrown. "bin/setup" is a good
    // script but lies in a subfolder, so it is not found. The link is refused for its target
    // alone, with no entry written through it.
    const std::vector<Case> cases{
        {"script", "#!/bin/sh\n", "(no failure)"},
        {"archive", zip({{"README.txt", "x"}, {"setup", "#!/bin/sh\n"}}), "(no failure)"},
        {"windows", "MZ\x90", "invalid updater binary format"},
        {"nothing runnable", zip({{"README.txt", "x"}, {"bin/setup", "#!/bin/sh\n"}}),
         "binary for the current target not found in the archive"},
        {"parent", zip({{"setup", "#!/bin/sh\n"}, {"../escaped", "#!/bin/sh\n"}}),
         "refused archive entry `../escaped`"},
        {"absolute", zip({{outside.string(), "#!/bin/sh\n"}}), "refused archive entry `" + outside.string() + "`"},
        {"link", zip({{"setup", "#!/bin/sh\n"}, {"link", "->" + outside.string()}}), "refused archive entry `link`"},
        {"not an archive", "PK\x03\x04 but no archive", "?"},
    };
    for (const Case& c : cases) {
        const auto failure = testing::failure_of([&] { check_release_file(c.bytes); });
        if (c.failure == "?")
            EXPECT_NE(failure, "(no failure)") << c.name;
        else
            EXPECT_EQ(failure, c.failure) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace vorneth
