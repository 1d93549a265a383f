/*
 * Builds MIDI files in memory for the tests. TrackBytes gathers the events of one track, smf_bytes
 * puts the file header and the chunk headers around finished bodies, and rmid_bytes can wrap the
 * whole. No value is checked, so a test can also build files that a reader has to refuse. end()
 * has to come last on a track, because smf_bytes adds no end-of-track event itself.
 */
#pragma once
// Hand-assembled MIDI file bytes for the tests, built without the codec under test.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorneth::testing {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, std::initializer_list<int> values) {
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
}

inline void append_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Writes the highest of the width bytes first and drops whatever lies above them: a tempo of
// 500000 with width 3 becomes 07 A1 20.
inline void append_be(Bytes& out, std::uint32_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Seven bits go into each byte, lowest group first, and the reversal then puts the one byte
// without the 0x80 mark at the end. 480 gives 60 and then 83, stored as 83 60; zero still gives
// one byte.
inline void append_vlq(Bytes& out, std::uint32_t value) {
    Bytes reversed{static_cast<std::uint8_t>(value & 0x7F)};
    while (value >>= 7) reversed.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
}

// A track body being written event by event.
class TrackBytes {
public:
    TrackBytes& raw(std::uint32_t delta, std::initializer_list<int> event) {
        append_vlq(body_, delta);
        append(body_, event);
        return *this;
    }
    TrackBytes& name(const std::string& text) {
        raw(0, {0xFF, 0x03});
        append_vlq(body_, static_cast<std::uint32_t>(text.size()));
        append_text(body_, text);
        return *this;
    }
    TrackBytes& tempo(std::uint32_t delta, std::uint32_t us_per_quarter) {
        raw(delta, {0xFF, 0x51, 0x03});
        append_be(body_, us_per_quarter, 3);
        return *this;
    }
    TrackBytes& on(std::uint32_t delta, int key, int velocity = 100, int channel = 0) {
        return raw(delta, {0x90 | channel, key, velocity});
    }
    TrackBytes& off(std::uint32_t delta, int key, int channel = 0) { return raw(delta, {0x80 | channel, key, 0}); }
    TrackBytes& cc(std::uint32_t delta, int controller, int value, int channel = 0) {
        return raw(delta, {0xB0 | channel, controller, value});
    }
    Bytes end() {
        raw(0, {0xFF, 0x2F, 0x00});
        return body_;
    }
    const Bytes& body() const { return body_; }

private:
    Bytes body_;
};

inline Bytes smf_bytes(int format, std::uint16_t division, const std::vector<Bytes>& tracks) {
    Bytes out;
    append_text(out, "MThd");
    append_be(out, 6, 4);
    append_be(out, static_cast<std::uint32_t>(format), 2);
    append_be(out, static_cast<std::uint32_t>(tracks.size()), 2);
    append_be(out, division, 2);
    for (const Bytes& track : tracks) {
        append_text(out, "MTrk");
        append_be(out, static_cast<std::uint32_t>(track.size()), 4);
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

inline void append_le32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// `smf` wrapped in a RIFF "RMID" file, after an "INFO"-like chunk of odd length that the
// reader must skip with its pad byte.
inline Bytes rmid_bytes(const Bytes& smf) {
    Bytes chunks;
    append_text(chunks, "LIST");
    append_le32(chunks, 3);
    // The length above counts only a, b and c; the zero is the pad byte that brings the next chunk
    // to an even offset.
    append(chunks, {'a', 'b', 'c', 0});
    append_text(chunks, "data");
    append_le32(chunks, static_cast<std::uint32_t>(smf.size()));
    chunks.insert(chunks.end(), smf.begin(), smf.end());
    Bytes out;
    append_text(out, "RIFF");
    // The RIFF size counts the four letters of RMID as well as the chunks, but not the eight bytes
    // before them.
    append_le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    append_text(out, "RMID");
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

}  // namespace vorneth::testing
