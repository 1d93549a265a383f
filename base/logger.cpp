/*
 * Turns accepted log calls into formatted lines and passes them through a queue to one background
 * thread, which appends them to the daily file. Callers format before taking the mutex and hold it
 * only to push or count. The writer swaps the whole queue out under that mutex and does its disk
 * work after releasing it. Running totals of lines queued and lines written let a flush see when
 * its share is done.
 */
#include "base/logger.h"

#include <fmt/format.h>

#include "base/error.h"

namespace vorneth::log {

namespace {

// Four-letter names get a leading blank, so the targets after them line up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return " WARN";
        case Level::info:
            return " INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "";
}

std::optional<std::filesystem::path> make_folder(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error || !std::filesystem::is_directory(*folder, error)) return std::nullopt;
    return folder;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date{day};
    // floor puts `day` at or before `time`, so the clock fields are not negative even for times
    // before 1970.
    hh_mm_ss clock{floor<microseconds>(time - day)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count(), level_text(level),
                       target, message);
}

Logger::Logger(Config config)
    : filter_(std::move(config.filter)), clock_(std::move(config.clock)), capacity_(config.queue_lines) {
    folder_ = make_folder(config.folder);
    if (!folder_) return;
    try {
        file_ =
            std::make_unique<DailyFile>(*folder_, std::chrono::floor<std::chrono::days>(clock_()), config.max_files);
    } catch (const Error&) {
        // Clearing the folder makes enabled() false from here on, so nothing is queued for a
        // writer that was not started.
        folder_.reset();
        return;
    }
    writer_ = spawn_thread("log-writer", [this] { run_writer(); });
}

Logger::~Logger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

bool Logger::enabled(Level level, std::string_view target) const {
    return folder_.has_value() && filter_.enabled(level, target);
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    // The clock is read once, so the day that picks the file and the printed time agree at
    // midnight.
    auto now = clock_();
    Line line{std::chrono::floor<std::chrono::days>(now), format_line(now, level, target, message)};
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
        ++enqueued_;
    }
    wake_.notify_one();
}

bool Logger::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Dropped lines are not in this total and are not waited for; lines queued later do not move
    // the target.
    std::uint64_t target = enqueued_;
    return progress_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

std::uint64_t Logger::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void Logger::run_writer() {
    while (true) {
        std::deque<Line> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            // Stopping alone does not end the loop: lines still queued are written first.
            if (queue_.empty()) return;
            batch.swap(queue_);
        }
        write_batch(batch);
        {
            std::lock_guard lock(mutex_);
            written_ += batch.size();
        }
        progress_.notify_all();
    }
}

void Logger::write_batch(const std::deque<Line>& batch) {
    std::string pending;
    for (const Line& line : batch) {
        // Callers read the clock before they take the lock, so a line from before midnight may
        // follow one from after it. It then goes into the newer file, since the file only rolls
        // forward.
        if (line.day > file_->day()) {
            file_->append(pending);
            pending.clear();
            file_->roll_to(line.day);
        }
        pending += line.text;
    }
    file_->append(pending);
}

}  // namespace vorneth::log
