/*
 * Feeds JSON texts to read_update_manifest and checks which version, platform entry and address
 * come out, or how the refusal begins. Both tests pass the same ordered key list, so a result
 * depends on the text alone. The refusals run through failure_of, and only the start of the text
 * it returns is compared.
 */
#include <gtest/gtest.h>

#include "app/updater/check.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::failure_of;

// Ordered by preference: when a manifest has both entries the installer one must win, even though
// it stands second in the JSON below.
const std::vector<std::string> kKeys{"linux-x86_64-installer", "linux-x86_64"};

TEST(UpdateManifest, ReadsVersionAndPlatformEntry) {
    // Here `name` supplies the version and both leading v's go: "vv1.5.0" gives "1.5.0". The
    // unknown field `extra` must not cause a refusal.
    auto update = read_update_manifest(
        R"({"name":"vv1.5.0","notes":"Faster","pub_date":"2026-12-01T10:00:00Z","extra":1,
            "platforms":{"linux-x86_64":{"url":"https://r.example/b","signature":"s2"},
                         "linux-x86_64-installer":{"url":"https://r.example/a","signature":"s1"}}})",
        kKeys);
    EXPECT_EQ(update.version, "1.5.0");
    EXPECT_EQ(update.notes, "Faster");
    EXPECT_EQ(update.platform_key, "linux-x86_64-installer");
    EXPECT_EQ(update.url, "https://r.example/a");
    EXPECT_EQ(update.signature, "s1");

    auto fallback = read_update_manifest(
        R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://r.example/b","signature":"s2"}}})", kKeys);
    EXPECT_EQ(fallback.platform_key, "linux-x86_64");
    // Without `platforms` the top-level url and signature are used, and the key reported is the
    // first of the list.
    auto top_level = read_update_manifest(R"({"version":"2.0.0","url":"https://r.example/c","signature":"s3"})", kKeys);
    EXPECT_EQ(top_level.platform_key, "linux-x86_64-installer");
    EXPECT_EQ(top_level.url, "https://r.example/c");
}

TEST(UpdateManifest, Refusals) {
    struct Case {
        const char* text;
        const char* starts;
    };
    // Each row breaks one thing and is otherwise acceptable, so the expected text can only come
    // from that rule.
    for (const Case& c : std::vector<Case>{
             {R"({"notes":"x","url":"https://r/a","signature":"s"})", "missing field `version`"},
             {R"({"version":"1.0.0","version":"1.0.1","url":"https://r/a","signature":"s"})",
              "duplicate field `version`"},
             {R"({"version":"1.0","url":"https://r/a","signature":"s"})", "invalid value for `version`"},
             {R"({"version":"1.0.0","pub_date":"yesterday","url":"https://r/a","signature":"s"})",
              "invalid value for `pub_date`"},
             {R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
             {R"({"version":"1.0.0","url":"https://r/a"})",
              "the `signature` field was not set on the updater response"},
             {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://r/a"}}})", "missing field `signature`"},
             {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://r/a","signature":"s"}}})",
              "None of the fallback platforms"},
             {R"({"version":"1.0.0","url":"/relative","signature":"s"})", "invalid value for `url`"},
         }) {
        const auto text = failure_of([&] { read_update_manifest(c.text, kKeys); });
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.text << " -> " << text;
    }
}

}  // namespace
}  // namespace vorneth
