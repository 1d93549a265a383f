/*
 * Converts between MIDI files and song notes in both directions. On import the bytes are parsed,
 * the tempo events of all tracks become one tempo map, TrackScanner pairs note and pedal events
 * into timed spans, and the hands are decided from track names or, failing that, from pitch. On
 * export each hand becomes one track in which a tick lasts one millisecond, and the serialized
 * file replaces the destination by a rename. The tempo map has to be complete before any track is
 * scanned, because a tempo change in one track applies to all of them.
 */
#include "app/notes/midi.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "app/notes/document.h"
#include "base/error.h"
#include "base/saturate.h"
#include "base/unicode.h"

namespace vorneth {

namespace {

// Notes outside keys 21 to 108 are dropped on import.
constexpr std::uint8_t kLowestKey = 21;
constexpr std::uint8_t kHighestKey = 108;
constexpr std::uint8_t kSustain = 64;
constexpr std::uint8_t kSoft = 67;
constexpr std::uint8_t kPedalDownThreshold = 64;
// Microseconds per quarter note, the MIDI default of 120 beats a minute, used until the first
// tempo event.
constexpr std::uint32_t kDefaultTempo = 500000;

// Searched for as substrings of lower-cased track names, so new hints must be in lower case.
constexpr std::array<std::string_view, 5> kLeftHandHints = {"left", "lh", "l.h.", "bass", "lower"};
constexpr std::array<std::string_view, 6> kRightHandHints = {"right", "rh", "r.h.", "treble", "melody", "upper"};

double frames_per_second(std::uint8_t code) {
    switch (code) {
        case 24:
            return 24.0;
        case 25:
            return 25.0;
        // Drop-frame rate as the single-precision value it is usually carried in.
        case 29:
            return static_cast<double>(29.97f);
        default:
            return 30.0;
    }
}

struct OpenNote {
    std::int64_t start = 0;
    std::uint8_t velocity = 0;
};

struct OpenPedal {
    std::int64_t start = 0;
    std::uint8_t value = 0;
};

std::int64_t segment_ms(const TempoSegment& segment, std::uint64_t tick) {
    // `tick` must not lie before the segment, as the unsigned subtraction would wrap. At 480 ticks
    // a quarter and the default tempo, tick 240 gives 250 ms.
    const double ms = static_cast<double>(tick - segment.tick) * segment.us_per_tick / 1000.0 + segment.start_ms;
    return saturate_cast<std::int64_t>(std::round(ms));
}

// tick_to_ms for the rising ticks of one track: walks the tempo map instead of searching it.
class TempoCursor {
public:
    // Keeps a reference, so the map must outlive the cursor. It must also be non-empty and start
    // at tick 0, which build_tempo_map sees to.
    explicit TempoCursor(const std::vector<TempoSegment>& map) : map_(map) {}
    // Ticks may repeat but not fall between calls, since the cursor does not move back; tick_to_ms
    // serves ticks in any order.
    std::int64_t ms(std::uint64_t tick) {
        while (next_ < map_.size() && map_[next_].tick <= tick) ++next_;
        return segment_ms(map_[next_ - 1], tick);
    }

private:
    const std::vector<TempoSegment>& map_;
    std::size_t next_ = 1;
};

// Notes, pedals and names found while walking the tracks of one file.
class TrackScanner {
public:
    explicit TrackScanner(const std::vector<TempoSegment>& tempo) : tempo_(tempo) {}

    void scan(std::size_t index, const smf::Track& track) {
        // Each track starts afresh, so a note left open in one track cannot be closed by a
        // note-off in the next. The cursor is renewed because ticks start again from 0.
        open_notes_ = {};
        open_pedals_ = {};
        cursor_.emplace(tempo_);
        std::uint64_t tick = 0;
        for (const smf::Event& event : track.events) {
            // Deltas of ignored events count too; skipping them would shift everything that
            // follows.
            tick += event.delta;
            if (const auto* message = std::get_if<smf::ChannelMessage>(&event.body)) {
                on_channel_message(index, tick, *message);
            } else if (const auto* meta = std::get_if<smf::MetaEvent>(&event.body)) {
                // The last name event of a track wins, and a track without one gets no entry.
                if (meta->type == smf::kMetaTrackName) names_[index] = to_lower(meta->data);
            }
        }
    }

