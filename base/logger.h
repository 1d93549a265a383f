#pragma once
// One logger: a filter, a bounded queue that drops lines when full, and the "log-writer" thread
// that alone writes the daily files. The process-wide one lives behind the functions of log.h;
// tests make their own with a chosen clock and folder.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/log_file.h"
#include "base/log_filter.h"
#include "base/thread.h"

namespace vorneth::log {

// "2026-01-31T12:34:56.789012Z  INFO vorneth_app_lib::logging: message\n"
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

class Logger {
public:
    // Creates the folder (with parents) and today's file and starts the writer thread. Without a
    // folder, or when the folder or the file cannot be made, lines go nowhere and folder() is
    // nullopt. Throws Error only when the thread cannot be started.
    explicit Logger(Config config);
    // Writes what is queued, then stops the writer.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level, std::string_view target) const;
    // Never waits for the disk: the line is queued, or dropped when the queue is full.
    void write(Level level, std::string_view target, std::string_view message);
    // Waits up to `timeout` until every line queued before the call is in the file.
    bool flush(std::chrono::milliseconds timeout);

    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    std::uint64_t dropped() const;

private:
    struct Line {
        std::chrono::sys_days day;
        std::string text;
    };

    void run_writer();
    void write_batch(const std::deque<Line>& batch);

    Filter filter_;
    std::function<std::chrono::system_clock::time_point()> clock_;
    std::size_t capacity_;
    std::optional<std::filesystem::path> folder_;
    std::unique_ptr<DailyFile> file_;  // touched only by the writer thread once it runs

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable progress_;
    std::deque<Line> queue_;
    std::uint64_t enqueued_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    NamedThread writer_;
};

}  // namespace vorneth::log
