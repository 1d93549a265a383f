#pragma once
// The daily log files: "vorneth.YYYY-MM-DD.log" by UTC date, appended to, at most `max_files`
// of them in the folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorneth::log {

std::string daily_file_name(std::chrono::sys_days day);

// Deletes the oldest (by creation time) regular files named "vorneth*log" until `max_files` - 1
// remain, making room for the file about to be opened. Does nothing below `max_files`.
void prune_log_files(const std::filesystem::path& folder, std::size_t max_files);

// Appends `bytes` to the file the log writes to now, with write(2) alone, so that a signal
// handler may call it; nothing when no file is open.
void append_now_signal_safe(const char* bytes, std::size_t size) noexcept;

class DailyFile {
public:
    // Prunes, then opens `day`'s file. Throws Error when it cannot be opened.
    DailyFile(std::filesystem::path folder, std::chrono::sys_days day, std::size_t max_files);
    ~DailyFile();
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;

    // Moves on to `day`'s file when `day` is later than the current one. When the new file
    // cannot be opened, lines keep going to the old one until the next day.
    void roll_to(std::chrono::sys_days day);
    std::chrono::sys_days day() const { return day_; }
    // Write failures are dropped: there is nowhere left to report them.
    void append(std::string_view bytes);

private:
    std::filesystem::path folder_;
    std::size_t max_files_;
    std::chrono::sys_days day_;
    int fd_ = -1;
};

}  // namespace vorneth::log
