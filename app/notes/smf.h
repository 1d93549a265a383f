#pragma once
// The Standard MIDI File codec: reads plain files and the RIFF "RMID" wrapping, writes plain
// files with running status. Errors start with "invalid midi: " (not a MIDI file at all) or
// "malformed midi: " (a MIDI file with a damaged header or track).
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vorneth::smf {

struct MetricalDivision {
    std::uint16_t ticks_per_quarter = 0;
};

struct TimecodeDivision {
    std::uint8_t frame_rate_code = 0;  // 24, 25, 29 (drop frame) or 30
    std::uint8_t ticks_per_frame = 0;  // never 0 in a file the reader accepts
};

using Division = std::variant<MetricalDivision, TimecodeDivision>;

// A channel message: `status` carries the kind in its high nibble and the channel in its low one.
struct ChannelMessage {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;  // 0 for the one-data-byte kinds (program change, channel pressure)

    std::uint8_t kind() const { return status & 0xF0; }
    std::uint8_t channel() const { return status & 0x0F; }
    bool operator==(const ChannelMessage&) const = default;
};

struct MetaEvent {
    std::uint8_t type = 0;
    std::string data;

    bool operator==(const MetaEvent&) const = default;
};

// System exclusive (F0) or escape (F7) event with its raw payload.
struct SysexEvent {
    std::uint8_t status = 0xF0;
    std::string data;

    bool operator==(const SysexEvent&) const = default;
};

struct Event {
    std::uint32_t delta = 0;
    std::variant<ChannelMessage, MetaEvent, SysexEvent> body;

    bool operator==(const Event&) const = default;
};

struct Track {
    std::vector<Event> events;

    bool operator==(const Track&) const = default;
};

struct File {
    std::uint16_t format = 1;
    Division division = MetricalDivision{480};
    std::vector<Track> tracks;
};

inline constexpr std::uint8_t kNoteOff = 0x80;
inline constexpr std::uint8_t kNoteOn = 0x90;
inline constexpr std::uint8_t kControlChange = 0xB0;
inline constexpr std::uint8_t kMetaTrackName = 0x03;
inline constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr std::uint8_t kMetaSetTempo = 0x51;
// The largest delta time a variable-length quantity of four bytes holds.
inline constexpr std::uint32_t kMaxDelta = 0x0FFFFFFF;

// Parses a Standard MIDI File or an RMID file; throws Error on anything it cannot read.
File parse(std::span<const std::uint8_t> bytes);

// Writes a plain Standard MIDI File. Channel messages use running status; meta and system
// exclusive events break it. An end-of-track event is the caller's to add. Throws Error when a
// delta exceeds kMaxDelta or a payload does not fit its length field.
std::string serialize(const File& file);

}  // namespace vorneth::smf
