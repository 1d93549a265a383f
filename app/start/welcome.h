#pragma once
// The welcome page a first-time user is greeted with.
#include <optional>
#include <string>
#include <string_view>

namespace vorneth {

// The site's "/welcome" address, with "?i=<install id>" when analytics are on and the id is known;
// nullopt when no site is configured.
std::optional<std::string> welcome_page_address(std::string_view site, bool analytics_on,
                                                const std::optional<std::string>& install_id);

// Opens the welcome page in the default browser; a failure is logged.
void open_welcome_page();

}  // namespace vorneth
