/*
 * Feeds hand-assembled MIDI bytes to the importer and checks the times, notes, pedals and hands
 * that come out. The TempoMap tests call build_tempo_map and tick_to_ms directly, so that tick
 * arithmetic is pinned down before whole imports depend on it. The MidiImport tests then cover the
 * pairing of note and pedal events, unusable files, RMID wrapping and reading from disk. The
 * MidiHands table covers how notes are given to the left or right hand. Expected notes are
 * compared in import order, without sorting.
 */
#include <gtest/gtest.h>

#include "app/notes/midi.h"
#include "app/notes/tests/midi_bytes.h"
#include "base/error.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::Bytes;
using testing::smf_bytes;
using testing::TrackBytes;

std::vector<smf::Track> tracks_of(const Bytes& file) { return smf::parse(file).tracks; }

// The tracks pass through real file bytes and the parser, so build_tempo_map gets tempo events
// just as an import would deliver them.
std::vector<TempoSegment> metrical_map(std::uint16_t q, const std::vector<Bytes>& tracks) {
    return build_tempo_map(smf::MetricalDivision{q}, tracks_of(smf_bytes(1, q, tracks)));
}

// Success returns the text "imported", so a file that is wrongly accepted shows up as a plain
// mismatch with the expected message.
std::string import_error(const Bytes& bytes) {
    try {
        import_midi_bytes(bytes);
    } catch (const Error& e) {
        return error_text(e);
    }
    return "imported";
}

Note note(std::int64_t time, std::int64_t duration, int key, bool left = false, int velocity = 100) {
    return Note{time, duration, static_cast<std::uint8_t>(key), left, static_cast<std::uint8_t>(velocity), 0, false};
}

TEST(TempoMap, PlacesTicksInMilliseconds) {
    const auto plain = metrical_map(480, {TrackBytes().on(0, 60).end()});
    // The first 960 ticks run at the default 500 ms per quarter and take 1000 ms; the next 480
    // take 250 ms, so tick 1440 falls at 1250.
    const auto faster = metrical_map(480, {TrackBytes().tempo(960, 250000).end()});
    const auto late_first = metrical_map(480, {TrackBytes().tempo(960, 1000000).end()});
    // Here a tick is 0.5 ms, so ticks 1 and 3 fall on 0.5 and 1.5 ms. Rounding halves to even
    // would turn the first into 0 instead of 1.
    const auto fine = metrical_map(1000, {TrackBytes().end()});
    // 25 frames of 40 ticks make 1000 ticks a second whatever the tempo event says.
    const auto timecode = build_tempo_map(smf::TimecodeDivision{25, 40},
                                          tracks_of(smf_bytes(1, 480, {TrackBytes().tempo(0, 250000).end()})));
    // A rate of 29 means drop-frame timecode at about 29.97 frames a second, so 2997 ticks of a
    // hundredth of a frame last one second. Counting 29 whole frames would give 1033 ms.
    const auto drop_frame = build_tempo_map(smf::TimecodeDivision{29, 100}, {});

    const struct {
        const char* name;
        const std::vector<TempoSegment>& map;
        std::uint64_t tick;
        std::int64_t ms;
    } cases[] = {
        {"default tempo 480", plain, 480, 500},
        {"default tempo 960", plain, 960, 1000},
        {"before a tempo change", faster, 960, 1000},
        {"after a tempo change", faster, 1440, 1250},
        {"default until a late first tempo", late_first, 480, 500},
        {"after the late first tempo", late_first, 1440, 2000},
        {"tick of half a millisecond", fine, 1, 1},
        {"halves away from zero", fine, 3, 2},
        {"timecode ignores tempo", timecode, 1000, 1000},
        {"drop frame", drop_frame, 2997, 1000},
        {"drop frame over a longer span", drop_frame, 299700, 100000},
    };
    for (const auto& c : cases) EXPECT_EQ(tick_to_ms(c.map, c.tick), c.ms) << c.name;
}

