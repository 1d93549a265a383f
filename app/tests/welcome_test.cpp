/*
 * Checks that the welcome address takes its site from the environment and carries the id only with
 * analytics on and an id present.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/welcome.h"

namespace vorneth {
namespace {

TEST(WelcomePage, AddressCarriesTheInstallIdOnlyWithAnalyticsOn) {
    setenv("VORNETH_WELCOME_SITE", "https://site.test", 1);
    const std::string id = "0b0e7c39-9f6a-4d4f-8a53-6f2c1b1f2a10";
    EXPECT_EQ(welcome_page_address(true, id), "https://site.test/welcome?i=" + id);
    EXPECT_EQ(welcome_page_address(false, id), "https://site.test/welcome");
    EXPECT_EQ(welcome_page_address(true, std::nullopt), "https://site.test/welcome");
    setenv("VORNETH_WELCOME_SITE", "", 1);
    EXPECT_EQ(welcome_page_address(true, id), std::nullopt);
    // Without the variable the built-in site applies, and no override is left for later tests.
    unsetenv("VORNETH_WELCOME_SITE");
    EXPECT_EQ(welcome_page_address(false, std::nullopt), "https://vorneth.app/welcome");
}

}  // namespace
}  // namespace vorneth
