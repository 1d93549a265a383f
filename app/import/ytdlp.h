#pragma once
// Runs the yt-dlp tool for link imports, and when a run fails fetches the latest release into
// the data folder (checked against the release's published SHA-256 sums) and tries once more.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorneth {

struct YtDlpConfig {
    std::filesystem::path managed_path;  // data folder + "yt-dlp"
    std::string release_base;            // address of the latest release's download folder, ending in "/"
};

// The tool's standard output, or an Error with the message of its last "ERROR: " line.
std::string run_yt_dlp(const std::filesystem::path& managed_path, const std::vector<std::string>& args);

// As run_yt_dlp, after at most one update of the managed copy and one more run.
std::string run_yt_dlp_updating(const YtDlpConfig& config, const std::vector<std::string>& args);

// The message for a run that ended with `exit_code` (exposed for tests).
std::string yt_dlp_failure_message(const std::string& stdout_text, const std::string& stderr_text,
                                   std::uint32_t exit_code);

// The configured release folder (the build's setting, VORNETH_YTDLP_RELEASE_BASE overrides it).
std::string ytdlp_release_base();

}  // namespace vorneth
