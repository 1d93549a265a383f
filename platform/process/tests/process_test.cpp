/*
 * Runs run_process against real system programs, among them small /bin/sh scripts, to pin down the
 * captured output, exit codes, signal reports and the error for a program that cannot be started.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorneth::platform {
namespace {

TEST(RunProcess, CapturesBothStreamsAndExitCode) {
    auto r = run_process("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(r.stdout_text, "out");
    EXPECT_EQ(r.stderr_text, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.signalled);
}

TEST(RunProcess, ArgumentsAreNotInterpretedByAShell) {
    // A shell would run id, end the command at the semicolon and open a pipe; echo must receive
    // all four as plain text.
    auto r = run_process("/bin/echo", {"$(id)", "a b", ";", "|"});
    EXPECT_EQ(r.stdout_text, "$(id) a b ; |\n");
}

// cat without arguments copies standard input, so it ends at once and adds no bytes only because
// that input is empty.
TEST(RunProcess, StdinIsEmptyAndLargeOutputsDoNotDeadlock) {
    // 1 MiB on each stream: both pipes must be drained together.
    auto r = run_process("/bin/sh", {"-c", "cat; head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"});
    EXPECT_EQ(r.stdout_text.size(), 1048576u);
    EXPECT_EQ(r.stderr_text.size(), 1048576u);
}

TEST(RunProcess, SignalIsReported) {
    // $$ is the shell's own process id, so the shell kills itself and the code is 128 + 9 = 137.
    auto r = run_process("/bin/sh", {"-c", "kill -9 $$"});
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.exit_code, 137);
}

TEST(RunProcess, MissingProgramFailsWithSpawnError) {
    try {
        run_process("/nonexistent/tool", {});
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(error_text(e), "spawn /nonexistent/tool: No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace vorneth::platform