    // Filled as the notes end, track by track, so the list is not in order of start time;
    // import_midi_bytes passes this order on.
    std::vector<MidiNote> notes;
    std::vector<Pedal> pedals;
    const std::map<std::size_t, std::string>& names() const { return names_; }

private:
    void on_channel_message(std::size_t index, std::uint64_t tick, const smf::ChannelMessage& m) {
        const bool note_on = m.kind() == smf::kNoteOn && m.data2 > 0;
        // MIDI allows a note-on with velocity 0 in place of a note-off, and many files use it.
        const bool note_off = m.kind() == smf::kNoteOff || (m.kind() == smf::kNoteOn && m.data2 == 0);
        if (note_on) {
            open_notes_[m.channel()][m.data1] = OpenNote{cursor_->ms(tick), m.data2};
        } else if (note_off) {
            close_note(index, tick, m);
        } else if (m.kind() == smf::kControlChange && (m.data1 == kSustain || m.data1 == kSoft)) {
            on_pedal(tick, m);
        }
    }

    void close_note(std::size_t index, std::uint64_t tick, const smf::ChannelMessage& m) {
        auto& slot = open_notes_[m.channel()][m.data1];
        // A note-off with no open note is ignored.
        if (!slot) return;
        const OpenNote open = *slot;
        slot.reset();
        if (m.data1 < kLowestKey || m.data1 > kHighestKey) return;
        // Both ends are rounded to whole milliseconds, so a very short note can come out as 0; it
        // is kept with a length of 1.
        const std::int64_t duration = std::max<std::int64_t>(cursor_->ms(tick) - open.start, 1);
        notes.push_back(MidiNote{index, open.start, duration, m.data1, open.velocity, m.channel(), false});
    }

    // Only crossings of the threshold matter, tracked per channel and controller. Values 70, 100
    // and 20 at 0, 50 and 200 ms give one pedal of 200 ms with value 70, since later values of a
    // pedal already down are ignored.
    void on_pedal(std::uint64_t tick, const smf::ChannelMessage& m) {
        const std::int64_t t = cursor_->ms(tick);
        auto& slot = open_pedals_[m.channel()][m.data1 == kSustain ? 0 : 1];
        const bool down = m.data2 >= kPedalDownThreshold;
        if (slot && !down) {
            pedals.push_back(Pedal{slot->start, std::max<std::int64_t>(t - slot->start, 1), m.data1, slot->value});
            slot.reset();
        } else if (!slot && down) {
            slot = OpenPedal{t, m.data2};
        }
    }