TEST(TempoMap, FirstTrackAndEarlierEventWinOnOneTick) {
    const auto across_tracks =
        metrical_map(480, {TrackBytes().tempo(0, 1000000).end(), TrackBytes().tempo(0, 250000).end()});
    EXPECT_EQ(tick_to_ms(across_tracks, 480), 1000);
    const auto within_track = metrical_map(480, {TrackBytes().tempo(0, 250000).tempo(0, 1000000).end()});
    EXPECT_EQ(tick_to_ms(within_track, 480), 250);
    // Events are collected by absolute tick, so a later track's earlier change still counts.
    const auto interleaved =
        metrical_map(480, {TrackBytes().tempo(960, 1000000).end(), TrackBytes().tempo(480, 250000).end()});
    // The segments start at ticks 0, 480 and 960. They add 500 ms at the default tempo and 250 ms
    // at the second track's, which gives 750; the first track's slower tempo then adds 1000 for
    // 1750.
    ASSERT_EQ(interleaved.size(), 3u);
    EXPECT_EQ(tick_to_ms(interleaved, 960), 750);
    EXPECT_EQ(tick_to_ms(interleaved, 1440), 1750);
}

// The length of a tick is a quotient by this number, so zero has to be refused before any time is
// computed.
TEST(TempoMap, RefusesZeroTicksPerBeat) {
    EXPECT_EQ(import_error(smf_bytes(1, 0, {TrackBytes().on(0, 60).off(10, 60).end()})), "zero ticks per beat");
}

TEST(TempoMap, SaturatesHugeTimes) {
    // A thousand ticks at this rate make about 1e303, which a double still holds but int64_t does
    // not. Converting it without a clamp would be undefined behaviour.
    const std::vector<TempoSegment> map = {{0, 0.0, 1e300}};
    EXPECT_EQ(tick_to_ms(map, 1000), INT64_MAX);
}

// Keys 20 and 109 lie just outside the 88 piano keys, 21 to 108, so they test both borders. Nearly
// everything after 400 ms shares one tick, where only the order of the events decides the pairing.
TEST(MidiImport, PairsNotesAndPedals) {
    // 480 ticks per quarter at the default tempo: 0.96 ticks per millisecond, so 96 ticks = 100 ms.
    const Bytes track = TrackBytes()
                            .on(0, 60)         // re-triggered below: the first start is forgotten
                            .on(96, 60, 80)    // 100 ms
                            .off(96, 60)       // 200 ms: ends the note from 100 ms
                            .off(96, 60)       // 300 ms: nothing open
                            .on(0, 62, 70, 1)  // same key on two channels: two notes
                            .on(0, 62, 71, 2)
                            .off(96, 62, 1)         // 400 ms
                            .raw(0, {0x92, 62, 0})  // note-on of velocity 0 ends channel 2's note
                            .on(0, 20)              // outside the piano: dropped
                            .on(0, 109)
                            .on(0, 64, 55)
                            .off(0, 64)  // same tick: duration 1
                            .off(0, 20)
                            .off(0, 109)
                            .on(0, 72)        // never ends: dropped
                            .cc(0, 64, 127)   // 400 ms
                            .cc(96, 64, 100)  // pressed again: stays open with 127
                            .cc(0, 66, 127)   // sostenuto: ignored
                            .cc(0, 67, 10)    // release without a press: ignored
                            .cc(96, 64, 0)    // 600 ms
                            .cc(0, 67, 90)    // never released: dropped
                            .end();
    const MidiImport got = import_midi_bytes(smf_bytes(0, 480, {track}));
    // The two notes of key 62 have equal times, so their velocities 70 and 71 are what shows that
    // each channel kept its own note.
    const std::vector<Note> expected = {
        note(100, 100, 60, false, 80),
        note(300, 100, 62, false, 70),
        note(300, 100, 62, false, 71),
        note(400, 1, 64, false, 55),
    };
    EXPECT_EQ(got.notes, expected);
    // The pedal runs from its first press at 400 ms to the release at 600 ms; the second press
    // neither splits it nor changes its value.
    EXPECT_EQ(got.pedals, (std::vector<Pedal>{{400, 200, 64, 127}}));
}

