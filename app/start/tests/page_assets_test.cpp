#include "web/page_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vorneth {
namespace {

// The built page is exactly its document, its entry script, the song view's and the Settings
// dialog's chunks (fetched after the page has loaded), one style sheet and the seven subsets of the
// Inter variable font, every one stored compressed and intact.
TEST(PageAssets, TheTwelveFilesOfThePage) {
    auto assets = web::page_assets();
    ASSERT_EQ(assets.size(), 12u);

    std::set<std::string> kinds;
    std::string script;
    std::string style;
    for (const auto& asset : assets) {
        std::string path(asset.path);
        std::smatch match;
        if (path == "/index.html") {
            kinds.insert("document");
        } else if (std::regex_match(path, std::regex(R"(/assets/index-[\w-]+\.js)"))) {
            kinds.insert("script");
            script = path;
        } else if (std::regex_match(path, match, std::regex(R"(/assets/(SongScreen|SettingsDialog)-[\w-]+\.js)"))) {
            kinds.insert(match[1]);
        } else if (std::regex_match(path, std::regex(R"(/assets/index-[\w-]+\.css)"))) {
            kinds.insert("style");
            style = path;
        } else if (std::regex_match(path, match, std::regex(R"(/assets/inter-([a-z-]+)-wght-normal-[\w-]+\.woff2)"))) {
            kinds.insert(match[1]);
        } else {
            ADD_FAILURE() << "unexpected asset " << path;
        }
        EXPECT_EQ(platform::decompress_asset(asset).size(), asset.plain_size) << path;
    }
    EXPECT_EQ(kinds,
              (std::set<std::string>{"document", "script", "SongScreen", "SettingsDialog", "style", "latin",
                                     "latin-ext", "cyrillic", "cyrillic-ext", "greek", "greek-ext", "vietnamese"}));

    auto document = platform::decompress_asset(*platform::find_asset(assets, "/index.html"));
    EXPECT_NE(document.find("src=\"" + script + "\""), std::string::npos);
    EXPECT_NE(document.find("href=\"" + style + "\""), std::string::npos);
    EXPECT_NE(document.find("<body class=\"bg-bg text-ink\">"), std::string::npos);
    EXPECT_EQ(document.find("<script>"), std::string::npos) << "no inline script: the policy would block it";
}

}  // namespace
}  // namespace vorneth
