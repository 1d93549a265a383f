/*
 * Checks the MIDI file reader and writer on byte strings built in memory. Small builders lay out
 * headers, track chunks and RIFF wrappers, some with lengths or counts that disagree with the
 * bytes that follow, and parse_error turns the outcome into text that a table can compare. The
 * parsing tests cover refusals, time divisions, running status, skipped bytes and the RMID
 * wrapper. The serializing tests go the other way: one feeds the writer's output back to the
 * parser, one compares exact bytes, and one expects a refusal.
 */
#include "app/notes/smf.h"

#include <gtest/gtest.h>

#include "app/notes/tests/midi_bytes.h"
#include "base/error.h"

namespace vorneth {
namespace {

using testing::append;
using testing::append_be;
using testing::append_text;
using testing::Bytes;
using testing::smf_bytes;
using testing::TrackBytes;

// Gives the text "parsed" when the bytes are accepted, so a damaged file that slips through shows
// up as a plain mismatch with the expected error. Only Error is turned into text; another
// exception type escapes and fails the test.
std::string parse_error(const Bytes& bytes) {
    try {
        smf::parse(bytes);
    } catch (const Error& e) {
        return error_text(e);
    }
    return "parsed";
}

// Adds only the four-letter tag. The caller spells out the length field and all that follows,
// which lets a case state a length or track count that does not match the bytes.
Bytes with_header(std::initializer_list<int> header_and_rest) {
    Bytes out;
    append_text(out, "MThd");
    append(out, header_and_rest);
    return out;
}

// The length is taken from the body, so bytes that a test puts after the end-of-track event still
// belong to the chunk.
Bytes track_chunk(const Bytes& body) {
    Bytes out;
    append_text(out, "MTrk");
    append_be(out, static_cast<std::uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The body goes in exactly as given, without an end-of-track event, so a case can stop in the
// middle of an event.
Bytes one_track_file(std::initializer_list<int> body) {
    Bytes raw;
    append(raw, body);
    return smf_bytes(0, 480, {raw});
}

Bytes riff(const std::string& form, const Bytes& chunks) {
    Bytes out;
    append_text(out, "RIFF");
    // The RIFF size is little-endian, unlike the MIDI chunk lengths, and counts the four bytes of
    // the form name as well as the chunks; hence the + 4.
    testing::append_le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    append_text(out, form);
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

TEST(SmfParse, RejectsDamagedFilesWithReason) {
    Bytes rmid_with_short_data;
    append_text(rmid_with_short_data, "data");
    // Claims 100 bytes of data, while only the four of the tag follow.
    testing::append_le32(rmid_with_short_data, 100);
    append_text(rmid_with_short_data, "MThd");

    // The header announces two tracks (0, 2) and one is appended. The division bytes 1, 0xE0 make
    // 0x01E0, which is 480.
    Bytes missing_track = with_header({0, 0, 0, 6, 0, 1, 0, 2, 1, 0xE0});
    const Bytes one_track = track_chunk(TrackBytes().on(0, 60).end());
    missing_track.insert(missing_track.end(), one_track.begin(), one_track.end());

    Bytes track_past_end = with_header({0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0});
    append_text(track_past_end, "MTrk");
    // The chunk length says 20, but three bytes follow.
    append(track_past_end, {0, 0, 0, 20, 0, 0x90, 60});

    // Each row is meant to break one rule, and the full error text is compared so that a refusal
    // for the wrong reason also fails. In a timecode division the high byte is a negative frame
    // rate: 0xE9 is 233 - 256 = -23, hence "unknown frame rate 23". In the five-byte delta the
    // first four bytes all have the top bit set, so the quantity is still unfinished after its
    // fourth byte.
    const struct {
        const char* name;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"empty", {}, "invalid midi: not a midi file"},
        {"garbage",
         {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'},
         "invalid midi: not a midi file"},
        {"riff wave", riff("WAVE", {}), "invalid midi: not an rmid file"},
        {"riff too short", {'R', 'I', 'F', 'F', 0, 0}, "invalid midi: not an rmid file"},
        {"rmid without data", riff("RMID", {'L', 'I', 'S', 'T', 2, 0, 0, 0, 'x', 'y'}),
         "invalid midi: no rmid data chunk"},
        {"rmid data past end", riff("RMID", rmid_with_short_data),
         "malformed midi: rmid data chunk runs past the end of the file"},
        {"truncated header", with_header({0, 0, 0, 6, 0, 1}), "malformed midi: truncated header"},
        {"short header length", with_header({0, 0, 0, 5, 0, 0, 0, 1, 1, 0xE0}), "malformed midi: header length 5"},
        {"header length past end", with_header({0, 0, 0, 60, 0, 0, 0, 1, 1, 0xE0}), "malformed midi: truncated header"},
        {"format 3", with_header({0, 0, 0, 6, 0, 3, 0, 0, 1, 0xE0}), "malformed midi: unknown format 3"},
        {"frame rate 23", with_header({0, 0, 0, 6, 0, 0, 0, 0, 0xE9, 40}), "malformed midi: unknown frame rate 23"},
        {"zero ticks per frame", with_header({0, 0, 0, 6, 0, 0, 0, 0, 0xE7, 0}),
         "malformed midi: zero ticks per frame"},
        {"missing track", missing_track, "malformed midi: expected 2 tracks, found 1"},
        {"track past end", track_past_end, "malformed midi: chunk runs past the end of the file"},
        {"event cut short", one_track_file({0, 0x90, 60}), "malformed midi: track ends inside an event"},
        {"track ends after a delta", one_track_file({0, 0x90, 60, 100, 0x10}),
         "malformed midi: track ends inside an event"},
        {"meta cut short", one_track_file({0, 0xFF, 0x03, 10, 'a'}), "malformed midi: track ends inside an event"},
        {"sysex cut short", one_track_file({0, 0xF0, 5, 1, 2}), "malformed midi: track ends inside an event"},
        {"data without status", one_track_file({0, 60, 100}), "malformed midi: data byte without a status byte"},
        {"five-byte delta", one_track_file({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100}),
         "malformed midi: variable-length quantity longer than four bytes"},
        {"system common in a file", one_track_file({0, 0xF2, 0, 0}), "malformed midi: unexpected status byte F2"},
        {"status inside data", one_track_file({0, 0x90, 60, 0x80}),
         "malformed midi: status byte 80 where a data byte belongs"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.error) << c.name;
}

TEST(SmfParse, ReadsDivisionKinds) {
    // A set top bit selects timecode: the high byte is the negated frame rate and the low byte the
    // ticks per frame. For 0xE728, 0xE7 is 231 - 256 = -25, giving rate 25, and 0x28 gives 40
    // ticks.
    const struct {
        std::uint16_t raw;
        smf::Division expected;
    } cases[] = {
        {480, smf::MetricalDivision{480}},       {0, smf::MetricalDivision{0}},  // left for the tempo map to refuse
        {0xE728, smf::TimecodeDivision{25, 40}}, {0xE350, smf::TimecodeDivision{29, 80}},
        {0xE204, smf::TimecodeDivision{30, 4}},  {0xE801, smf::TimecodeDivision{24, 1}},
    };
    for (const auto& c : cases) {
        // The file has no tracks at all; a track count of zero is accepted and the division is
        // still read.
        const smf::File file = smf::parse(smf_bytes(1, c.raw, {}));
        // Compares which kind of division was read. The std::get calls below throw on the wrong
        // kind, so a mismatch reported here is followed by an exception.
        EXPECT_EQ(file.division.index(), c.expected.index()) << c.raw;
        if (const auto* t = std::get_if<smf::TimecodeDivision>(&c.expected)) {
            const auto& got = std::get<smf::TimecodeDivision>(file.division);
            EXPECT_EQ(got.frame_rate_code, t->frame_rate_code);
            EXPECT_EQ(got.ticks_per_frame, t->ticks_per_frame);
        } else {
            EXPECT_EQ(std::get<smf::MetricalDivision>(file.division).ticks_per_quarter,
                      std::get<smf::MetricalDivision>(c.expected).ticks_per_quarter);
        }
    }
}

TEST(SmfParse, ReadsRunningStatusAcrossEventKinds) {
    // Note-on with running status, then a meta event that strictly cancels running status but
    // is followed by a data byte anyway, then a program change (one data byte) in running status.
    const Bytes body = TrackBytes()
                           .raw(0, {0x91, 60, 90})
                           .raw(10, {64, 80})
                           .raw(0, {0xFF, 0x01, 0x02, 'h', 'i'})
                           .raw(5, {60, 0})
                           .raw(0, {0xC1, 5})
                           .raw(0, {7})
                           .raw(0, {0xF0, 0x02, 0x7E, 0xF7})
                           .raw(0, {0xF7, 0x01, 0x42})
                           .end();
    const smf::File file = smf::parse(smf_bytes(0, 96, {body}));
    ASSERT_EQ(file.tracks.size(), 1u);
    // The data bytes 60, 0 after the text event still take status 0x91. Program changes carry one
    // data byte, so the second is expected as 0, also for the one in running status. The closing
    // F7 of the F0 event stays part of its data.
    const std::vector<smf::Event> expected = {
        {0, smf::ChannelMessage{0x91, 60, 90}},
        {10, smf::ChannelMessage{0x91, 64, 80}},
        {0, smf::MetaEvent{0x01, "hi"}},
        {5, smf::ChannelMessage{0x91, 60, 0}},
        {0, smf::ChannelMessage{0xC1, 5, 0}},
        {0, smf::ChannelMessage{0xC1, 7, 0}},
        {0, smf::SysexEvent{0xF0, std::string("\x7E\xF7", 2)}},
        {0, smf::SysexEvent{0xF7, "\x42"}},
        {0, smf::MetaEvent{smf::kMetaEndOfTrack, ""}},
    };
    EXPECT_EQ(file.tracks[0].events, expected);
}

TEST(SmfParse, SkipsUnknownChunksAndBytesAfterEndOfTrack) {
    // The header length is 8 instead of 6, so 0xAA and 0xBB belong to the header and must be
    // stepped over before the next chunk is looked for.
    Bytes bytes = with_header({0, 0, 0, 8, 0, 1, 0, 1, 0, 96, 0xAA, 0xBB});  // longer header
    append_text(bytes, "XFIH");
    // The unknown chunk has an odd length and no padding byte: the track chunk starts right after
    // its third byte. It does not count towards the one track announced in the header.
    append(bytes, {0, 0, 0, 3, 1, 2, 3});
    Bytes body = TrackBytes().on(0, 60).end();
    // These two bytes lie inside the chunk but after the end-of-track event. The expected count of
    // two events is the note-on and the end-of-track itself.
    append(body, {0x12, 0x34});
    const Bytes chunk = track_chunk(body);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());

    const smf::File file = smf::parse(bytes);
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(file.tracks[0].events.size(), 2u);
    EXPECT_EQ(std::get<smf::MetricalDivision>(file.division).ticks_per_quarter, 96);
}

TEST(SmfParse, RmidReadsLikeItsDataChunk) {
    const Bytes plain = smf_bytes(1, 480, {TrackBytes().name("x").on(0, 60).off(480, 60).end()});
    const smf::File direct = smf::parse(plain);
    const smf::File wrapped = smf::parse(testing::rmid_bytes(plain));
    EXPECT_EQ(wrapped.tracks, direct.tracks);
    EXPECT_EQ(wrapped.format, direct.format);
}

TEST(SmfSerialize, RoundTripsEveryEventKind) {
    smf::File file;
    file.format = 2;
    file.division = smf::TimecodeDivision{29, 80};
    smf::Track a;
    // The deltas sit at the edges of the variable-length form: 127 is the largest in one byte, 128
    // the first in two, 16384 the first in three and 0x0FFFFFFF the largest in four. The 200-byte
    // sysex needs a two-byte length. The 0xC3 and 0xD3 messages have one data byte, so their
    // unused second must be 0 to compare equal after reading.
    a.events = {
        {0, smf::MetaEvent{smf::kMetaTrackName, "Piano"}}, {0, smf::ChannelMessage{0x90, 60, 100}},
        {0x0FFFFFFF, smf::ChannelMessage{0x80, 60, 0}},    {127, smf::ChannelMessage{0xC3, 12, 0}},
        {128, smf::ChannelMessage{0xE3, 0, 64}},           {0, smf::SysexEvent{0xF0, std::string(200, '\x01')}},
        {16384, smf::ChannelMessage{0xD3, 40, 0}},         {0, smf::MetaEvent{smf::kMetaEndOfTrack, ""}},
    };
    // The second track has no events and must come back empty, without an end-of-track event added
    // on the way.
    file.tracks = {a, smf::Track{}};
    const std::string bytes = smf::serialize(file);
    const smf::File back = smf::parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(back.format, 2);
    const auto& division = std::get<smf::TimecodeDivision>(back.division);
    EXPECT_EQ(division.frame_rate_code, 29);
    EXPECT_EQ(division.ticks_per_frame, 80);
    EXPECT_EQ(back.tracks, file.tracks);
}

TEST(SmfSerialize, UsesRunningStatusUntilAMetaEvent) {
    smf::File file;
    file.division = smf::MetricalDivision{500};
    smf::Track t;
    t.events = {
        {0, smf::ChannelMessage{0x90, 60, 100}}, {0, smf::ChannelMessage{0x90, 64, 101}},
        {3, smf::ChannelMessage{0x80, 60, 0}},   {0, smf::MetaEvent{0x01, ""}},
        {0, smf::ChannelMessage{0x80, 64, 0}},
    };
    file.tracks = {t};
    const std::string bytes = smf::serialize(file);
    // Event by event: 00 90 3C 64, then 00 40 65 with the repeated 90 left out, 03 80 3C 00 for
    // the new status, 00 FF 01 00 for the empty text, and 00 80 40 00, where 80 is written again
    // because a meta event came between. The length 19 is given because the zero bytes would
    // otherwise end the string.
    const std::string expected_body("\x00\x90\x3C\x64\x00\x40\x65\x03\x80\x3C\x00\x00\xFF\x01\x00\x00\x80\x40\x00", 19);
    // The track body starts after the 14 bytes of the header chunk and the 8 bytes of the track's
    // tag and length.
    EXPECT_EQ(bytes.substr(22), expected_body);
}

TEST(SmfSerialize, RefusesDeltaBeyondTwentyEightBits) {
    smf::File file;
    smf::Track t;
    // 0x10000000 is one more than 0x0FFFFFFF, the largest value that four groups of seven bits can
    // hold.
    t.events = {{0x10000000, smf::ChannelMessage{0x90, 60, 100}}};
    file.tracks = {t};
    EXPECT_THROW(smf::serialize(file), Error);
}

}  // namespace
}  // namespace vorneth