TEST(MidiImport, ReadsFormatOneTracksFromTickZeroWithTempoChanges) {
    // The first quarter lasts 1000 ms and later ones 500 ms. Key 72 fills the first quarter, and
    // keys 76 and 48 fill the second, from 1000 to 1500 ms. This track has no notes, so it must
    // not disturb the choice of hands between the other two.
    const Bytes conductor = TrackBytes().name("tempo").tempo(0, 1000000).tempo(480, 500000).end();
    // Running status carries the note-offs as note-ons of velocity 0.
    const Bytes right =
        TrackBytes().name("Piano RH").on(0, 72).raw(480, {72, 0}).raw(0, {76, 90}).raw(480, {76, 0}).end();
    const Bytes left = TrackBytes().name("Piano LH").on(480, 48).off(480, 48).end();
    const MidiImport got = import_midi_bytes(smf_bytes(1, 480, {conductor, right, left}));
    EXPECT_EQ(got.hands, Hands::decided);
    const std::vector<Note> expected = {
        note(0, 1000, 72),
        note(1000, 500, 76, false, 90),
        note(1000, 500, 48, true),
    };
    EXPECT_EQ(got.notes, expected);
}

TEST(MidiImport, ReportsFilesWithoutUsableNotes) {
    // Files that parse but yield no complete piano note share one message. The last two cases fail
    // earlier, in the parser: one has no signature at all, the other stops two bytes into the
    // header's length field.
    const struct {
        const char* name;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"only keys outside the piano",
         smf_bytes(0, 480, {TrackBytes().on(0, 20).off(10, 20).on(0, 109).off(10, 109).end()}),
         "the MIDI file has no notes"},
        {"notes never end", smf_bytes(0, 480, {TrackBytes().on(0, 60).end()}), "the MIDI file has no notes"},
        {"no tracks", smf_bytes(1, 480, {}), "the MIDI file has no notes"},
        {"empty", {}, "invalid midi: not a midi file"},
        {"truncated", Bytes{'M', 'T', 'h', 'd', 0, 0}, "malformed midi: truncated header"},
    };
    for (const auto& c : cases) EXPECT_EQ(import_error(c.bytes), c.error) << c.name;
}

TEST(MidiImport, RmidImportsLikeItsPlainFile) {
    const Bytes plain =
        smf_bytes(1, 96, {TrackBytes().name("upper").on(0, 60).off(48, 60).cc(0, 64, 127).cc(96, 64, 0).end()});
    const MidiImport direct = import_midi_bytes(plain);
    const MidiImport wrapped = import_midi_bytes(testing::rmid_bytes(plain));
    EXPECT_EQ(wrapped.notes, direct.notes);
    EXPECT_EQ(wrapped.pedals, direct.pedals);
    EXPECT_EQ(wrapped.hands, direct.hands);
}

