/*
 * Checks parsing, comparison and text output of versions against one ascending list, then checks
 * that malformed texts yield no version. Comparing every pair in both directions also catches an
 * order that holds only between neighbours.
 */
#include "app/updater/semver.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

// Each version ranks strictly below the next.
TEST(SemVer, OrderingTable) {
    // Numeric identifiers compare as numbers and rank below words: 2, then 10, then alpha. Build
    // metadata counts as well, so 1.0.0 is below 1.0.0+build, unlike in SemVer precedence.
    const std::vector<std::string> ascending{
        "0.9.9",      "1.0.0-0",      "1.0.0-2",       "1.0.0-10",   "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "1.0.0+build",   "1.0.0+build.2",
        "1.0.1-rc.1", "1.0.1",        "1.2.0",         "1.10.0",     "2.0.0",
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        // Must stop the test here, since `a` is dereferenced next.
        ASSERT_TRUE(a) << ascending[i];
        EXPECT_EQ(compare_semver(*a, *a), 0) << ascending[i];
        EXPECT_EQ(a->text(), ascending[i]);
        for (std::size_t j = i + 1; j < ascending.size(); ++j) {
            auto b = parse_semver(ascending[j]);
            EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[j];
            EXPECT_GT(compare_semver(*b, *a), 0) << ascending[j] << " > " << ascending[i];
        }
    }
}

TEST(SemVer, RefusesWhatIsNoSemanticVersion) {
    // Leading zeros are refused in the core and in numeric pre-release parts; the last text
    // exceeds 64 bits.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                             "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.x", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
}

}  // namespace
}  // namespace vorneth
