#pragma once
// QR Codes for pairing: text split into numeric, alphanumeric and byte segments so that its bit
// stream is as short as possible, encoded at error correction level M in the smallest version
// that holds it, and drawn as an SVG document of our own.
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vorneth::api {

enum class SegmentMode { numeric, alphanumeric, byte };

struct QrPiece {
    SegmentMode mode;
    std::string text;

    bool operator==(const QrPiece&) const = default;
};

// The split of `data` (bytes; UTF-8 stays in byte segments) that gives the fewest bits in a
// symbol of `version`: the character-count fields grow at versions 10 and 27, so the best split
// depends on the version's range.
std::vector<QrPiece> optimal_segments(std::string_view data, int version);

// `data` at level M (never raised to a stronger level) in the smallest version, 1 to 40, that
// holds it, with the mask chosen by the standard's penalty rules. Throws Error("data too long").
qrcodegen::QrCode encode_qr(std::string_view data);

// The symbol with a quiet zone of 4 modules, each module s pixels square where s is the smallest
// whole number that makes the image at least 240 pixels wide: black modules on white.
std::string qr_svg(const qrcodegen::QrCode& code);

}  // namespace vorneth::api
