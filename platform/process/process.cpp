/*
 * Starts child processes with posix_spawn and replaces the current program with execv. run_process
 * gives the child one Pipe per output stream, lets drain collect both until end of file, and only
 * then reaps the child for its exit status. spawn_detached shares make_argv but connects the
 * streams to /dev/null and returns without waiting. restart_self builds its argument list from
 * program_arguments, which reads it back from /proc.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>

#include "base/error.h"
#include "platform/folders.h"

extern char** environ;

namespace vorneth::platform {

namespace {

// Owns both ends of a pipe. A closed end becomes -1, so the destructor cannot close a descriptor
// number that was closed early and has been reused since. O_CLOEXEC keeps the original ends out of
// the child; only the copies made by dup2 survive the exec.
class Pipe {
public:
    Pipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) throw_os_error("pipe", errno);
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// The returned pointers borrow from `program_text` and `args`, so both must stay alive and
// unmodified until the spawn call is done. The null pointer at the end is how exec finds the end
// of the list.
std::vector<char*> make_argv(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::string& program_text) {
    program_text = program.string();
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Reads both pipes until each reaches end of file, so neither child stream can fill up and block.
void drain(Pipe& out, Pipe& err, ProcessResult& result) {
    std::array<pollfd, 2> fds{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.stdout_text, &result.stderr_text};
    char buffer[65536];
    int open = 2;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw_os_error("poll", errno);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                // A read error ends the stream just as end of file does, while EINTR leaves it
                // open for the next round.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);

    std::string program_text;
    auto argv = make_argv(program, args, program_text);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw_os_error(fmt::format("spawn {}", program_text), rc);
    // As long as the parent holds a write end, the pipes never reach end of file and drain would
    // not return.
    out.close_write();
    err.close_write();

    ProcessResult result;
    // Draining comes before waitpid, because a child blocked on a full pipe would never exit.
    drain(out, err, result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_os_error(fmt::format("wait for {}", program_text), errno);
    }
    if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.exit_code = 128 + WTERMSIG(status);
    } else {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    std::string program_text;
    auto argv = make_argv(program, args, program_text);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw_os_error(fmt::format("spawn {}", program_text), rc);
}

std::vector<std::string> program_arguments() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The arguments are separated by NUL, so spaces and empty arguments survive: prog, NUL, "a b",
    // NUL, NUL gives "prog", "a b" and "".
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

void restart_self() {
    auto args = program_arguments();
    std::string program = executable_path().string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // execv returns only when it failed, so reaching this line is the error case.
    throw_os_error("restart", errno);
}

}  // namespace vorneth::platform
