#include "app/api/qr_code.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/error.h"

namespace vorneth::api {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

namespace {

constexpr std::array<SegmentMode, 3> kModes = {SegmentMode::numeric, SegmentMode::alphanumeric, SegmentMode::byte};
constexpr std::string_view kAlphanumericSymbols = " $%*+-./:";

// Costs are counted in sixths of a bit, so that the 10 bits per 3 digits and 11 bits per
// 2 alphanumeric characters stay whole numbers per character.
constexpr int kSixths = 6;

bool encodable(SegmentMode mode, unsigned char c) {
    const bool digit = c >= '0' && c <= '9';
    switch (mode) {
        case SegmentMode::numeric:
            return digit;
        case SegmentMode::alphanumeric:
            return digit || (c >= 'A' && c <= 'Z') ||
                   kAlphanumericSymbols.find(static_cast<char>(c)) != std::string_view::npos;
        case SegmentMode::byte:
            return true;
    }
    return false;
}

int character_cost(SegmentMode mode) {
    switch (mode) {
        case SegmentMode::numeric:
            return 20;  // 10 bits / 3 digits
        case SegmentMode::alphanumeric:
            return 33;  // 11 bits / 2 characters
        case SegmentMode::byte:
            return 48;  // 8 bits
    }
    return 0;
}

const QrSegment::Mode& library_mode(SegmentMode mode) {
    switch (mode) {
        case SegmentMode::numeric:
            return QrSegment::Mode::NUMERIC;
        case SegmentMode::alphanumeric:
            return QrSegment::Mode::ALPHANUMERIC;
        case SegmentMode::byte:
            break;
    }
    return QrSegment::Mode::BYTE;
}

// The mode indicator and the character-count field that open a segment.
int header_cost(SegmentMode mode, int version) { return (4 + library_mode(mode).numCharCountBits(version)) * kSixths; }

// A segment's last group is padded to whole bits: rounding up when it ends is exact, since
// every earlier segment already ended on a whole bit.
int whole_bits(int sixths) { return (sixths + kSixths - 1) / kSixths * kSixths; }

QrSegment library_segment(const QrPiece& piece) {
    switch (piece.mode) {
        case SegmentMode::numeric:
            return QrSegment::makeNumeric(piece.text.c_str());
        case SegmentMode::alphanumeric:
            return QrSegment::makeAlphanumeric(piece.text.c_str());
        case SegmentMode::byte:
            break;
    }
    return QrSegment::makeBytes(std::vector<std::uint8_t>(piece.text.begin(), piece.text.end()));
}

}  // namespace

std::vector<QrPiece> optimal_segments(std::string_view data, int version) {
    if (data.empty()) return {};
    constexpr int kUnreachable = std::numeric_limits<int>::max() / 2;
    constexpr std::size_t kNone = kModes.size();
    // cost[m]: the fewest sixths for the characters so far with the last one in mode m, its
    // segment still open. from[i][m]: the mode of character i - 1 on that best path.
    std::array<int, 3> cost{};
    std::vector<std::array<std::size_t, 3>> from(data.size());
    for (std::size_t m = 0; m < kModes.size(); ++m) {
        const bool fits = encodable(kModes[m], static_cast<unsigned char>(data[0]));
        cost[m] = fits ? header_cost(kModes[m], version) + character_cost(kModes[m]) : kUnreachable;
        from[0][m] = kNone;
    }
    for (std::size_t i = 1; i < data.size(); ++i) {
        std::array<int, 3> next{};
        for (std::size_t m = 0; m < kModes.size(); ++m) {
            next[m] = kUnreachable;
            if (!encodable(kModes[m], static_cast<unsigned char>(data[i]))) continue;
            for (std::size_t k = 0; k < kModes.size(); ++k) {
                if (cost[k] >= kUnreachable) continue;
                // Staying in the mode extends the open segment; any change closes it.
                const int extra =
                    k == m ? character_cost(kModes[m]) : header_cost(kModes[m], version) + character_cost(kModes[m]);
                const int candidate = (k == m ? cost[k] : whole_bits(cost[k])) + extra;
                if (candidate < next[m]) {
                    next[m] = candidate;
                    from[i][m] = k;
                }
            }
        }
        cost = next;
    }

    std::size_t mode = 0;
    for (std::size_t m = 1; m < kModes.size(); ++m) {
        if (whole_bits(cost[m]) < whole_bits(cost[mode])) mode = m;
    }
    std::vector<SegmentMode> modes(data.size());
    for (std::size_t i = data.size(); i-- > 0;) {
        modes[i] = kModes[mode];
        mode = from[i][mode];
    }
    std::vector<QrPiece> pieces;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (pieces.empty() || pieces.back().mode != modes[i]) pieces.push_back({modes[i], {}});
        pieces.back().text += data[i];
    }
    return pieces;
}

QrCode encode_qr(std::string_view data) {
    // The versions in which the character-count fields keep their widths.
    constexpr std::array<std::pair<int, int>, 3> kRanges = {{{1, 9}, {10, 26}, {27, 40}}};
    for (const auto& [first, last] : kRanges) {
        std::vector<QrSegment> segments;
        for (const QrPiece& piece : optimal_segments(data, first)) segments.push_back(library_segment(piece));
        try {
            return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, first, last, -1, false);
        } catch (const qrcodegen::data_too_long&) {
            // Does not fit this range of versions: the next range counts characters in wider fields.
        }
    }
    throw Error("data too long");
}

std::string qr_svg(const QrCode& code) {
    constexpr int kQuietZone = 4;
    constexpr int kMinimumPixels = 240;
    const int modules = code.getSize() + 2 * kQuietZone;
    const int scale = std::max(1, (kMinimumPixels + modules - 1) / modules);
    const int pixels = modules * scale;

    std::string svg = fmt::format(
        "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">\n"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>\n"
        "<path fill=\"#000\" d=\"",
        pixels);
    for (int y = 0; y < code.getSize(); ++y) {
        for (int x = 0; x < code.getSize(); ++x) {
            if (!code.getModule(x, y)) continue;
            fmt::format_to(std::back_inserter(svg), "M{},{}h{}v{}h-{}z", (x + kQuietZone) * scale,
                           (y + kQuietZone) * scale, scale, scale, scale);
        }
    }
    svg += "\"/>\n</svg>\n";
    return svg;
}

}  // namespace vorneth::api
