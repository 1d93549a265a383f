/*
 * Tests running yt-dlp and replacing it when it fails, with small shell scripts standing in for
 * the tool and a loopback server for the release site. YtDlpUpdate ties these together: a test
 * installs a script at the managed path, may change what the server will answer, then checks the
 * output, the file on disk and the number of downloads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/import/ytdlp.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/tests/support/loopback_server.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::failure_of;

using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::TempDir;

// Echoes its arguments, so the output shows both that the new copy ran and what it was given.
const std::string kGoodTool = "#!/bin/sh\necho \"fresh $*\"\n";
const std::string kFailingTool = "#!/bin/sh\necho 'ERROR: [site] x: broken' >&2\nexit 1\n";

void install_tool(const std::filesystem::path& path, const std::string& script) {
    testing::write_file(path, script);
    chmod(path.c_str(), 0755);
}

struct FailureCase {
    std::string out, err;
    std::uint32_t code;
    std::string expected;
};

// The last "ERROR: " line of stderr wins and loses that prefix. Without one, the last line of
// stderr is used, then the last of stdout, then the exit code, where 0xC0000135 is shown in hex
// and 2 in decimal.
TEST(YtDlpFailureMessage, PicksTheRightLine) {
    const std::vector<FailureCase> cases = {
        {"", "ERROR: first\nERROR: [x] y: last one  \nmore\n", 1, "yt-dlp: [x] y: last one"},
        {"", "  ERROR: padded\n", 1, "yt-dlp: padded"},
        {"", "ERROR:no blank\nwarning line\n", 1, "yt-dlp: warning line"},
        {"out line\nlast out\n", "", 1, "yt-dlp: last out"},
        {"", "", 2, "yt-dlp failed (exit code: 2)"},
        {"", "", 0xC0000135u, "yt-dlp failed (exit code: 0xc0000135)"},
    };
    for (const auto& c : cases) EXPECT_EQ(yt_dlp_failure_message(c.out, c.err, c.code), c.expected) << c.err;
}

TEST(RunYtDlp, RunsTheManagedCopyWithItsFixedFirstArguments) {
    TempDir dir;
    // Each argument is printed with a bar after it, which shows their boundaries; "oops" goes to
    // stderr and must not reach the result.
    install_tool(dir / "yt-dlp", "#!/bin/sh\nprintf '%s|' \"$@\"\necho oops >&2\n");
    EXPECT_EQ(run_yt_dlp(dir / "yt-dlp", {"-J", "--", "http://x/"}), "--no-playlist|--no-warnings|-J|--|http://x/|");
}

class YtDlpUpdate : public ::testing::Test {
protected:
    LoopbackResponse serve(const LoopbackRequest& r) {
        if (r.target == "/rel/yt-dlp") return {release_status, release_body};
        if (r.target == "/rel/SHA2-256SUMS") return {200, sums};
        return {404, ""};
    }
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == "/rel/yt-dlp";
        return n;
    }

    TempDir dir;
    int release_status = 200;
    std::string release_body = kGoodTool;
    std::string sums = sha256_hex(kGoodTool) + "  yt-dlp\n" + std::string(64, '0') + "  yt-dlp.exe\n";
    // Declared after the strings its handler reads, so it is destroyed before them, and before
    // config, which needs its address.
    LoopbackServer server{[this](const LoopbackRequest& r) { return serve(r); }};
    YtDlpConfig config{dir / "yt-dlp", server.url("/rel/")};
};

TEST_F(YtDlpUpdate, FailingToolIsReplacedByTheVerifiedReleaseAndRunsAgain) {
    install_tool(config.managed_path, kFailingTool);
    EXPECT_EQ(run_yt_dlp_updating(config, {"-J"}), "fresh --no-playlist --no-warnings -J\n");
    EXPECT_EQ(testing::read_file(config.managed_path), kGoodTool);
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(YtDlpUpdate, ChecksumMismatchIsRefusedAndTheToolNotRunAgain) {
    install_tool(config.managed_path, kFailingTool);
    // The sums still describe kGoodTool, so the changed body cannot match.
    release_body = kGoodTool + "# tampered\n";
    EXPECT_EQ(failure_of([&] { run_yt_dlp_updating(config, {}); }),
              "yt-dlp failed (yt-dlp: [site] x: broken) and could not update: "
              "yt-dlp download does not match its published SHA-256");
    EXPECT_EQ(testing::read_file(config.managed_path), kFailingTool);
    // The refused download must not stay behind in the tool's folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "yt-dlp") << "left behind: " << entry.path();
}

TEST_F(YtDlpUpdate, MissingReleaseReportsTheHttpFailure) {
    install_tool(config.managed_path, kFailingTool);
    release_status = 404;
    EXPECT_EQ(failure_of([&] { run_yt_dlp_updating(config, {}); }),
              "yt-dlp failed (yt-dlp: [site] x: broken) and could not update: HTTP status 404");
}

TEST_F(YtDlpUpdate, TwoFailingRunsAtOnceUpdateOnce) {
    // The sleep lets both runs start the failing tool before either can replace it, so both need
    // the update and one download has to serve them.
    install_tool(config.managed_path, "#!/bin/sh\nsleep 0.3\nexit 3\n");
    std::string a, b;
    std::thread first([&] { a = run_yt_dlp_updating(config, {"a"}); });
    std::thread second([&] { b = run_yt_dlp_updating(config, {"b"}); });
    first.join();
    second.join();
    EXPECT_EQ(a, "fresh --no-playlist --no-warnings a\n");
    EXPECT_EQ(b, "fresh --no-playlist --no-warnings b\n");
    EXPECT_EQ(downloads(), 1u);
}

}  // namespace
}  // namespace vorneth
