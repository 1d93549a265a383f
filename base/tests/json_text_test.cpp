#include "base/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace vorneth {
namespace {

std::string dumped(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann's dump is the reference: the page must receive the same bytes either way.
TEST(JsonText, StringsMatchNlohmannDump) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "\"quoted\" and \\back\\slashed/",
        std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f", 11),
        "F\u00fcr \u00c9lise \u4e2d \U0001F3B9 \u2028",
        "\xff",       // never in UTF-8
        "a\xc3",      // cut at the end
        "\xc3(tail",  // cut before ASCII
        "\xc0\xaf",   // overlong slash
        "\xed\xa0\x80 surrogate",
        "\xf4\x90\x80\x80",     // past U+10FFFF
        "ok \xe2\x82 \"x\"\n",  // malformed among escapes
    };
    for (const auto& text : texts) {
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + dumped(text))
            << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
}

// Every byte that needs an escape or a check, at each place in and around an 8-byte step and in
// the short ends after the last one, in texts of every length up to three steps.
TEST(JsonText, SpecialBytesAnywhereMatchNlohmannDump) {
    for (const std::string& special :
         std::vector<std::string>{"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xc3"}) {
        for (std::size_t at = 0; at <= 17; ++at) {
            for (std::size_t after = 0; at + after <= 23; ++after) {
                const std::string text = std::string(at, 'a') + special + std::string(after, 'b');
                std::string out;
                append_json_string(out, text);
                EXPECT_EQ(out, dumped(text)) << at << " " << after << " " << dumped(special);
            }
        }
    }
}

TEST(JsonText, IntegersMatchNlohmannDump) {
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{93000},
                               std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        std::string out;
        append_json_integer(out, value);
        EXPECT_EQ(out, dumped(value));
    }
    std::string out;
    append_json_integer(out, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(out, dumped(std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace
}  // namespace vorneth