    const std::vector<TempoSegment>& tempo_;
    std::optional<TempoCursor> cursor_;
    std::array<std::array<std::optional<OpenNote>, 128>, 16> open_notes_{};
    std::array<std::array<std::optional<OpenPedal>, 2>, 16> open_pedals_{};
    std::map<std::size_t, std::string> names_;
};

enum class Verdict { none, left, right };

// Left hints are tested first, so a track named "Bass melody" counts as left.
Verdict verdict_of(const std::string& name) {
    const auto contains = [&](std::string_view hint) { return name.find(hint) != std::string::npos; };
    if (std::any_of(kLeftHandHints.begin(), kLeftHandHints.end(), contains)) return Verdict::left;
    if (std::any_of(kRightHandHints.begin(), kRightHandHints.end(), contains)) return Verdict::right;
    return Verdict::none;
}

bool hands_from_names(std::vector<MidiNote>& notes, const std::map<std::size_t, std::string>& track_names) {
    std::map<std::size_t, Verdict> verdicts;
    for (const auto& [track, name] : track_names) verdicts[track] = verdict_of(name);
    const auto verdict = [&](const MidiNote& n) {
        const auto found = verdicts.find(n.track);
        return found == verdicts.end() ? Verdict::none : found->second;
    };
    // All or nothing: one note on a track without a verdict rejects the names and leaves the notes
    // untouched. Tracks without notes have no say.
    if (std::any_of(notes.begin(), notes.end(), [&](const MidiNote& n) { return verdict(n) == Verdict::none; })) {
        return false;
    }
    for (auto& n : notes) n.left = verdict(n) == Verdict::left;
    return true;
}

// Splits by average pitch when the notes fall into exactly two groups, the lower group going left.
// Groups are tracks if at least two tracks hold notes, otherwise channels, so a file with three
// such tracks stays undecided even if it uses two channels.
bool hands_from_pitch_groups(std::vector<MidiNote>& notes) {
    std::map<std::size_t, int> distinct_tracks;
    for (const auto& n : notes) distinct_tracks[n.track] = 0;
    const bool by_track = distinct_tracks.size() >= 2;
    const auto group_of = [&](const MidiNote& n) -> std::size_t { return by_track ? n.track : n.channel; };

    struct Sum {
        double keys = 0.0;
        double count = 0.0;
    };
    std::map<std::size_t, Sum> groups;  // ordered by index: on equal means the lower index is left
    for (const auto& n : notes) {
        auto& sum = groups[group_of(n)];
        sum.keys += n.key;
        sum.count += 1.0;
    }
    if (groups.size() != 2) return false;
    const auto& [first, first_sum] = *groups.begin();
    const auto& [second, second_sum] = *std::next(groups.begin());
    // Groups with averages of 48 and 72 put the first on the left. Each group holds at least one
    // note, so neither count is 0.
    const bool second_lower = second_sum.keys / second_sum.count < first_sum.keys / first_sum.count;
    const std::size_t left_group = second_lower ? second : first;
    for (auto& n : notes) n.left = group_of(n) == left_group;
    return true;
}

// Reads until end of file rather than trusting the reported size, which only reserves memory; this
// also works for pipes and for a file that is still growing.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(path.string(), errno);
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        // A signal interrupted the call before any data arrived, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            throw_os_error(path.string(), error);
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

// ---- export ----

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    // A sum can pass the upper end only when b is positive, so the sign of b tells which limit was
    // crossed.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    // Here a negative b raises the result, so the limits are the other way round.
    return b < 0 ? INT64_MAX : INT64_MIN;
}

struct TimedMessage {
    std::int64_t tick = 0;
    smf::ChannelMessage message;
};

struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Milliseconds serve directly as ticks, given the division and tempo that the export writes. A
// start before the offset moves to 0 and keeps the full length: time 100, duration 50 and offset
// 120 give 0 to 50.
Span ticks_of(std::int64_t time, std::int64_t duration, std::int64_t offset) {
    const std::int64_t start = std::max<std::int64_t>(saturating_sub(time, offset), 0);
    return Span{start, saturating_add(start, std::max<std::int64_t>(duration, 1))};
}

enum class HandTrack { right, left };

// Builds one hand's track in absolute ticks and turns them into deltas at the end. Channels are
// given out in order of start time, and the messages are then sorted again because the note-offs
// of overlapping notes interleave with later note-ons.
smf::Track export_track(const SongNotes& song, HandTrack hand) {
    std::vector<TimedMessage> timed;
    const bool left = hand == HandTrack::left;
    struct Placed {
        Span span;
        std::uint8_t key;
        std::uint8_t velocity;
    };
    std::vector<Placed> placed;
    for (const Note& n : song.notes) {
        if (n.left != left) continue;
        // A note-on of velocity 0 reads back as a note-off, which would lose the note.
        placed.push_back({ticks_of(n.time, n.duration, song.offset_ms), static_cast<std::uint8_t>(n.note & 0x7F),
                          std::clamp<std::uint8_t>(n.velocity, 1, 127)});
    }
    // The channel search below remembers only when each channel falls free, so it needs the notes
    // in rising order of start.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.span.start < b.span.start; });
    // A second note-on of a sounding key ends the first one for every reader, so a note that
    // starts while another of its key still sounds goes to the next free channel.
    std::array<std::array<std::int64_t, 16>, 128> busy_until{};
    for (auto& key : busy_until) key.fill(std::numeric_limits<std::int64_t>::min());
    for (const Placed& p : placed) {
        auto& channels = busy_until[p.key];
        // A note may reuse a channel at the very tick where the previous one ends. For key 60,
        // notes at 0..500, 300..800 and 500..900 get channels 0, 1 and 0.
        const auto free =
            std::find_if(channels.begin(), channels.end(), [&](std::int64_t until) { return until <= p.span.start; });
        if (free == channels.end()) {
            throw Error(fmt::format("more than 16 notes of key {} sound at once at {} ms, more than a MIDI file holds",
                                    p.key, p.span.start));
        }
        *free = p.span.end;
        const auto channel = static_cast<std::uint8_t>(free - channels.begin());
        timed.push_back({p.span.start, {static_cast<std::uint8_t>(smf::kNoteOn | channel), p.key, p.velocity}});
        timed.push_back({p.span.end, {static_cast<std::uint8_t>(smf::kNoteOff | channel), p.key, 0}});
    }
    // Pedals are written once, to the right-hand track on channel 0; writing them to both tracks
    // would double them on import.
    if (!left) {
        for (const Pedal& p : song.pedals) {
            const Span span = ticks_of(p.time, p.duration, song.offset_ms);
            const std::uint8_t controller = p.controller & 0x7F;
            // At least 64, so that the press reads back as down here; the 0 at the end of the span
            // releases it.
            const auto value = std::clamp<std::uint8_t>(p.value, 64, 127);
            timed.push_back({span.start, {smf::kControlChange, controller, value}});
            timed.push_back({span.end, {smf::kControlChange, controller, 0}});
        }
    }
    // At equal ticks note-ons go last, so a key is released before it is struck again on the same
    // channel. Other messages keep their order of insertion, so pedals listed in time order
    // release before the next press.
    std::stable_sort(timed.begin(), timed.end(), [](const TimedMessage& a, const TimedMessage& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        return a.message.kind() != smf::kNoteOn && b.message.kind() == smf::kNoteOn;
    });

    smf::Track track;
    // The three extra events are the track name, the tempo and the end of the track.
    track.events.reserve(timed.size() + 3);
    track.events.push_back({0, smf::MetaEvent{smf::kMetaTrackName, left ? "Left hand" : "Right hand"}});
    // The three bytes are 500000 in big-endian order; with 500 ticks a quarter this makes one tick
    // one millisecond. The length is given so that the string is taken as raw bytes.
    track.events.push_back({0, smf::MetaEvent{smf::kMetaSetTempo, std::string("\x07\xA1\x20", 3)}});
    std::int64_t previous = 0;
    for (const TimedMessage& t : timed) {
        // Not negative, since the messages are sorted and ticks_of starts at 0 or later.
        const std::int64_t delta = t.tick - previous;
        if (delta > smf::kMaxDelta) {
            throw Error(fmt::format("a gap of {} ms between two events is too long for a MIDI file", delta));
        }
        track.events.push_back({static_cast<std::uint32_t>(delta), t.message});
        previous = t.tick;
    }
    track.events.push_back({0, smf::MetaEvent{smf::kMetaEndOfTrack, {}}});
    return track;
}

// Writes `bytes` to a fresh file beside `destination`, then renames it over the destination.
void replace_file(const std::filesystem::path& destination, const std::string& bytes) {
    // The temporary file must be in the destination's own folder, because rename does not work
    // across file systems.
    const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    std::string pattern = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
    // mkstemp overwrites the X's in place, so from here on `pattern` holds the real name of the
    // file.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw_os_error(destination.string(), errno);
    // Taking the error as an argument captures errno before close and unlink can change it.
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(pattern.c_str());
        throw_os_error(destination.string(), error);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        // A write may accept fewer bytes than it was given, so the loop goes on from where it
        // stopped.
        written += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file 0600; an exported file is an ordinary document.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) fail(errno);
    // close can still report a failed write. The `fail` helper is not used here because it would
    // close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        throw_os_error(destination.string(), error);
    }
    // The rename swaps the file in one step, so a reader finds either the old file or the whole
    // new one. It comes after fsync so that the name does not point to data that has yet to reach
    // the disk.
    if (::rename(pattern.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        throw_os_error(destination.string(), error);
    }
}

}  // namespace

