/*
 * Packs small texts with Brotli into a table like the embedded one, then checks lookup by path,
 * decompression and the failures for bad entries. Content types are tested separately, by name
 * alone.
 */
#include "platform/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/error.h"

namespace vorneth::platform {
namespace {

// `size` goes in as the buffer's capacity and comes back as the length written, so the buffer is
// trimmed to it afterwards.
std::vector<unsigned char> compress(const std::string& text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(EmbeddedAssets, FoundByPathAndDecompressedOnRequest) {
    const std::string html = "<!doctype html><title>x</title>";
    // The long run of one letter packs very small, so the output is many times larger than the
    // input.
    const std::string script = std::string(5000, 'a') + "console.log(1)";
    auto packed_html = compress(html);
    auto packed_script = compress(script);
    const EmbeddedAsset table[] = {
        {"/index.html", packed_html, html.size()},
        {"/assets/index-abc.js", packed_script, script.size()},
    };

    // The bare root has to find the index page, although the table has no entry of that name.
    ASSERT_NE(find_asset(table, "/"), nullptr);
    EXPECT_EQ(decompress_asset(*find_asset(table, "/")), html);
    EXPECT_EQ(decompress_asset(*find_asset(table, "/assets/index-abc.js")), script);
    EXPECT_EQ(find_asset(table, "/assets/other.js"), nullptr);
    EXPECT_EQ(find_asset(table, "/index.html/"), nullptr);

    // The packed data is intact here; a stored size one byte too large is enough to make it fail.
    const EmbeddedAsset wrong_size{"/index.html", packed_html, html.size() + 1};
    EXPECT_THROW(decompress_asset(wrong_size), Error);
    auto damaged = packed_script;
    // Half a stream with the right size covers the opposite case, data that ends too early.
    damaged.resize(damaged.size() / 2);
    EXPECT_THROW(decompress_asset(EmbeddedAsset{"/x.js", damaged, script.size()}), Error);
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/index-x.css"), "text/css");
    EXPECT_EQ(mime_type_for("/assets/inter-latin-wght-normal-x.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("/media/a.jpg"), "image/jpeg");
    EXPECT_EQ(mime_type_for("/media/noextension"), "application/octet-stream");
    // A name that is nothing but an extension gets the fallback type.
    EXPECT_EQ(mime_type_for(".js"), "application/octet-stream");
}

}  // namespace
}  // namespace vorneth::platform
