/*
 * Decodes a byte span into events and encodes events back into bytes. Reading first strips an RMID
 * wrapper, then checks the header and hands each track chunk to a cursor confined to it, so a
 * damaged track fails instead of running into the next. Each length read from the file is compared
 * with the bytes left before it is used, which keeps positions within the data and the
 * subtractions from wrapping. Writing builds a track's body first because its length precedes it.
 * Both directions carry a running status that is local to one track.
 */
#include "app/notes/smf.h"

#include <fmt/format.h>

#include <string_view>

#include "base/error.h"

namespace vorneth::smf {

namespace {

[[noreturn]] void fail_invalid(std::string_view reason) { throw Error(fmt::format("invalid midi: {}", reason)); }

[[noreturn]] void fail_malformed(std::string_view reason) { throw Error(fmt::format("malformed midi: {}", reason)); }

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view tag) {
    if (bytes.size() < tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(tag[i])) return false;
    }
    return true;
}

// The caller guarantees four bytes, as indexing a span is unchecked. Widening before the shift
// keeps a first byte of 0x80 or more out of the sign bit of an int.
std::uint32_t read_be32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint16_t read_be16(std::span<const std::uint8_t> b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }

std::uint32_t read_le32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
}

// The Standard MIDI File inside an RMID file: the payload of its "data" chunk. The RIFF size
// field is not trusted; chunks are walked over the bytes actually present.
std::span<const std::uint8_t> unwrap_rmid(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !starts_with(bytes.subspan(8), "RMID")) fail_invalid("not an rmid file");
    std::size_t pos = 12;
    while (bytes.size() - pos >= 8) {
        const auto header = bytes.subspan(pos, 8);
        const std::size_t size = read_le32(header.subspan(4));
        pos += 8;
        if (starts_with(header, "data")) {
            if (size > bytes.size() - pos) fail_malformed("rmid data chunk runs past the end of the file");
            return bytes.subspan(pos, size);
        }
        // RIFF chunks start on even offsets: a 5-byte payload is followed by one padding byte that
        // its size does not count.
        const std::size_t padded = size + (size & 1);
        if (padded > bytes.size() - pos) break;
        pos += padded;
    }
    fail_invalid("no rmid data chunk");
}

// Reads the header and track chunks of a plain Standard MIDI File.
class Reader {
public:
    // Keeps a view, not a copy: the bytes must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    File read_file() {
        File file;
        const std::uint16_t track_count = read_header(file);
        // The count is only a claim of the header. A chunk takes at least 8 bytes, so an 80-byte
        // file that declares 65535 tracks reserves room for 10.
        file.tracks.reserve(std::min<std::size_t>(track_count, bytes_.size() / 8));
        while (file.tracks.size() < track_count) {
            if (bytes_.size() - pos_ < 8) {
                fail_malformed(fmt::format("expected {} tracks, found {}", track_count, file.tracks.size()));
            }
            const auto chunk = bytes_.subspan(pos_, 8);
            const std::size_t length = read_be32(chunk.subspan(4));
            pos_ += 8;
            if (length > bytes_.size() - pos_) fail_malformed("chunk runs past the end of the file");
            const auto body = bytes_.subspan(pos_, length);
            // Moves on by the declared length before the body is parsed, so bytes behind an early
            // end-of-track event do not disturb the next chunk.
            pos_ += length;
            // Chunks of unknown kinds are allowed by the format and skipped.
            if (starts_with(chunk, "MTrk")) file.tracks.push_back(read_track(body));
        }
        return file;
    }