std::vector<TempoSegment> build_tempo_map(const smf::Division& division, const std::vector<smf::Track>& tracks) {
    if (const auto* timecode = std::get_if<smf::TimecodeDivision>(&division)) {
        // Timecode ticks have a fixed length and ignore tempo events: 25 frames of 40 ticks make
        // 1000 ticks a second, or 1000 microseconds each.
        const double per_second = frames_per_second(timecode->frame_rate_code) * timecode->ticks_per_frame;
        return {TempoSegment{0, 0.0, 1'000'000.0 / per_second}};
    }
    const double q = std::get<smf::MetricalDivision>(division).ticks_per_quarter;
    // Checked here because each segment's tick length is divided by it below.
    if (q == 0) throw Error("zero ticks per beat");

    struct TempoChange {
        std::uint64_t tick;
        std::uint32_t tempo;
    };
    std::vector<TempoChange> changes;
    for (const smf::Track& track : tracks) {
        std::uint64_t tick = 0;
        for (const smf::Event& event : track.events) {
            tick += event.delta;
            const auto* meta = std::get_if<smf::MetaEvent>(&event.body);
            // A tempo event with fewer than three bytes is skipped, which keeps the read below
            // within its data.
            if (!meta || meta->type != smf::kMetaSetTempo || meta->data.size() < 3) continue;
            const auto* d = reinterpret_cast<const std::uint8_t*>(meta->data.data());
            changes.push_back({tick, (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2]});
        }
    }
    // Changes are gathered track by track, so with a stable sort the first track's change comes
    // first among those at one tick, and that is the one unique keeps.
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
    changes.erase(
        std::unique(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.tick == b.tick; }),
        changes.end());
    // Guarantees a segment at tick 0, on which TempoCursor and segment_ms rely.
    if (changes.empty() || changes.front().tick != 0) changes.insert(changes.begin(), {0, kDefaultTempo});

    std::vector<TempoSegment> map;
    map.reserve(changes.size());
    for (const auto& change : changes) {
        double start = 0.0;
        if (!map.empty()) {
            const TempoSegment& last = map.back();
            // Kept unrounded, so errors do not build up over many changes. At 480 ticks a quarter,
            // the default tempo up to tick 960 puts the next segment at 1000 ms; if its tempo is
            // 250000, tick 1440 falls at 1250 ms.
            start = last.start_ms + static_cast<double>(change.tick - last.tick) * last.us_per_tick / 1000.0;
        }
        map.push_back({change.tick, start, change.tempo / q});
    }
    return map;
}

