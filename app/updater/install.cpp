/*
 * Turns the bytes waiting in the staged slot into a running installer and then ends the process.
 * install_staged_update empties the slot under its lock, prepare_installer writes the bytes into a
 * new private folder and picks the file to run, and the hooks supply the folder, the launch and
 * the end of the process. check_release_file asks the same question earlier without touching the
 * disk; it shares installer_kind and walk_zip with the install, so both refuse an archive by the
 * same rules. Preparation comes first, then before_exit, then the launch, and end_process runs
 * only once the launch has returned without an exception.
 */
#include "app/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "app/updater/check.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/process/process.h"
#include "platform/window_state/window_state.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::updater::install";
constexpr std::string_view kAppName = "vorneth";
constexpr const char* kInvalidFormat = "invalid updater binary format";
constexpr const char* kNotInArchive = "binary for the current target not found in the archive";
// Bounds the sum over an archive's entries, not a single entry: 1 GiB exactly still passes, one
// byte more is refused.
constexpr std::uintmax_t kMaxExtractedBytes = std::uintmax_t{1} << 30;
constexpr std::chrono::milliseconds kLogFlushBound{500};

// substr clamps to the length of the input, so input shorter than the prefix simply compares
// unequal and needs no length check.
bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// A null result tells nsis_arguments to add no mode argument at all.
const char* nsis_mode_argument(InstallMode mode) {
    switch (mode) {
        case InstallMode::basic_ui:
            return nullptr;
        case InstallMode::quiet:
            return "/S";
        case InstallMode::passive:
            return "/P";
    }
    return nullptr;
}

// ---- files ----

// A new folder only this user can enter: "<temp>/vorneth-<version>-updater-XXXXXX".
std::filesystem::path make_private_folder(const std::filesystem::path& temp_dir, std::string_view version) {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds
    // the real folder name afterwards. Version 1.5.0 under /tmp gives
    // "/tmp/vorneth-1.5.0-updater-" plus six characters.
    std::string pattern = (temp_dir / fmt::format("{}-{}-updater-XXXXXX", kAppName, version)).string();
    if (!mkdtemp(pattern.data())) throw_os_error(fmt::format("cannot create a folder in {}", temp_dir.string()), errno);
    return pattern;
}

// Created exclusively (never through a link or over an existing file) and written whole.
void write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // Because of O_EXCL, an archive that lists the same file twice fails at the second one instead
    // of replacing the first. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw_os_error(fmt::format("cannot create {}", path.string()), errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno before the error is built.
            const int error = errno;
            ::close(fd);
            throw_os_error(fmt::format("cannot write {}", path.string()), error);
        }
        // write may accept fewer bytes than asked; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A delayed write error can surface only here, so the file counts as written only after close
    // succeeds. It also has to be closed before the launch: Linux refuses to execute a file that
    // is open for writing.
    if (::close(fd) != 0) throw_os_error(fmt::format("cannot write {}", path.string()), errno);
}

// Compares whole path components: "a/../b" is refused at its second component, while "a..b"
// passes. A folder name such as "dir/" ends in an empty component and is accepted.
bool is_safe_entry_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (;;) {
        auto slash = name.find('/');
        if (name.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) return true;
        name.remove_prefix(slash + 1);
    }
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive may have no text for an error, hence the fallback.
[[noreturn]] void throw_archive_error(archive* reader) {
    const char* text = archive_error_string(reader);
    throw Error(text ? text : "unreadable archive");
}

// Reads every entry of a ZIP archive, refusing links, paths that would leave the folder it is
// extracted to, and more than the cap of extracted bytes. `visit` gets each entry's name, whether
// it is a folder, and its content.
void walk_zip(std::string_view bytes,
              const std::function<void(const std::string& name, bool folder, const std::string& content)>& visit) {
    // Owned by a unique_ptr, so the reader is freed on each throw below, including one from
    // `visit`. The reader works directly on `bytes`, which must stay alive during the walk.
    ArchiveReader reader(archive_read_new(), &archive_read_free);
    if (!reader) throw Error("cannot create an archive reader");
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw_archive_error(reader.get());
    std::uintmax_t extracted = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return;
        // After ARCHIVE_WARN the entry is still usable, so the walk goes on; other statuses end
        // it.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw_archive_error(reader.get());
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        const auto type = archive_entry_filetype(entry);
        // Symbolic links fail the type test, but a hard link is recorded apart from the type and
        // needs its own question. A missing name has become empty and is refused too. This happens
        // before `visit`, yet earlier entries have already been visited, so a caller that writes
        // files must clean up.
        if (!is_safe_entry_path(name) || archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
            throw Error(fmt::format("refused archive entry `{}`", name));
        }
        std::string content;
        char buffer[65536];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n < 0) throw_archive_error(reader.get());
            if (n == 0) break;
            // Counts the bytes actually unpacked rather than the size the entry states, and tests
            // the cap before appending, so `content` cannot grow past it.
            extracted += static_cast<std::uintmax_t>(n);
            if (extracted > kMaxExtractedBytes) throw Error("archive too large when extracted");
            content.append(buffer, static_cast<std::size_t>(n));
        }
        visit(name, type == AE_IFDIR, content);
    }
}

