/*
 * Turns a fatal signal or a call to std::terminate into a log line, an analytics report and a
 * fixed exit code. A signal handler may use only async-signal-safe calls, so it formats the line
 * in a fixed buffer and leaves the report to a thread started in advance. One pipe carries the
 * signal number to that thread and a second one carries back its answer, for which the handler
 * waits a bounded time. The terminate path runs as ordinary code and calls the panic hook
 * directly.
 */
#include "app/start/fatal_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/start/panic_hook.h"
#include "base/log_file.h"
#include "base/thread.h"

namespace vorneth {
namespace {

constexpr int kFatalExitCode = 101;
// How long a handler waits for the analytics report before the process ends.
constexpr int kReportWaitMs = 3000;
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

std::array<int, 2> report_pipe = {-1, -1};  // the handler tells the reporter which signal came
std::array<int, 2> done_pipe = {-1, -1};    // the reporter tells the handler it is done
// Set by the first death and never cleared. The terminate path sets it too, so an abort inside the
// panic hook goes straight to the exit.
std::atomic<bool> dying{false};

const char* signal_name(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
    }
    return "signal";
}

// A line built without allocating, for the signal handler.
class FixedLine {
public:
    // Text beyond the 512 bytes is dropped. No terminator is added, so data() must be used
    // together with size().
    void text(const char* s) {
        while (*s && size_ < data_.size()) data_[size_++] = *s++;
    }
    // Takes values from zero up. Digits come out lowest first and are copied backwards after the
    // padding: 42 at width 6 gives four zeros, then "42". The do loop gives zero its one digit.
    void number(std::int64_t value, int width) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < 20);
        for (int pad = count; pad < width; ++pad) text("0");
        while (count > 0 && size_ < data_.size()) data_[size_++] = digits[--count];
    }
    const char* data() const { return data_.data(); }
    std::size_t size() const { return size_; }

private:
    std::array<char, 512> data_{};
    std::size_t size_ = 0;
};

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" as the log writes it, from the days since 1970 by arithmetic alone.
void append_utc_now(FixedLine& line) {
    // clock_gettime may be called in a signal handler; gmtime and strftime are not on that list.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = now.tv_sec;
    std::int64_t days = seconds / 86400;
    const std::int64_t of_day = seconds % 86400;
    // Counts from 1 March of year 0 instead, so that a leap day falls at the end of its year.
    // 1970-01-01, day 0, becomes 719468.
    days += 719468;
    // The calendar repeats every 400 years, which are 146097 days. Day 719468 lies in era 4, at
    // day 135080 of it.
    const std::int64_t era = days / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // The corrections take out the leap days so that dividing by 365 gives a year from 0 to 399:
    // 134991 / 365 = 369 in the example, with day_of_year 306.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // From March on, each five months have 153 days, which this line and the next use in place of
    // a table. Day 306 gives month index 10 and day 1.
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    // Index 0 is March. Indexes 10 and 11 are January and February of the following calendar year,
    // hence the added 1 below: 369 + 1600 + 1 = 1970.
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    line.number(year, 4);
    line.text("-");
    line.number(month, 2);
    line.text("-");
    line.number(day, 2);
    line.text("T");
    line.number(of_day / 3600, 2);
    line.text(":");
    line.number(of_day / 60 % 60, 2);
    line.text(":");
    line.number(of_day % 60, 2);
    line.text(".");
    line.number(now.tv_nsec / 1000, 6);
    line.text("Z");
}

FatalInfo signal_info(int signal) { return FatalInfo{std::string("fatal signal ") + signal_name(signal), "", ""}; }

// Never returns, so the faulting instruction is not run again. The log line is written before the
// report, which may time out.
void on_fatal_signal(int signal) {
    // A fault while reporting one: end at once.
    if (dying.exchange(true)) ::_exit(kFatalExitCode);
    FixedLine line;
    append_utc_now(line);
    line.text(" ERROR ");
    line.text(kLoggingTarget);
    line.text(": panic at <unknown>: panicked at <unknown>:\nfatal signal ");
    line.text(signal_name(signal));
    line.text("\n");
    log::append_now_signal_safe(line.data(), line.size());
    // The analytics need allocation and the network: another thread reports, within a bound.
    if (report_pipe[1] >= 0 && ::write(report_pipe[1], &signal, sizeof signal) == sizeof signal) {
        // An answer or a timeout ends the wait; only an interrupted poll goes round again.
        pollfd done{done_pipe[0], POLLIN, 0};
        while (::poll(&done, 1, kReportWaitMs) < 0 && errno == EINTR) {
        }
    }
    ::_exit(kFatalExitCode);
}

// Blocks in read until a signal number arrives, and serves only that one. Being a normal thread,
// it may allocate and use the network.
void reporter_main() {
    int signal = 0;
    for (;;) {
        const ssize_t n = ::read(report_pipe[0], &signal, sizeof signal);
        if (n == sizeof signal) break;
        if (n < 0 && errno == EINTR) continue;
        return;  // the write end is gone: nothing will come
    }
    report_panic_to_analytics(signal_info(signal));
    const char done = 1;
    (void)!::write(done_pipe[1], &done, 1);
}

void on_terminate() {
    std::string message = "terminate called without an active exception";
    // Null when terminate was called with no exception in flight, as when a joinable std::thread
    // is destroyed. Otherwise rethrowing is the way to get at the message.
    if (const auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            message = std::string("terminate called after throwing: ") + thrown.what();
        } catch (...) {
            message = "terminate called after throwing a non-standard exception";
        }
    }
    // Not a signal handler: the hook's own path, with its log line and report.
    dying.store(true);
    panic_hook(FatalInfo{message, "", ""});
    std::_Exit(kFatalExitCode);
}

}  // namespace

void install_fatal_handlers() {
    // Pipes and thread come before the handlers, so a signal caught later finds the reporter's
    // channel in place.
    if (::pipe2(report_pipe.data(), O_CLOEXEC) == 0 && ::pipe2(done_pipe.data(), O_CLOEXEC) == 0) {
        spawn_thread("fatal-report", reporter_main);
    }
    // Static because the kernel keeps using this memory after the function returns.
    static std::vector<char> alternate_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // Without this flag the handler would run on the overflowed stack and fault again.
    action.sa_flags = SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
    std::set_terminate(on_terminate);
}

}  // namespace vorneth
