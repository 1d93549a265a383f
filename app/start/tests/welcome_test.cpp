/*
 * Checks how site, analytics switch and install id together decide the welcome address.
 */
#include "app/start/welcome.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

TEST(WelcomePage, AddressCarriesTheInstallIdOnlyWithAnalyticsOn) {
    const std::string id = "0b0e7c39-9f6a-4d4f-8a53-6f2c1b1f2a10";
    EXPECT_EQ(welcome_page_address("https://site.test", true, id), "https://site.test/welcome?i=" + id);
    EXPECT_EQ(welcome_page_address("https://site.test", false, id), "https://site.test/welcome");
    // Analytics on without a known id still gives the plain address; only a missing site gives
    // none.
    EXPECT_EQ(welcome_page_address("https://site.test", true, std::nullopt), "https://site.test/welcome");
    EXPECT_EQ(welcome_page_address("", true, id), std::nullopt);
}

}  // namespace
}  // namespace vorneth
