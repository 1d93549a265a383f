#include "base/unicode.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

TEST(Unicode, LowerCasesEveryScript) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"", ""},
        {"Clair de Lune", "clair de lune"},
        {"ÄÖÜ ÉÈ", "äöü éè"},
        {"ΣΊΣΥΦΟΣ", "σίσυφος"},  // final sigma
        {"ПРЕЛЮДИЯ", "прелюдия"},
        {"İ", "i\xcc\x87"},  // dotted capital I, independent of a Turkish locale
        {"ショパン", "ショパン"},
        {"MIXED 123 !?", "mixed 123 !?"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

// ASCII text takes a path of its own: each of the 128 bytes must come out as ICU lower-cases it.
TEST(Unicode, LowerCasesAsciiAsIcuDoes) {
    std::string all;
    for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
    std::string expected = all;
    for (char& c : expected) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    EXPECT_EQ(to_lower(all), expected);
    // Beside a non-ASCII character the same bytes go through ICU.
    EXPECT_EQ(to_lower(all + "\u00c9"), expected + "\u00e9");

    std::string reused = "a much longer text held before";
    to_lower_into(reused, "Op. 9");
    EXPECT_EQ(reused, "op. 9");
    to_lower_into(reused, "ÉTUDE");
    EXPECT_EQ(reused, "étude");
    to_lower_into(reused, "");
    EXPECT_EQ(reused, "");
}

// Checked eight bytes a step: a high byte anywhere, in a step or in the short end, counts.
TEST(Unicode, IsAsciiSeesAHighByteAnywhere) {
    for (std::size_t size = 0; size <= 17; ++size) {
        EXPECT_TRUE(is_ascii(std::string(size, '\x7f'))) << size;
        for (std::size_t at = 0; at < size; ++at) {
            std::string text(size, 'a');
            text[at] = '\x80';
            EXPECT_FALSE(is_ascii(text)) << size << " " << at;
        }
    }
}

TEST(Unicode, Utf8Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"é ß 🎹 \xef\xbf\xbf", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // encoded surrogate
        {"\xe2\x82", false},          // cut short
        {"\x80", false},              // stray continuation
        {"ok\xff", false},
        {std::string("nul\0inside", 10), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(utf8_char_length("🎹x"), 4u);
    EXPECT_EQ(utf8_char_length("\xc3"), 0u);
}

TEST(Unicode, TrimsUnicodeWhiteSpace) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"  title  ", "title"},
        {"\t\n\r\v\f title \n", "title"},
        {"\xc2\xa0\xe3\x80\x80title\xe2\x80\x83\xe2\x80\xa8",
         "title"},  // NBSP, ideographic space, em space, line separator
        {"inner  space", "inner  space"},
        {"\xe2\x80\x8btitle", "\xe2\x80\x8btitle"},  // zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vorneth

TEST(Unicode, LossyDecodeReplacesMalformedBytes) {
    EXPECT_EQ(vorneth::to_valid_utf8("ok \xC3\xA4"), "ok \xC3\xA4");
    EXPECT_EQ(vorneth::to_valid_utf8("a\xFF"
                                     "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(vorneth::to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
}
