/*
 * Opens the library database and, when it proves unusable, asks through a callback how to go on.
 * Only a damaged library that the user agrees to set aside leads to a second attempt; otherwise
 * the first error goes on to the caller. The dialog version of the callback and the local date are
 * separate functions, so a caller can pass in its own answer and day.
 */
#include "app/start/library_open.h"

#include <fmt/format.h>

#include <ctime>

#include "base/log.h"
#include "platform/dialogs/message_dialog.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::setup";

platform::MessageDialog damaged_dialog(const std::filesystem::path& file, const UnusableLibrary& problem) {
    return {
        "vorneth",
        "Your library is damaged and cannot be opened",
        fmt::format("{}\n({})\n\nvorneth can keep the damaged file aside, renamed with today's date, and start a new "
                    "library with the demo pieces. Nothing is deleted.",
                    file.string(), problem.what()),
        {"_Quit", "_Keep it aside and start a new library"},
        1,
    };
}

platform::MessageDialog newer_dialog(const std::filesystem::path& file, const UnusableLibrary& problem) {
    return {
        "vorneth",
        "Your library is from a newer version of vorneth",
        fmt::format("{}\n({})\n\nInstall the newer version to open it. This version has left the file as it was.",
                    file.string(), problem.what()),
        {"_Quit"},
        0,
    };
}

// Position, from zero, of the keep-aside label in damaged_dialog's button list. The two must
// change together, or quitting would count as consent.
constexpr std::size_t kKeepAsideButton = 1;

}  // namespace

SharedDatabase open_library_or_ask(const std::filesystem::path& file, const AskAboutLibrary& ask,
                                   std::string_view today) {
    try {
        return open_library_database(file);
    } catch (const UnusableLibrary& problem) {
        log::error(kTarget, "{}", problem.what());
        const bool keep_aside = ask(file, problem);
        // The question is put for a newer library too, but its answer counts only for a damaged
        // one. The bare throw passes on the original exception.
        if (problem.problem() != LibraryProblem::damaged || !keep_aside) throw;
        const auto aside = keep_library_aside(file, today);
        log::warn(kTarget, "damaged library kept aside as {}; starting a new library", aside.string());
    }
    // Outside the try, so a failure of this second attempt reaches the caller without another
    // question.
    return open_library_database(file);
}

bool ask_about_library_in_dialog(const std::filesystem::path& file, const UnusableLibrary& problem) {
    if (problem.problem() == LibraryProblem::newer) {
        platform::ask_in_dialog(newer_dialog(file, problem));
        // There is nothing to choose here, and false makes open_library_or_ask rethrow.
        return false;
    }
    return platform::ask_in_dialog(damaged_dialog(file, problem)) == kKeepAsideButton;
}

std::string local_date_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The date takes 10 characters and a terminator.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

}  // namespace vorneth
