/*
 * Runs yt-dlp and gives its output back as valid UTF-8, or throws one error whose text comes from
 * the tool's own output where it printed some. Each run picks its program anew, so a copy
 * installed by an update is used by the next run. An update goes through download, digest check,
 * temporary file and rename, and a failure before the rename leaves the earlier managed copy in
 * place. One mutex serialises the updates; the runs hold no lock.
 */
#include "app/import/ytdlp.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "app/state.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "platform/folders.h"
#include "platform/http/http_client.h"
#include "platform/process/process.h"

#ifndef VORNETH_YTDLP_RELEASE_BASE
#define VORNETH_YTDLP_RELEASE_BASE ""
#endif

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_app_lib::ytdlp";
constexpr auto kDownloadTimeout = std::chrono::seconds(30);

// One update at a time: a second import that failed meanwhile waits and then runs the fresh copy.
std::mutex update_mutex;

// Empty when the time cannot be read, as for a missing file. run_yt_dlp_updating compares two
// readings to learn whether another import replaced the copy.
std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path) {
    std::error_code ec;
    auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

// A failed existence check counts as absent and falls back to the file beside the running program,
// whose presence is not checked here.
std::filesystem::path choose_executable(const std::filesystem::path& managed_path) {
    std::error_code ec;
    if (std::filesystem::exists(managed_path, ec)) return managed_path;
    auto exe = platform::executable_path();
    if (!exe.has_parent_path()) throw Error("no exe dir");
    return exe.parent_path() / kYtDlpFileName;
}

std::vector<std::string> trimmed_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line, '\n');) {
        std::string_view trimmed = trim_white_space(line);
        if (!trimmed.empty()) lines.emplace_back(trimmed);
    }
    return lines;
}

std::string exit_status_text(std::uint32_t code) {
    // run_yt_dlp casts a signed code, so -1 arrives as 0xffffffff and is shown in hex, while 1
    // stays decimal.
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

// The release's SHA2-256SUMS lists "<hex>  <name>" lines; the tool's digest must be among them.
void verify_against_release_sums(const std::string& release_base, const std::string& body) {
    const std::string sums = platform::http_get(release_base + "SHA2-256SUMS", kDownloadTimeout, 1u << 20);
    const std::string actual = sha256_hex(body);
    std::istringstream in(sums);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string digest, name;
        fields >> digest >> name;
        // The first line with exactly this name decides; a mismatch there throws without reading
        // further.
        if (name != kYtDlpFileName) continue;
        // Only the published digest is lowered, so this relies on sha256_hex returning lowercase
        // digits.
        if (to_lower(digest) == actual) return;
        throw Error(fmt::format("yt-dlp download does not match its published SHA-256"));
    }
    throw Error("the release publishes no SHA-256 for yt-dlp");
}

// Downloads into a unique file beside the managed copy; only a verified file gets its run bit
// and is renamed into place.
void update_managed_copy(const YtDlpConfig& config) {
    if (config.release_base.empty()) throw Error("no release address is configured for yt-dlp");
    const std::string body = platform::http_get(config.release_base + kYtDlpFileName, kDownloadTimeout);
    verify_against_release_sums(config.release_base, body);

    // mkstemp writes the unique suffix into pattern itself, so the error texts name the real file.
    // Using the same folder keeps the rename within one filesystem.
    std::string pattern = (config.managed_path.parent_path() / "yt-dlp.part.XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw_os_error("create " + pattern, errno);
    const std::filesystem::path part = pattern;
    auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
    };
    std::size_t written = 0;
    while (written < body.size()) {
        // write may accept fewer bytes than asked, so the next turn continues at written.
        const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
        if (n < 0) {
            // Saved first, because close and remove can overwrite errno.
            const int err = errno;
            ::close(fd);
            discard();
            throw_os_error("write " + pattern, err);
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file without a run bit. The sync comes before the rename so that the
    // managed name is not given to contents still waiting to reach the disk.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        discard();
        throw_os_error("write " + pattern, err);
    }
    ::close(fd);
    std::error_code ec;
    // The rename replaces the name in one step: a run starting meanwhile finds the old copy or the
    // new one, not a half-written file.
    std::filesystem::rename(part, config.managed_path, ec);
    if (ec) {
        discard();
        throw_os_error("rename " + pattern, ec.value());
    }
}

}  // namespace

std::string yt_dlp_failure_message(const std::string& stdout_text, const std::string& stderr_text,
                                   std::uint32_t exit_code) {
    const auto err_lines = trimmed_lines(to_valid_utf8(stderr_text));
    // Searched from the end, so the last error wins: "ERROR: no video" becomes "yt-dlp: no video".
    // Without such a line the last non-blank line of stderr serves, then that of stdout, then the
    // exit code.
    for (auto it = err_lines.rbegin(); it != err_lines.rend(); ++it) {
        if (it->starts_with("ERROR: ")) return fmt::format("yt-dlp: {}", it->substr(7));
    }
    if (!err_lines.empty()) return fmt::format("yt-dlp: {}", err_lines.back());
    const auto out_lines = trimmed_lines(to_valid_utf8(stdout_text));
    if (!out_lines.empty()) return fmt::format("yt-dlp: {}", out_lines.back());
    return fmt::format("yt-dlp failed ({})", exit_status_text(exit_code));
}

std::string run_yt_dlp(const std::filesystem::path& managed_path, const std::vector<std::string>& args) {
    const auto program = choose_executable(managed_path);
    std::vector<std::string> full_args{"--no-playlist", "--no-warnings"};
    full_args.insert(full_args.end(), args.begin(), args.end());
    const auto result = platform::run_process(program, full_args);
    // A run ended by a signal is a failure even if its code reads 0.
    if (result.exit_code == 0 && !result.signalled) return to_valid_utf8(result.stdout_text);
    throw Error(
        yt_dlp_failure_message(result.stdout_text, result.stderr_text, static_cast<std::uint32_t>(result.exit_code)));
}

std::string run_yt_dlp_updating(const YtDlpConfig& config, const std::vector<std::string>& args) {
    // Read before the first run, so a replacement made during that run shows as a change.
    const auto copy_before = modified_time(config.managed_path);
    std::string first_failure;
    try {
        return run_yt_dlp(config.managed_path, args);
    } catch (const std::exception& e) {
        first_failure = e.what();
    }
    log::warn(kLogTarget, "yt-dlp failed ({}); fetching the latest release", first_failure);
    {
        std::lock_guard lock(update_mutex);
        const auto copy_now = modified_time(config.managed_path);
        // A copy that appeared where there was none also counts; one that is missing now does not.
        const bool updated_meanwhile = copy_now && copy_now != copy_before;
        if (!updated_meanwhile) {
            try {
                update_managed_copy(config);
            } catch (...) {
                throw_with_context(fmt::format("yt-dlp failed ({}) and could not update", first_failure));
            }
        }
    }
    // Outside the lock, so a long run does not hold up another import's update. A second failure
    // reaches the caller unchanged.
    return run_yt_dlp(config.managed_path, args);
}

std::string ytdlp_release_base() {
    if (const char* value = std::getenv("VORNETH_YTDLP_RELEASE_BASE")) return value;
    return VORNETH_YTDLP_RELEASE_BASE;
}

}  // namespace vorneth
