#pragma once
// Installs the staged update: writes the verified installer into a private temporary folder,
// starts it detached and ends the program, either when the program exits or when the user asks
// ("updater_install", which then restarts the program).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.h"

namespace vorneth {

struct InstallOutcome {
    enum class Kind { no_update, installed, failed };
    Kind kind = Kind::no_update;
    std::string version;
    std::string error;
};

// "NoUpdate", "Installed { version: \"1.2.0\" }", "Failed { version: \"1.2.0\", error: \"...\" }".
std::string debug_text(const InstallOutcome& outcome);

// What the staged bytes are, by their first bytes. On Linux only a runnable file (an ELF
// executable or a "#!" script), bare or as the first such entry of a ZIP archive, installs.
enum class InstallerKind { zip, nsis, msi, runnable, unknown };
InstallerKind installer_kind(std::string_view bytes);

// Refuses, with the install's own message, a release file that would not install: a kind that
// cannot run here, an archive with a link or an entry that leaves its folder, or one without a
// runnable file in its top folder. Checked when the release is staged.
void check_release_file(std::string_view bytes);

// The installer settings' modes; absent means passive.
enum class InstallMode { basic_ui, quiet, passive };

// The NSIS installer convention: mode, "/UPDATE", restart, "/ARGS", the program's arguments, then
// the extra installer arguments, each a separate argument.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args);

// All arguments joined by single blanks.
std::string parameter_text(const std::vector<std::string>& args);

struct InstallHooks {
    std::filesystem::path temp_dir;
    std::vector<std::string> program_args;  // the running program's, without its path
    InstallMode mode = InstallMode::passive;
    std::vector<std::string> installer_args;
    std::function<void()> before_exit;
    // Starts the installer detached; throws Error when it cannot be started.
    std::function<void(const std::filesystem::path& file, const std::vector<std::string>& args)> launch;
    // Ends the process; when it returns (tests), the install reports Installed.
    std::function<void(int code)> end_process;
};

// The hooks of the running program: the system's temporary folder, its own arguments, a detached
// start in a new session, the log flushed before the process ends.
InstallHooks system_install_hooks();

// Takes the staged update out of its slot and installs it; on a successful start of the
// installer the process ends inside this call.
InstallOutcome install_staged_update(const InstallHooks& hooks);

// "updater_install": installs what is staged, and when the process goes on (nothing staged, or a
// failed install) saves the window state and asks the shell for a restart.
void install_and_restart(platform::AppHandle& app, const InstallHooks& hooks,
                         const std::optional<std::filesystem::path>& window_state_folder);

}  // namespace vorneth
