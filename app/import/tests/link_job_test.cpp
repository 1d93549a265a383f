#include "app/import/link_job.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

TEST(LinkFallbackTitle, HostWithoutOneLeadingWwwThenPathAndQuery) {
    const struct {
        const char* link;
        const char* title;
    } cases[] = {
        {"https://www.example.com/watch?v=abc&t=10", "example.com/watch?v=abc&t=10"},
        {"http://example.com/a/b", "example.com/a/b"},
        {"https://example.com", "example.com/"},
        {"https://www.www.example.com/x", "www.example.com/x"},
        {"https://wwwx.example.com/", "wwwx.example.com/"},
        {"HTTPS://WWW.Example.COM/Path", "example.com/Path"},
        {"https://example.com/?", "example.com/?"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.link);
        ASSERT_TRUE(url) << c.link;
        EXPECT_EQ(link_fallback_title(*url), c.title) << c.link;
    }
}

TEST(ThumbnailExtension, TakenFromTheLastSegmentBeforeItsQuery) {
    const struct {
        const char* address;
        const char* extension;
    } cases[] = {
        {"https://i.example.com/vi/abc/maxres.webp?v=1", "webp"},
        {"https://i.example.com/cover.png", "png"},
        {"https://i.example.com/cover.tar.jpeg", "jpeg"},
        {"https://i.example.com/cover.JPG", "jpg"},    // compared as is: capitals are unknown
        {"https://i.example.com/cover.gif", "jpg"},    // not one of the four
        {"https://i.example.com/cover", "jpg"},        // no dot
        {"https://i.example.com/a.png/cover", "jpg"},  // a dot in an earlier segment does not count
        {"https://i.example.com/pic?name=a.png", "jpg"},
        {"https://i.example.com/dir.png/", "jpg"},
        {"cover.webp", "webp"},  // no slash: the whole address
        {"png", "png"},          // no dot: the whole part
    };
    for (const auto& c : cases) EXPECT_EQ(thumbnail_extension(c.address), c.extension) << c.address;
}

}  // namespace
}  // namespace vorneth
