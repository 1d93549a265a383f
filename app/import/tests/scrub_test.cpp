/*
 * Runs scrub_error_text() over a table of error messages, one test per row, and compares the whole
 * resulting text. The rows pin down where a replacement stops: an unquoted path goes on across a
 * space while a later word still holds a slash, and a quoted one ends at its closing quote.
 */
#include "app/import/scrub.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

class ScrubErrorText : public ::testing::TestWithParam<Case> {};

TEST_P(ScrubErrorText, ReplacesLinksAndPathsAndDropsTagParts) {
    EXPECT_EQ(scrub_error_text(GetParam().input), GetParam().expected);
}

// A tag goes only together with the single word and colon after it, so "[site] abc123:" disappears
// while "[generic]:" and "[tag] two words" stay.
INSTANTIATE_TEST_SUITE_P(
    Table, ScrubErrorText,
    ::testing::Values(
        Case{R"(spawn C:\Users\me\AppData\yt-dlp.exe: The system cannot find the file specified. (os error 2))",
             "spawn <path>: The system cannot find the file specified. (os error 2)"},
        Case{"yt-dlp: [site] abc123: Video unavailable", "yt-dlp: Video unavailable"},
        Case{R"(open 'C:\My Music\a b.mp3': denied)", "open <path>: denied"},
        Case{"fetch watch?v=abc failed", "fetch <link> failed"},
        Case{"spawn /opt/vorneth/yt-dlp: No such file or directory (os error 2)",
             "spawn <path>: No such file or directory (os error 2)"},
        Case{"open /home/me/My Music/a b.mp3 now", "open <path> b.mp3 now"},
        Case{"get https://example.com/x?y=1: HTTP status 404", "get <link>: HTTP status 404"},
        Case{"see www.example.com and file:///etc/passwd", "see <link> and <link>"},
        Case{"  plain   text\twith\u00a0spaces  ", "plain text with spaces"},
        Case{"yt-dlp: [generic]: x", "yt-dlp: [generic]: x"}, Case{"a: [tag] : b", "a: [tag] : b"},
        Case{"a: [tag] two words", "a: [tag] two words"}, Case{"open \"/tmp/a b/c.mp3\" failed", "open <path> failed"},
        Case{"", ""}));

}  // namespace
}  // namespace vorneth
