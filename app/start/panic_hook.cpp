#include "app/start/panic_hook.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/telemetry/capture.h"
#include "app/telemetry/send.h"
#include "base/log.h"

namespace vorneth {

namespace {

constexpr std::chrono::milliseconds kAnalyticsBound{2000};
constexpr std::chrono::milliseconds kLogBound{1000};
constexpr int kMainThreadFatalExitCode = 101;
// Exceptions that escape a thread body carry no source location.
constexpr const char* kUnknownLocation = "<unknown>";

std::string location_text(const FatalInfo& info) { return info.location.empty() ? kUnknownLocation : info.location; }

}  // namespace

std::string panic_place(const std::string& location) {
    const auto column_colon = location.rfind(':');
    if (column_colon == std::string::npos || column_colon == 0) return location;
    if (location.rfind(':', column_colon - 1) == std::string::npos) return location;
    return location.substr(0, column_colon);
}

std::string panic_description(const FatalInfo& info) {
    std::string description = "panicked at " + location_text(info);
    if (!info.message.empty()) description += ":\n" + info.message;
    return description;
}

void report_panic_to_analytics(const FatalInfo& info) {
    const std::string place = panic_place(location_text(info));
    telemetry::capture_event("app_error",
                             {{"kind", "panic"}, {"message", fmt::format("{}: {}", place, panic_description(info))}});
    telemetry::flush_telemetry(kAnalyticsBound);
}

void panic_hook(const FatalInfo& info) {
    log::error(kLoggingTarget, "panic at {}: {}", panic_place(location_text(info)), panic_description(info));
    report_panic_to_analytics(info);
    log::flush(kLogBound);
}

void install_panic_hook() { set_fatal_hook(panic_hook); }

void exit_after_main_thread_fatal(const std::exception_ptr& error) {
    report_fatal(error);
    // Also when no hook was installed yet: lines queued before the error still reach the file.
    log::flush(kLogBound);
    // Other threads may still run; static destructors must not race them.
    std::_Exit(kMainThreadFatalExitCode);
}

}  // namespace vorneth
