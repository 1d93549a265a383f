#pragma once
// The process-wide fatal-error hook: logs the error with its place, reports it to the analytics
// as "app_error" and waits a bounded time for it to leave, before the error takes its course.
#include <exception>
#include <string>

#include "base/thread.h"

namespace vorneth {

inline constexpr const char* kLoggingTarget = "vorneth_app_lib::logging";

// "file:line" of a "file:line:column" location.
std::string panic_place(const std::string& location);
// "panicked at file:line:column", then ":\n" and the message when there is one.
std::string panic_description(const FatalInfo& info);

// Logs "panic at {place}: {description}", captures "app_error" with kind "panic", then flushes
// the analytics (at most 2 s) and the log queue.
void panic_hook(const FatalInfo& info);
// The hook's report without its log line: "app_error" captured and the analytics flushed.
void report_panic_to_analytics(const FatalInfo& info);
// Installs `panic_hook`, replacing any hook set before.
void install_panic_hook();

// For a fatal error that escaped the main thread: reports it through the hook and ends the
// process with exit code 101.
[[noreturn]] void exit_after_main_thread_fatal(const std::exception_ptr& error);

}  // namespace vorneth