// Uses the last segment that starts at or before the tick, so a change applies from its own tick
// on. The map must not be empty.
std::int64_t tick_to_ms(const std::vector<TempoSegment>& map, std::uint64_t tick) {
    auto after = std::upper_bound(map.begin(), map.end(), tick,
                                  [](std::uint64_t t, const TempoSegment& s) { return t < s.tick; });
    return segment_ms(after == map.begin() ? map.front() : *std::prev(after), tick);
}

Hands assign_midi_hands(std::vector<MidiNote>& notes, const std::map<std::size_t, std::string>& track_names) {
    if (hands_from_names(notes, track_names)) return Hands::decided;
    // Names come first because they state the hand outright. When the pitch groups do not decide
    // either, all notes are left marked as right.
    for (auto& n : notes) n.left = false;
    return hands_from_pitch_groups(notes) ? Hands::decided : Hands::undecided;
}

MidiImport import_midi_bytes(std::span<const std::uint8_t> bytes) {
    const smf::File file = smf::parse(bytes);
    const std::vector<TempoSegment> tempo = build_tempo_map(file.division, file.tracks);
    TrackScanner scanner(tempo);
    for (std::size_t i = 0; i < file.tracks.size(); ++i) scanner.scan(i, file.tracks[i]);
    if (scanner.notes.empty()) throw Error("the MIDI file has no notes");

    MidiImport result;
    // Has to run before the notes are copied below, since the copies take over `left`.
    result.hands = assign_midi_hands(scanner.notes, scanner.names());
    result.notes.reserve(scanner.notes.size());
    for (const MidiNote& n : scanner.notes) {
        result.notes.push_back(Note{n.time, n.duration, n.key, n.left, n.velocity, 0, false});
    }
    result.pedals = std::move(scanner.pedals);
    return result;
}

MidiImport import_midi_notes(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = read_whole_file(path);
    return import_midi_bytes(bytes);
}

// The track names written by export_track contain "right" and "left", so importing the file again
// decides the hands from them. Times come back with the song's offset already subtracted.
std::string song_midi_bytes(const SongNotes& song) {
    smf::File file;
    file.format = 1;
    file.division = smf::MetricalDivision{500};
    file.tracks.push_back(export_track(song, HandTrack::right));
    file.tracks.push_back(export_track(song, HandTrack::left));
    return smf::serialize(file);
}

// The bytes are complete before replace_file starts, so an export that throws leaves an existing
// destination untouched.
void write_notes_midi(const SongNotes& song, const std::filesystem::path& destination) {
    replace_file(destination, song_midi_bytes(song));
}

void write_song_midi(Database& db, std::string_view song_id, const std::filesystem::path& destination) {
    const std::optional<std::string> document = read_song_notes(db, song_id);
    if (!document) throw Error(fmt::format("no notes for song {}", song_id));
    write_notes_midi(parse_song_notes(*document), destination);
}

}  // namespace vorneth
