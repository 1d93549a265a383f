#pragma once
// Opening the library at start: a damaged library, or one from a newer version, is put to the
// user, who may keep a damaged file aside and start a new library in its place.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/database/schema.h"

namespace vorneth {

// Asked when the library cannot be opened: true lets a damaged file be kept aside.
using AskAboutLibrary = std::function<bool(const std::filesystem::path& file, const UnusableLibrary& problem)>;

// Opens the library at `file`. An unusable one is logged and put to `ask`; a damaged file the
// user lets go is kept aside under `today` ("YYYY-MM-DD") and a new library opened in its place.
// Throws what stops the start.
SharedDatabase open_library_or_ask(const std::filesystem::path& file, const AskAboutLibrary& ask,
                                   std::string_view today);

// The question as a native dialog, shown before any window: a damaged file is offered to be kept
// aside, a newer one only lets the user quit. False without a display.
bool ask_about_library_in_dialog(const std::filesystem::path& file, const UnusableLibrary& problem);

// Today's date in the local time zone, "YYYY-MM-DD".
std::string local_date_today();

}  // namespace vorneth
