/*
 * Routes logging calls to one process-wide logger through an atomic pointer. init publishes the
 * pointer under a mutex, and the other functions load it without locking, so they may be called
 * before init as well as after. Until a logger is published, lines are dropped, enabled answers
 * false and no folder is reported.
 */
#include "base/log.h"

#include <atomic>
#include <mutex>

#include "base/error.h"
#include "base/logger.h"
#include "base/thread.h"

#ifndef VORNETH_VERSION
#error "VORNETH_VERSION must name the program's version"
#endif

namespace vorneth::log {

namespace {

constexpr std::string_view kStartTarget = "vorneth_app_lib::logging";

#ifdef NDEBUG
constexpr std::string_view kBuildKind = "release";
#else
constexpr std::string_view kBuildKind = "debug";
#endif

// Set once and never freed: the writer thread lives as long as the process.
std::atomic<Logger*> process_logger{nullptr};

}  // namespace

std::optional<std::filesystem::path> init(Config config) {
    static std::mutex init_mutex;
    std::lock_guard lock(init_mutex);
    // The mutex makes rival first calls take turns, so one Logger is built; a later caller's
    // config is dropped.
    if (Logger* existing = process_logger.load(std::memory_order_acquire)) return existing->folder();
    Logger* logger = nullptr;
    try {
        logger = new Logger(std::move(config));
    } catch (const Error& e) {
        fatal(error_text(e));
    }
    // Release pairs with the acquire loads: a thread that sees the pointer also sees the finished
    // Logger behind it.
    process_logger.store(logger, std::memory_order_release);
    return logger->folder();
}

std::optional<std::filesystem::path> log_dir() {
    Logger* logger = process_logger.load(std::memory_order_acquire);
    return logger ? logger->folder() : std::nullopt;
}

bool flush(std::chrono::milliseconds timeout) {
    Logger* logger = process_logger.load(std::memory_order_acquire);
    // Without a logger nothing can be queued, so that counts as flushed.
    return logger == nullptr || logger->flush(timeout);
}

bool enabled(Level level, std::string_view target) {
    Logger* logger = process_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
    if (Logger* logger = process_logger.load(std::memory_order_acquire)) logger->write(level, target, message);
}

std::string start_line(const std::optional<std::filesystem::path>& folder) {
    return fmt::format("vorneth {} starting ({}); logs in {}", VORNETH_VERSION, kBuildKind,
                       folder ? folder->string() : "no log file");
}

void write_start_line() { info(kStartTarget, "{}", start_line(log_dir())); }

}  // namespace vorneth::log