private:
    std::uint16_t read_header(File& file) {
        if (bytes_.size() < 14) fail_malformed("truncated header");
        const std::size_t length = read_be32(bytes_.subspan(4));
        if (length < 6) fail_malformed(fmt::format("header length {}", length));
        if (length > bytes_.size() - 8) fail_malformed("truncated header");
        file.format = read_be16(bytes_.subspan(8));
        if (file.format > 2) fail_malformed(fmt::format("unknown format {}", file.format));
        const std::uint16_t track_count = read_be16(bytes_.subspan(10));
        file.division = read_division(read_be16(bytes_.subspan(12)));
        // A header longer than six bytes is accepted and its extra bytes are skipped: length 10
        // puts the first chunk at 18.
        pos_ = 8 + length;
        return track_count;
    }

    // A clear top bit means ticks per quarter note, where 0 passes unchanged. Otherwise the high
    // byte is the negative frame rate in two's complement: 0xE728 gives 0xE7 = -25, so 25 frames
    // of 40 ticks.
    static Division read_division(std::uint16_t raw) {
        if ((raw & 0x8000) == 0) return MetricalDivision{raw};
        const int frames = -static_cast<int>(static_cast<std::int8_t>(raw >> 8));
        const auto ticks = static_cast<std::uint8_t>(raw & 0xFF);
        if (frames != 24 && frames != 25 && frames != 29 && frames != 30) {
            fail_malformed(fmt::format("unknown frame rate {}", frames));
        }
        // Zero ticks per frame would make every tick infinitely long.
        if (ticks == 0) fail_malformed("zero ticks per frame");
        return TimecodeDivision{static_cast<std::uint8_t>(frames), ticks};
    }

    class TrackCursor {
    public:
        explicit TrackCursor(std::span<const std::uint8_t> body) : body_(body) {}
        bool at_end() const { return pos_ >= body_.size(); }

        std::uint8_t byte() {
            if (at_end()) fail_malformed("track ends inside an event");
            return body_[pos_++];
        }
        // Lets the track reader look at a byte without taking it, since under running status it
        // already belongs to the message.
        std::uint8_t peek() const {
            if (at_end()) fail_malformed("track ends inside an event");
            return body_[pos_];
        }

        // Seven bits per byte, high group first, with the top bit set on all but the last: 81 48
        // gives 1 * 128 + 72 = 200. Four bytes make at most 28 bits, so the shifts lose nothing.
        std::uint32_t quantity() {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i) {
                const std::uint8_t b = byte();
                value = (value << 7) | (b & 0x7F);
                if ((b & 0x80) == 0) return value;
            }
            fail_malformed("variable-length quantity longer than four bytes");
        }

        std::string bytes(std::uint32_t count) {
            // Checked before the string is built, so a false length cannot ask for a huge
            // allocation.
            if (count > body_.size() - pos_) fail_malformed("track ends inside an event");
            std::string out(reinterpret_cast<const char*>(body_.data() + pos_), count);
            pos_ += count;
            return out;
        }

        std::uint8_t data_byte() {
            const std::uint8_t b = byte();
            if (b & 0x80) fail_malformed(fmt::format("status byte {:02X} where a data byte belongs", b));
            return b;
        }

    private:
        std::span<const std::uint8_t> body_;
        std::size_t pos_ = 0;
    };

    // Stops at the end-of-track event or at the end of the body, whichever comes first; a track
    // without that event is accepted.
    static Track read_track(std::span<const std::uint8_t> body) {
        Track track;
        // Most events take three or four bytes; reserving spares the copies of a growing list.
        track.events.reserve(body.size() / 4);
        TrackCursor cursor(body);
        // Running status is kept across meta and system exclusive events: strictly they cancel
        // it, but files that rely on it anyway are common and unambiguous to read.
        std::uint8_t running = 0;
        while (!cursor.at_end()) {
            Event event;
            event.delta = cursor.quantity();
            std::uint8_t status = cursor.peek();
            // With the top bit clear the byte stays unread and becomes the first data byte: after
            // 90 3C 40, the bytes 10 3C 00 are a delta of 16 and another 90 message.
            if (status & 0x80) {
                cursor.byte();
            } else if (running == 0) {
                fail_malformed("data byte without a status byte");
            } else {
                status = running;
            }
            if (status == 0xFF) {
                const std::uint8_t type = cursor.data_byte();
                const std::uint32_t length = cursor.quantity();
                event.body = MetaEvent{type, cursor.bytes(length)};
                const bool end = type == kMetaEndOfTrack;
                track.events.push_back(std::move(event));
                if (end) break;
                continue;
            }
            if (status == 0xF0 || status == 0xF7) {
                const std::uint32_t length = cursor.quantity();
                event.body = SysexEvent{status, cursor.bytes(length)};
                track.events.push_back(std::move(event));
                continue;
            }
            if (status >= 0xF0) fail_malformed(fmt::format("unexpected status byte {:02X}", status));
            // Set only here, with a value below F0, so a meta or system exclusive status is never
            // repeated by a later data byte.
            running = status;
            ChannelMessage message{status, cursor.data_byte(), 0};
            const std::uint8_t kind = status & 0xF0;
            // Program change and channel pressure carry one data byte; reading a second would
            // swallow the next delta.
            if (kind != 0xC0 && kind != 0xD0) message.data2 = cursor.data_byte();
            event.body = message;
            track.events.push_back(std::move(event));
        }
        return track;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

void put_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_be16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

// Splits off groups of seven bits, lowest first, then writes them in reverse with the top bit on
// all but the last: 200 becomes 81 48. The limit guarantees that four buffer bytes suffice, and
// the do loop writes a single 00 for zero.
void put_quantity(std::string& out, std::uint32_t value) {
    if (value > kMaxDelta) throw Error(fmt::format("{} does not fit a MIDI variable-length quantity", value));
    char buffer[4];
    int count = 0;
    do {
        buffer[count++] = static_cast<char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) out.push_back(static_cast<char>(buffer[--count] | 0x80));
    out.push_back(buffer[0]);
}

void put_payload(std::string& out, const std::string& data) {
    if (data.size() > kMaxDelta) throw Error("MIDI event payload too long");
    put_quantity(out, static_cast<std::uint32_t>(data.size()));
    out += data;
}

std::string serialize_track(const Track& track) {
    std::string out;
    std::uint8_t running = 0;
    for (const Event& event : track.events) {
        put_quantity(out, event.delta);
        if (const auto* message = std::get_if<ChannelMessage>(&event.body)) {
            if (message->status != running) out.push_back(static_cast<char>(message->status));
            running = message->status;
            // The mask keeps a data byte from being read back as a status byte.
            out.push_back(static_cast<char>(message->data1 & 0x7F));
            if (message->kind() != 0xC0 && message->kind() != 0xD0) {
                out.push_back(static_cast<char>(message->data2 & 0x7F));
            }
        } else if (const auto* meta = std::get_if<MetaEvent>(&event.body)) {
            // Forces the next channel message to write its status even when it equals the last
            // one.
            running = 0;
            out.push_back(static_cast<char>(0xFF));
            out.push_back(static_cast<char>(meta->type & 0x7F));
            put_payload(out, meta->data);
        } else {
            const auto& sysex = std::get<SysexEvent>(event.body);
            running = 0;
            out.push_back(static_cast<char>(sysex.status));
            put_payload(out, sysex.data);
        }
    }
    return out;
}

// The mirror of read_division. The mask keeps a large metrical value from setting the bit that
// marks timecode; a rate of 25 is stored as 0xE7.
std::uint16_t division_word(const Division& division) {
    if (const auto* metrical = std::get_if<MetricalDivision>(&division)) return metrical->ticks_per_quarter & 0x7FFF;
    const auto& timecode = std::get<TimecodeDivision>(division);
    const auto frames = static_cast<std::uint8_t>(-static_cast<int>(timecode.frame_rate_code));
    return static_cast<std::uint16_t>((frames << 8) | timecode.ticks_per_frame);
}

}  // namespace

File parse(std::span<const std::uint8_t> bytes) {
    // The payload replaces the input, so the tag check below covers wrapped files too.
    if (starts_with(bytes, "RIFF")) bytes = unwrap_rmid(bytes);
    if (!starts_with(bytes, "MThd")) fail_invalid("not a midi file");
    return Reader(bytes).read_file();
}

std::string serialize(const File& file) {
    if (file.tracks.size() > 0xFFFF) throw Error("too many MIDI tracks");
    std::string out = "MThd";
    put_be32(out, 6);
    put_be16(out, file.format);
    put_be16(out, static_cast<std::uint16_t>(file.tracks.size()));
    put_be16(out, division_word(file.division));
    for (const Track& track : file.tracks) {
        const std::string body = serialize_track(track);
        if (body.size() > 0xFFFFFFFFu) throw Error("MIDI track too long");
        out += "MTrk";
        put_be32(out, static_cast<std::uint32_t>(body.size()));
        out += body;
    }
    return out;
}

}  // namespace vorneth::smf
