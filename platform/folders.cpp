/*
 * Resolves the program's folders from environment variables and the executable's place, and
 * creates folders on request. The three XDG lookups share app_folder, which adds the application's
 * identifier to the base from xdg_base and passes on its nullopt.
 */
#include "platform/folders.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/error.h"

namespace vorneth::platform {

namespace {

namespace fs = std::filesystem;

// The XDG rules: a variable that is unset, empty or relative is ignored in favour of the default.
std::optional<fs::path> xdg_base(const char* variable, const char* default_below_home) {
    const char* value = std::getenv(variable);
    // An empty value is not an absolute path either, so this one test covers both cases.
    if (value != nullptr && fs::path(value).is_absolute()) return fs::path(value);
    const char* home = std::getenv("HOME");
    if (home == nullptr || !fs::path(home).is_absolute()) return std::nullopt;
    return fs::path(home) / default_below_home;
}

std::optional<fs::path> app_folder(const char* variable, const char* default_below_home) {
    auto base = xdg_base(variable, default_below_home);
    if (!base) return std::nullopt;
    return *base / kAppIdentifier;
}

}  // namespace

std::optional<fs::path> data_folder() { return app_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> log_folder() {
    auto folder = app_folder("XDG_STATE_HOME", ".local/state");
    if (!folder) return std::nullopt;
    return *folder / "logs";
}

std::optional<fs::path> window_state_folder() { return app_folder("XDG_CONFIG_HOME", ".config"); }

// Walks up to the first folder that exists, then creates the missing ones from the top down. For
// /a/b/c with only /a present, the list is /a/b/c, /a/b and is worked through backwards.
void create_private_folder(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
        missing.push_back(at);
        // The root is its own parent, so the walk would not end without this.
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may create the folder between the check and this call; that counts as
        // success.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw_os_error(fmt::format("create folder {}", it->string()), errno);
        }
    }
    // Catches a plain file standing at the path, which EEXIST alone would let through.
    if (!fs::is_directory(folder, error)) throw_os_error(fmt::format("create folder {}", folder.string()), ENOTDIR);
}

fs::path executable_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) throw_os_error("find the program's executable", error.value());
    return path;
}

fs::path resource_folder() {
    const char* override_folder = std::getenv("VORNETH_RESOURCES_DIR");
    // An empty value counts as unset. The override is returned without checking that it exists.
    if (override_folder != nullptr && *override_folder != '\0') return fs::path(override_folder);
    return resource_folder_for(executable_path());
}

// For /usr/bin/app the candidates are /usr/bin/resources, then /usr/share/vorneth/resources. The
// first wins when both exist.
fs::path resource_folder_for(const fs::path& executable) {
    fs::path beside = executable.parent_path() / "resources";
    fs::path installed = (executable.parent_path() / ".." / "share" / "vorneth" / "resources").lexically_normal();
    std::error_code error;
    for (const fs::path& candidate : {beside, installed}) {
        // A candidate that cannot be examined counts as absent, and the search goes on.
        if (fs::is_directory(candidate, error)) return candidate;
    }
    throw Error(fmt::format("no resource folder: neither {} nor {} exists", beside.string(), installed.string()));
}

}  // namespace vorneth::platform