// A file directly in the archive's top folder (where the install looks for the installer).
bool is_top_level_file(std::string_view name) { return name.find('/') == std::string_view::npos; }

void extract_zip(std::string_view bytes, const std::filesystem::path& root) {
    walk_zip(bytes, [&root](const std::string& name, bool folder, const std::string& content) {
        const auto path = root / name;
        if (folder) {
            std::filesystem::create_directories(path);
            return;
        }
        // An archive may list "a/b" without an entry for "a", so the parent is created here as
        // well.
        std::filesystem::create_directories(path.parent_path());
        // Nothing extracted is executable yet; find_runnable raises the mode of the one file it
        // picks.
        write_new_file(path, content, 0600);
    });
}

// Four bytes are enough for both runnable prefixes, the longer being the ELF one. A shorter file
// gives what it has, and one that cannot be opened gives an empty string, which installer_kind
// calls unknown.
std::string first_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    return std::string(head, static_cast<std::size_t>(in.gcount()));
}

// The first runnable file among the folder's entries, in the order the file system lists them.
std::filesystem::path find_runnable(const std::filesystem::path& root) {
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        // is_regular_file follows links, so links are excluded separately.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        if (installer_kind(first_bytes(entry.path())) != InstallerKind::runnable) continue;
        // Replaces the 0600 of the extraction with 0700, without which the launch could not
        // execute the file.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all);
        return entry.path();
    }
    throw Error(kNotInArchive);
}

// Returns the file to launch, inside a folder made for this install. On success the folder stays,
// because the installer runs from it.
std::filesystem::path prepare_installer(const std::string& bytes, std::string_view version, const InstallHooks& hooks) {
    switch (installer_kind(bytes)) {
        case InstallerKind::zip: {
            const auto folder = make_private_folder(hooks.temp_dir, version);
            try {
                extract_zip(bytes, folder);
                return find_runnable(folder);
            } catch (...) {
                // A refused archive leaves nothing behind.
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
                throw;
            }
        }
        case InstallerKind::runnable: {
            const auto folder = make_private_folder(hooks.temp_dir, version);
            const auto file = folder / fmt::format("{}-{}-installer", kAppName, version);
            write_new_file(file, bytes, 0700);
            return file;
        }
        default:
            // Windows installers (NSIS, MSI) and anything unknown cannot run here.
            throw Error(kInvalidFormat);
    }
}

}  // namespace

std::string debug_text(const InstallOutcome& outcome) {
    switch (outcome.kind) {
        case InstallOutcome::Kind::no_update:
            return "NoUpdate";
        case InstallOutcome::Kind::installed:
            // Doubled braces are fmt's escape for a literal brace.
            return fmt::format("Installed {{ version: {} }}", quoted_text(outcome.version));
        case InstallOutcome::Kind::failed:
            return fmt::format("Failed {{ version: {}, error: {} }}", quoted_text(outcome.version),
                               quoted_text(outcome.error));
    }
    return "NoUpdate";
}

// Only the first bytes decide: "#!/bin/sh" makes a runnable file, empty input is unknown.
// find_runnable passes just four bytes, so a longer runnable prefix would need first_bytes to read
// more.
InstallerKind installer_kind(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, "PK\x03\x04"sv) || starts_with(bytes, "PK\x05\x06"sv) ||
        starts_with(bytes, "PK\x07\x08"sv) || starts_with(bytes, "PK00PK\x03\x04"sv)) {
        return InstallerKind::zip;
    }
    if (starts_with(bytes, "MZ")) return InstallerKind::nsis;
    if (starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return InstallerKind::msi;
    // The literal is split because a hex escape takes all hex digits that follow: in one piece,
    // "\x7FE" would swallow the E.
    if (starts_with(bytes,
                    "\x7F"
                    "ELF"sv) ||
        starts_with(bytes, "#!")) {
        return InstallerKind::runnable;
    }
    return InstallerKind::unknown;
}

