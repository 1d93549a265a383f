/*
 * Keeps one append-only log file open for the current day and deletes old ones to stay within a
 * limit. Constructing a DailyFile or rolling it to a later day prunes first, then opens the new
 * file and publishes its descriptor in a process-wide atomic. append writes through the object's
 * own descriptor, while append_now_signal_safe loads the shared one and so needs neither the
 * object nor a lock. DailyFile itself does no locking, so its calls must not overlap.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorneth::log {

namespace {

constexpr std::string_view kPrefix = "vorneth";
constexpr std::string_view kSuffix = "log";

// Birth time where the file system records one, else the last modification: without a
// fallback, files on such systems would never be pruned.
std::pair<std::int64_t, std::int64_t> creation_time(const std::filesystem::path& path) {
    struct statx info {};
    // A file that cannot be examined gets {0, 0}, which sorts it among the first to be deleted.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return {0, 0};
    const auto& time = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return {time.tv_sec, time.tv_nsec};
}

int open_for_append(const std::filesystem::path& path) {
    // O_APPEND puts each write at the file's end, so a restart on the same day continues the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw_os_error(fmt::format("open log file {}", path.string()), errno);
    return fd;
}

}  // namespace

std::string daily_file_name(std::chrono::sys_days day) {
    std::chrono::year_month_day date{day};
    return fmt::format("{}.{:04}-{:02}-{:02}.{}", kPrefix, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), kSuffix);
}

void prune_log_files(const std::filesystem::path& folder, std::size_t max_files) {
    struct Candidate {
        std::pair<std::int64_t, std::int64_t> created;
        std::filesystem::path path;
    };
    std::vector<Candidate> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(error) || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        files.push_back({creation_time(entry.path()), entry.path()});
    }
    // A limit of 0 turns pruning off.
    if (max_files == 0 || files.size() < max_files) return;
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.created < b.created; });
    // With a limit of 7 and 9 files found, 9 - 6 = 3 go; the 6 left and the new file make 7.
    std::size_t excess = files.size() - (max_files - 1);
    for (std::size_t i = 0; i < excess; ++i) std::filesystem::remove(files[i].path, error);
}

namespace {
// The open file's descriptor, for writers that cannot take the writer's queue.
std::atomic<int> current_fd{-1};
}  // namespace

void append_now_signal_safe(const char* bytes, std::size_t size) noexcept {
    const int fd = current_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

DailyFile::DailyFile(std::filesystem::path folder, std::chrono::sys_days day, std::size_t max_files)
    : folder_(std::move(folder)), max_files_(max_files), day_(day) {
    prune_log_files(folder_, max_files_);
    fd_ = open_for_append(folder_ / daily_file_name(day_));
    current_fd.store(fd_, std::memory_order_release);
}

DailyFile::~DailyFile() {
    int mine = fd_;
    // Withdrawn only while it is still this object's descriptor, since another DailyFile may have
    // published its own since.
    current_fd.compare_exchange_strong(mine, -1);
    if (fd_ >= 0) ::close(fd_);
}

void DailyFile::roll_to(std::chrono::sys_days day) {
    if (day <= day_) return;
    // Advanced before the open is tried, so a failed open is not repeated on each call that day.
    day_ = day;
    prune_log_files(folder_, max_files_);
    try {
        int fd = open_for_append(folder_ / daily_file_name(day));
        // Published before the old descriptor is closed, so that later loads do not pick up a
        // closed one.
        current_fd.store(fd, std::memory_order_release);
        ::close(fd_);
        fd_ = fd;
    } catch (const Error&) {
    }
}

void DailyFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace vorneth::log
