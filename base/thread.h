#pragma once
// Named threads whose escaped exceptions reach the fatal-error hook, and the fatal-error
// mechanism itself: `fatal` raises a FatalError that unwinds to the thread's wrapper.
#include <functional>
#include <memory>
#include <source_location>
#include <string>

namespace vorneth {

struct FatalInfo {
    std::string message;
    std::string location;  // "file:line:column", empty when unknown
    std::string thread;    // the thread's name, empty when unnamed
};

class FatalError : public std::exception {
public:
    FatalError(std::string message, std::source_location where);
    const char* what() const noexcept override { return info_.message.c_str(); }
    const FatalInfo& info() const { return info_; }

private:
    FatalInfo info_;
};

// Raises a fatal error; it ends the current thread (the process, with code 101, on the main thread).
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

// Replaces the process-wide hook called for every fatal error (and every exception escaping a
// thread body). The previous hook is discarded.
void set_fatal_hook(std::function<void(const FatalInfo&)> hook);
// Calls the hook for the exception being handled; used by thread wrappers and main.
void report_fatal(const std::exception_ptr& error);

// A joinable named thread. The destructor detaches (threads here are long-lived or joined).
class NamedThread {
public:
    NamedThread();
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread();
    bool joinable() const;
    void join();

private:
    friend NamedThread spawn_thread(std::string, std::function<void()>, std::size_t);
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Starts `body` on a thread named `name` (at most 15 bytes reach the kernel); `stack_bytes` 0
// keeps the platform default. Throws Error when the thread cannot be created.
NamedThread spawn_thread(std::string name, std::function<void()> body, std::size_t stack_bytes = 0);

// The current thread's name, as given to spawn_thread ("main" for the process's first thread).
std::string current_thread_name();

}  // namespace vorneth