TEST(MidiImport, ReadsFromDiskAndReportsMissingFile) {
    testing::TempDir dir;
    const Bytes plain = smf_bytes(0, 480, {TrackBytes().on(0, 60).off(480, 60).end()});
    testing::write_file(dir / "song.mid", std::string(plain.begin(), plain.end()));
    EXPECT_EQ(import_midi_notes(dir / "song.mid").notes, std::vector<Note>{note(0, 500, 60)});
    // On Linux a directory can be opened for reading and fails only at the read itself, so the
    // second path needs that later error to be reported as well.
    const struct {
        std::filesystem::path path;
        std::string reason;
    } unreadable[] = {
        {dir / "missing.mid", "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    for (const auto& c : unreadable) {
        try {
            import_midi_notes(c.path);
            // Unlike FAIL, this does not return from the test, so the remaining path is still
            // tried.
            ADD_FAILURE() << "imported " << c.path;
        } catch (const Error& e) {
            EXPECT_NE(error_text(e).find(c.reason), std::string::npos) << error_text(e);
        }
    }
}

// ---- hands ----

struct HandCase {
    const char* name;
    std::vector<Bytes> tracks;
    Hands hands;
    std::vector<bool> left;  // per imported note, in import order
};

// Comparing whole vectors also checks how many notes were imported.
std::vector<bool> left_flags(const MidiImport& got) {
    std::vector<bool> out;
    for (const Note& n : got.notes) out.push_back(n.left);
    return out;
}

// Names decide only when every track with notes has a telling one. Otherwise exactly two groups
// are needed, two tracks or two channels of a single track, and the one with the lower mean pitch
// becomes the left hand, even if it is named right. With any other number of groups the hands stay
// undecided and all flags false.
TEST(MidiHands, DecidesFromNamesOrPitchGroups) {
    const auto low = [](const char* name) { return TrackBytes().name(name).on(0, 40).off(10, 40).end(); };
    const auto high = [](const char* name) { return TrackBytes().name(name).on(0, 80).off(10, 80).end(); };
    const auto unnamed_high = TrackBytes().on(0, 80).off(10, 80).end();
    const auto unnamed_low = TrackBytes().on(0, 40).off(10, 40).end();
    const auto two_channels = TrackBytes().on(0, 80, 100, 0).off(10, 80, 0).on(0, 40, 100, 1).off(10, 40, 1).end();
    const auto one_channel = TrackBytes().on(0, 80).off(10, 80).on(0, 40).off(10, 40).end();
    const auto melody =
        TrackBytes().name("Melody").on(0, 80, 100, 0).off(10, 80, 0).on(0, 40, 100, 1).off(10, 40, 1).end();
    // Keys 50 and 70 average 60, the same as the single key of equal_b, so the track index has to
    // break the tie. The notes come back track by track: both of equal_a precede the one of
    // equal_b, although key 70 starts later.
    const auto equal_a = TrackBytes().on(0, 50).off(10, 50).on(0, 70).off(10, 70).end();
    const auto equal_b = TrackBytes().on(0, 60).off(10, 60).end();
    // If this track counted, there would be three groups and its case would end undecided.
    const auto empty_named = TrackBytes().name("Strings").end();

    const HandCase cases[] = {
        {"piano rh and lh", {high("Piano RH"), low("Piano LH")}, Hands::decided, {false, true}},
        {"left wins over upper", {low("Upper Left"), high("Treble")}, Hands::decided, {true, false}},
        {"case and invalid utf-8 are harmless", {high("RIGHT \xFF"), low("BASS")}, Hands::decided, {false, true}},
        {"named and unnamed: lower group left", {high("Right Hand"), unnamed_low}, Hands::decided, {false, true}},
        {"named right but lower: still left", {low("Right Hand"), unnamed_high}, Hands::decided, {true, false}},
        {"track without notes plays no part", {empty_named, unnamed_high, unnamed_low}, Hands::decided, {false, true}},
        {"format 0 channels form groups", {two_channels}, Hands::decided, {false, true}},
        {"one channel: undecided", {one_channel}, Hands::undecided, {false, false}},
        {"melody names every note right", {melody}, Hands::decided, {false, false}},
        {"three tracks: undecided", {unnamed_high, unnamed_low, unnamed_high}, Hands::undecided, {false, false, false}},
        {"equal means: lower track index left", {equal_a, equal_b}, Hands::decided, {true, true, false}},
    };
    for (const auto& c : cases) {
        const MidiImport got = import_midi_bytes(smf_bytes(1, 480, c.tracks));
        EXPECT_EQ(got.hands, c.hands) << c.name;
        EXPECT_EQ(left_flags(got), c.left) << c.name;
    }
}

}  // namespace
}  // namespace vorneth
