/*
 * Puts together the welcome page's address from a compile-time site and the telemetry settings,
 * then passes it to the platform's opener. Having no site or failing to open ends in a log line,
 * so the start goes on.
 */
#include "app/start/welcome.h"

#include "app/telemetry/settings.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/opener/opener.h"

#ifndef VORNETH_WELCOME_SITE
// Used only when the build has not defined the site itself.
#define VORNETH_WELCOME_SITE ""
#endif

namespace vorneth {

namespace {
constexpr std::string_view kLogTarget = "vorneth_app_lib::setup";
}

std::optional<std::string> welcome_page_address(std::string_view site, bool analytics_on,
                                                const std::optional<std::string>& install_id) {
    // Checked first, or the result would be a bare "/welcome" without a host.
    if (site.empty()) return std::nullopt;
    std::string address = std::string(site) + "/welcome";
    if (analytics_on && install_id) address += "?i=" + *install_id;
    return address;
}

void open_welcome_page() {
    const auto address = welcome_page_address(VORNETH_WELCOME_SITE, telemetry::is_telemetry_enabled(),
                                              telemetry::telemetry_install_id());
    if (!address) {
        log::debug(kLogTarget, "no welcome page configured");
        return;
    }
    try {
        platform::open_url(*address);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "welcome page: {}", error_text(e));
    }
}

}  // namespace vorneth
