#pragma once
// Reads a pairing SVG back into its module grid, the way a scanner would see the image.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>

namespace vorneth::api::testing {

struct SvgSymbol {
    int pixels = 0;                      // width and height of the image
    int scale = 0;                       // pixels per module
    int size = 0;                        // modules per side, quiet zone excluded
    std::set<std::pair<int, int>> dark;  // (x, y) of the dark modules

    bool module(int x, int y) const { return dark.count({x, y}) > 0; }
};

inline SvgSymbol read_svg_symbol(const std::string& svg) {
    SvgSymbol symbol;
    std::smatch match;
    EXPECT_TRUE(std::regex_search(svg, match, std::regex("width=\"(\\d+)\" height=\"(\\d+)\"")));
    symbol.pixels = std::stoi(match[1]);
    EXPECT_EQ(match[1], match[2]);
    const std::regex square("M(\\d+),(\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
        const int scale = std::stoi((*it)[3]);
        if (symbol.scale == 0) symbol.scale = scale;
        EXPECT_EQ(scale, symbol.scale);
        symbol.dark.insert({std::stoi((*it)[1]) / scale - 4, std::stoi((*it)[2]) / scale - 4});
    }
    EXPECT_GT(symbol.scale, 0);
    if (symbol.scale > 0) symbol.size = symbol.pixels / symbol.scale - 8;
    return symbol;
}

}  // namespace vorneth::api::testing
