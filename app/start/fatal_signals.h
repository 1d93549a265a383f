#pragma once
// Deaths the fatal-error hook never sees: a fatal signal (segmentation fault, abort, bus error,
// arithmetic or illegal instruction) and an exception that reaches std::terminate. Each leaves the
// panic line in the log, reaches the analytics as "app_error" like the hook's, and ends the
// process with code 101.

namespace vorneth {

// Installs the signal handlers (on an alternate stack, so that a stack overflow is reported too)
// and the terminate handler, and starts the thread that reports a signal to the analytics.
void install_fatal_handlers();

}  // namespace vorneth
