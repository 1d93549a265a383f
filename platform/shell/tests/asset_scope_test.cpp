/*
 * Runs asset requests against a real folder tree and checks which file, if any, each one resolves
 * to. The fixture puts files and links inside the media folder and forbidden targets beside it, so
 * a wrong answer would name a file that exists. The percent decoder is also tested alone, without
 * the file system.
 */
#include "platform/shell/asset_scope.h"

#include <gtest/gtest.h>

#include "base/tests/support/temp_dir.h"

namespace vorneth::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Escapes slashes too, so a whole path becomes one segment: "/" is 0x2F, giving "2" from the high
// four bits and "F" from the low four. The bytes are unsigned because a negative one would index
// outside `hex`.
std::string encode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class AssetScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(media / "sub");
        write_file(media / "cover.png", "png");
        write_file(media / "sub" / "audio.ogg", "ogg");
        write_file(media / "name with spaces %.png", "png");
        write_file(dir / "secret.txt", "secret");
        // As text, this folder's path starts with the media folder's path, so comparing bare
        // strings would wrongly let it in.
        fs::create_directories(dir / "media2");
        write_file(dir / "media2" / "cover.png", "png");
        fs::create_symlink(dir / "secret.txt", media / "link-out.png");
        fs::create_symlink(media / "cover.png", media / "link-in.png");
        fs::create_symlink(dir / "media2", media / "folder-out");
    }

    TempDir dir;
    // Initialized from `dir`, which therefore has to be declared first.
    fs::path media = dir / "media";
};

TEST_F(AssetScopeTest, ServesOnlyRegularFilesInsideTheFolder) {
    struct Case {
        const char* name;
        std::string request;
        std::optional<fs::path> served;
    };
    const std::string m = media.string();
    // An encoded path gets a leading "/" of its own, while the unencoded one already starts with
    // it. The dot-dot and link cases come in pairs: the same device is served when it ends inside
    // the folder and refused when it ends outside.
    const Case cases[] = {
        {"plain file, encoded", "/" + encode(m + "/cover.png"), media / "cover.png"},
        {"plain file, slashes kept", m + "/sub/audio.ogg", media / "sub" / "audio.ogg"},
        {"spaces and percent", "/" + encode(m + "/name with spaces %.png"), media / "name with spaces %.png"},
        {"symlink staying inside", "/" + encode(m + "/link-in.png"), media / "cover.png"},
        {"dot dot", "/" + encode(m + "/../secret.txt"), std::nullopt},
        {"encoded dot dot", "/" + encode(m) + "%2F%2e%2E%2Fsecret.txt", std::nullopt},
        {"dot dot back inside", "/" + encode(m + "/sub/../cover.png"), media / "cover.png"},
        {"symlink out", "/" + encode(m + "/link-out.png"), std::nullopt},
        {"through a folder link out", "/" + encode(m + "/folder-out/cover.png"), std::nullopt},
        {"sibling with the same prefix", "/" + encode((dir / "media2" / "cover.png").string()), std::nullopt},
        {"the folder itself", "/" + encode(m), std::nullopt},
        {"a folder inside", "/" + encode(m + "/sub"), std::nullopt},
        {"missing file", "/" + encode(m + "/none.png"), std::nullopt},
        {"a name outside any folder", "/cover.png", std::nullopt},
        {"empty", "/", std::nullopt},
        {"encoded NUL", "/" + encode(m + "/cover.png") + "%00.txt", std::nullopt},
        {"broken escape", "/" + encode(m) + "%2Fcover.png%G1", std::nullopt},
        {"truncated escape", "/" + encode(m) + "%2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto served = resolve_asset_request(media, c.request);
        if (c.served) {
            ASSERT_TRUE(served) << c.name;
            // Compares canonical paths, so a link inside the folder is expected to resolve to its
            // target, and a temporary folder reached through a link does not upset the test.
            EXPECT_EQ(*served, fs::canonical(*c.served)) << c.name;
        } else {
            EXPECT_FALSE(served) << c.name << " served " << served->string();
        }
    }
}

TEST_F(AssetScopeTest, AMissingScopeServesNothing) {
    // The requested file exists, so the refusal has to come from the missing scope folder.
    EXPECT_FALSE(resolve_asset_request(dir / "absent", "/" + encode(media.string() + "/cover.png")));
}

TEST(PercentDecode, DecodesEscapesAndRefusesBadOnes) {
    EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
    // Lower-case digits count as well, and the three bytes come out unchanged as one UTF-8
    // character.
    EXPECT_EQ(percent_decode("%e2%80%94"), "\xe2\x80\x94");
    EXPECT_FALSE(percent_decode("%"));
    EXPECT_FALSE(percent_decode("%4"));
    EXPECT_FALSE(percent_decode("%zz"));
    // The escape is well formed but decodes to NUL, which would cut the path short in C calls.
    EXPECT_FALSE(percent_decode("a%00b"));
}

}  // namespace
}  // namespace vorneth::platform
