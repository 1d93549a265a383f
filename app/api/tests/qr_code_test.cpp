#include "app/api/qr_code.h"

#include <gtest/gtest.h>

#include "app/api/tests/qr_svg_reader.h"
#include "base/error.h"

namespace vorneth::api {
namespace {

using testing::read_svg_symbol;

std::string digits(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + i % 10);
    return text;
}

int byte_mode_version(const std::string& data) {
    const auto segment = qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(data.begin(), data.end()));
    return qrcodegen::QrCode::encodeSegments({segment}, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false).getVersion();
}

TEST(QrSegmentation, SplitsWhereModeChangesPayForThemselves) {
    using M = SegmentMode;
    struct Case {
        std::string data;
        int version;
        std::vector<QrPiece> pieces;
    };
    const std::vector<Case> cases = {
        // Eight digits as numbers (41 bits with their header) and the byte header that follows
        // (12) beat eight bytes (64).
        {"hello 12345678 world", 1, {{M::byte, "hello "}, {M::numeric, "12345678"}, {M::byte, " world"}}},
        // A lone digit is cheaper as a byte than behind a numeric header.
        {"a1b", 1, {{M::byte, "a1b"}}},
        {"HELLO WORLD", 1, {{M::alphanumeric, "HELLO WORLD"}}},
        {"abc" + digits(30), 1, {{M::byte, "abc"}, {M::numeric, digits(30)}}},
        // Lower case is outside the alphanumeric set.
        {"ABCdef", 1, {{M::byte, "ABCdef"}}},
        {digits(3) + "ABCDEFGH", 1, {{M::alphanumeric, digits(3) + "ABCDEFGH"}}},
        {"", 1, {}},
        // UTF-8 stays whole in bytes.
        {"\xc3\xa9" + digits(12), 1, {{M::byte, "\xc3\xa9"}, {M::numeric, digits(12)}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(optimal_segments(c.data, c.version), c.pieces) << c.data;
    }
}

TEST(QrSegmentation, CountFieldWidthsOfTheVersionRangeDecideTheSplit) {
    // Six digits between bytes: 20 bits as numbers plus a numeric header and a second byte
    // header, against 48 bits as bytes. Headers of 14 + 12 bits at version 1 make the split
    // pay; 16 + 20 bits at version 10 do not.
    const std::string data = "a" + digits(6) + "a";
    using M = SegmentMode;
    EXPECT_EQ(optimal_segments(data, 1),
              (std::vector<QrPiece>{{M::byte, "a"}, {M::numeric, digits(6)}, {M::byte, "a"}}));
    EXPECT_EQ(optimal_segments(data, 10), (std::vector<QrPiece>{{M::byte, data}}));
}

TEST(QrEncoding, MixedSegmentsFitSmallerVersionsThanBytesAlone) {
    // Versions worked out from the data capacities at level M (16, 28, 44, 86, 182, 216 codewords
    // for versions 1, 2, 3, 5, 9, 10).
    struct Case {
        std::string data;
        int byte_version;
        int version;
    };
    const std::string alphanumeric = "VORNETH-PAIRING 0123456789 ABCDEFGHI";
    ASSERT_EQ(alphanumeric.size(), 36u);
    const std::vector<Case> cases = {
        // 20 digits: 81 bits numeric, 172 bits as bytes.
        {digits(20), 2, 1},
        // 3 bytes and 30 digits: 36 + 114 = 150 bits mixed, 276 bits as bytes.
        {"abc" + digits(30), 3, 2},
        // 36 characters: 211 bits alphanumeric, 300 bits as bytes.
        {alphanumeric, 3, 2},
        // 200 digits: 681 bits numeric; as bytes 1612 bits overflow version 9 and need 1620 at 10.
        {digits(200), 10, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byte_mode_version(c.data), c.byte_version) << c.data;
        const auto code = encode_qr(c.data);
        EXPECT_EQ(code.getVersion(), c.version) << c.data;
        EXPECT_EQ(code.getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM) << c.data;
    }
}

TEST(QrEncoding, LevelStaysMWhereAStrongerOneWouldFit) {
    // Two bytes fit version 1 even at level H; the level must not be raised.
    EXPECT_EQ(encode_qr("ab").getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
}

TEST(QrEncoding, TooLongForVersion40Fails) {
    // Version 40 at level M holds 2334 codewords: 20 header bits and 2331 bytes.
    EXPECT_EQ(encode_qr(std::string(2331, 'a')).getVersion(), 40);
    try {
        encode_qr(std::string(2332, 'a'));
        FAIL() << "expected an error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "data too long");
    }
}

TEST(QrSvg, ImageSizeQuietZoneAndFormatBitsOfLevelM) {
    struct Case {
        std::string data;
        int version;
        int pixels;
        int scale;
    };
    // 25 modules + 8 = 33, 8 px each; 57 + 8 = 65, 4 px each.
    const std::vector<Case> cases = {{std::string(20, 'a'), 2, 264, 8}, {std::string(200, 'a'), 10, 260, 4}};
    for (const auto& c : cases) {
        const auto code = encode_qr(c.data);
        ASSERT_EQ(code.getVersion(), c.version);
        const std::string svg = qr_svg(code);
        EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" standalone=\"yes\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"", 0),
                  0u);
        const auto symbol = read_svg_symbol(svg);
        EXPECT_EQ(symbol.pixels, c.pixels);
        EXPECT_EQ(symbol.scale, c.scale);
        ASSERT_EQ(symbol.size, code.getSize());
        for (int y = 0; y < symbol.size; ++y) {
            for (int x = 0; x < symbol.size; ++x) ASSERT_EQ(symbol.module(x, y), code.getModule(x, y)) << x << "," << y;
        }

        // The 15 format bits, read as a scanner does from both copies beside the finders.
        int first = 0;
        int second = 0;
        auto bit = [&](int& bits, int i, int x, int y) { bits |= (symbol.module(x, y) ? 1 : 0) << i; };
        for (int i = 0; i <= 5; ++i) bit(first, i, 8, i);
        bit(first, 6, 8, 7);
        bit(first, 7, 8, 8);
        bit(first, 8, 7, 8);
        for (int i = 9; i < 15; ++i) bit(first, i, 14 - i, 8);
        for (int i = 0; i < 8; ++i) bit(second, i, symbol.size - 1 - i, 8);
        for (int i = 8; i < 15; ++i) bit(second, i, 8, symbol.size - 15 + i);
        EXPECT_EQ(first, second);
        const int format = first ^ 0x5412;
        // BCH(15,5) with generator 0x537: the ten low bits check the five high ones.
        int remainder = format >> 10;
        for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
        EXPECT_EQ((format >> 10) << 10 | remainder, format);
        EXPECT_EQ(format >> 13, 0) << "error correction level bits 00 are level M";
        EXPECT_EQ((format >> 10) & 7, code.getMask());
    }
}

}  // namespace
}  // namespace vorneth::api
