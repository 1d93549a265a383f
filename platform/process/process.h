#pragma once
// Child processes started from an argument list (never through a shell), with empty standard
// input and both output streams drained whole.
#include <filesystem>
#include <string>
#include <vector>

namespace vorneth::platform {

struct ProcessResult {
    int exit_code = 0;        // the code passed to exit, or 128 + signal number
    bool signalled = false;   // ended by a signal
    std::string stdout_text;  // bytes as written by the child
    std::string stderr_text;
};

// Runs `program` with `args` and waits for it. Throws Error("spawn <program>") caused by the
// system error when it cannot be started.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `program` detached from this process (own session, no streams); does not wait.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// This process's own command-line arguments, without the program path.
std::vector<std::string> program_arguments();

// Replaces this process with a fresh start of the same executable and arguments.
[[noreturn]] void restart_self();

}  // namespace vorneth::platform