void check_release_file(std::string_view bytes) {
    switch (installer_kind(bytes)) {
        case InstallerKind::runnable:
            return;
        case InstallerKind::zip: {
            bool runnable = false;
            // The walk continues after a runnable file is found, since a later entry can still
            // make the archive refused. "setup" in the top folder counts, "bin/setup" does not.
            walk_zip(bytes, [&runnable](const std::string& name, bool folder, const std::string& content) {
                if (!folder && is_top_level_file(name) && installer_kind(content) == InstallerKind::runnable)
                    runnable = true;
            });
            if (!runnable) throw Error(kNotInArchive);
            return;
        }
        default:
            throw Error(kInvalidFormat);
    }
}

// With passive mode and the program argument "--x" the result is "/P", "/UPDATE", "/R", "/ARGS",
// "--x"; basic_ui gives "/UPDATE", "/ARGS", "--x".
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args) {
    std::vector<std::string> args;
    if (const char* mode_argument = nsis_mode_argument(mode)) args.emplace_back(mode_argument);
    args.emplace_back("/UPDATE");
    if (mode != InstallMode::basic_ui) args.emplace_back("/R");
    args.emplace_back("/ARGS");
    args.insert(args.end(), program_args.begin(), program_args.end());
    args.insert(args.end(), installer_args.begin(), installer_args.end());
    return args;
}

// Used for the log line only: an argument containing a blank can no longer be told apart here, so
// the launch gets the vector itself.
std::string parameter_text(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

InstallHooks system_install_hooks() {
    InstallHooks hooks;
    std::error_code error;
    hooks.temp_dir = std::filesystem::temp_directory_path(error);
    if (error) hooks.temp_dir = "/tmp";
    hooks.program_args = platform::program_arguments();
    hooks.before_exit = [] { log::flush(kLogFlushBound); };
    hooks.launch = [](const std::filesystem::path& file, const std::vector<std::string>& args) {
        platform::spawn_detached(file, args);
    };
    hooks.end_process = [](int code) {
        // Flushes again because the launch parameters are logged after before_exit has run. _Exit
        // skips static destructors and atexit handlers, so nothing later would write those lines
        // out.
        log::flush(kLogFlushBound);
        std::_Exit(code);
    };
    return hooks;
}

InstallOutcome install_staged_update(const InstallHooks& hooks) {
    std::optional<StagedUpdate> staged;
    {
        auto locked = lock_staged_update();
        // Swapping leaves the slot empty and the lock is released at the end of this block, so the
        // slow install does not hold it. A second call finds nothing and returns no_update.
        staged.swap(locked.slot);
    }
    if (!staged) return {};
    const std::string version = staged->version;
    log::info(kTarget, "installing v{}", version);
    try {
        const auto file = prepare_installer(staged->bytes, version, hooks);
        log::debug(kTarget, "running on_before_exit hook");
        // before_exit may be left empty; launch and end_process are called without a test and must
        // be set.
        if (hooks.before_exit) hooks.before_exit();
        const auto args = nsis_arguments(hooks.mode, hooks.program_args, hooks.installer_args);
        log::debug(kTarget, "Executing updater {} with parameters: {}", file.string(), parameter_text(args));
        hooks.launch(file, args);
    } catch (const std::exception& error) {
        const std::string text = error_text(error);
        log::error(kTarget, "install of v{} failed: {}", version, text);
        // The update is not put back into the slot, so another attempt needs a new staging.
        return {InstallOutcome::Kind::failed, version, text};
    }
    // Outside the try block, so it is reached only after a launch that did not throw.
    hooks.end_process(0);
    return {InstallOutcome::Kind::installed, version, {}};
}

void install_and_restart(platform::AppHandle& app, const InstallHooks& hooks,
                         const std::optional<std::filesystem::path>& window_state_folder) {
    // A failed install has logged its own line; the program restarts on the running version.
    install_staged_update(hooks);
    platform::save_window_state(app, window_state_folder);
    app.restart();
}

}  // namespace vorneth
