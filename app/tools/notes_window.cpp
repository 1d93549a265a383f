/*
 * Turns a time window of a song's note list into text rows or JSON objects that carry list indices
 * a caller can hand back for editing. The text path selects notes by onset, sorts pointers to
 * them, trims the selection to a cap, then groups near-simultaneous onsets into chords and writes
 * a left row and a right row. The JSON path is a plain scan in list order with its own cap.
 * Nothing is kept between calls, and the text helpers append to one buffer owned by the caller.
 */
#include "app/tools/notes_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace vorneth {
namespace {

constexpr std::array<std::string_view, 12> kPitchClasses = {"C",  "C#", "D",  "D#", "E",  "F",
                                                            "F#", "G",  "G#", "A",  "A#", "B"};

// Keeps a note's position in the full list beside it, so that sorting the selection does not lose
// the number an edit needs. The pointer borrows from the caller's span and must not outlive it.
struct Indexed {
    std::size_t index;
    const Note* note;
};

// Half-open, so a note at exactly the end belongs to the next window and is not shown twice. A
// note that began earlier and still sounds is left out.
bool in_window(const Note& note, std::int64_t from, std::int64_t to) { return note.time >= from && note.time < to; }

void append_song_time(fmt::memory_buffer& out, std::int64_t ms) {
    // Clamping first keeps the remainders below from turning negative. For 83456 they give 1, 83 %
    // 60 = 23 and 456; minutes are not folded into hours, so 3600000 reads 60:00.000.
    ms = std::max<std::int64_t>(ms, 0);
    fmt::format_to(std::back_inserter(out), "{}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

void append_pitch(fmt::memory_buffer& out, std::uint8_t note) {
    // For 61, 61 % 12 = 1 picks C# and 61 / 12 - 1 gives octave 4. The subtraction is done in int,
    // so notes 0 to 11 reach octave -1 without wrapping.
    fmt::format_to(std::back_inserter(out), "{}{}", kPitchClasses[note % 12], note / 12 - 1);
}

void append_note(fmt::memory_buffer& out, const Indexed& entry) {
    const Note& n = *entry.note;
    fmt::format_to(std::back_inserter(out), "#{} ", entry.index);
    append_pitch(out, n.note);
    if (n.finger == 0) {
        fmt::format_to(std::back_inserter(out), " f? ");
    } else {
        fmt::format_to(std::back_inserter(out), " f{}{} ", n.finger, n.finger_fixed ? "*" : "");
    }
    fmt::format_to(std::back_inserter(out), "{}ms v{}", n.duration, n.velocity);
}

// One hand's row of a chord; nothing when the hand has no note in it.
void append_row(fmt::memory_buffer& out, std::span<const Indexed> chord, bool left) {
    bool first = true;
    for (const auto& entry : chord) {
        if (entry.note->left != left) continue;
        if (first) {
            // Uses the chord's first onset, not this hand's, so both rows of a chord show the same
            // time even if one hand enters a few milliseconds later.
            append_song_time(out, chord.front().note->time);
            fmt::format_to(std::back_inserter(out), "  {}  ", left ? "L" : "R");
        } else {
            fmt::format_to(std::back_inserter(out), " \u00b7 ");
        }
        append_note(out, entry);
        first = false;
    }
    if (!first) out.push_back('\n');
}

// How many of the sorted selection the text shows: everything before the onset of the note past
// the cap, or, when the cap falls inside the first onset, that whole first onset.
std::size_t kept_count(const std::vector<Indexed>& sorted) {
    if (sorted.size() <= kTextWindowCap) return sorted.size();
    // Safe to index because the size is above the cap here. If entries 598 to 600 share an onset,
    // the search lands on 598 and the whole onset waits for the next window.
    const std::int64_t cutoff = sorted[kTextWindowCap].note->time;
    auto before_onset = [](const Indexed& entry, std::int64_t time) { return entry.note->time < time; };
    auto kept = std::lower_bound(sorted.begin(), sorted.begin() + kTextWindowCap, cutoff, before_onset);
    if (kept != sorted.begin()) return static_cast<std::size_t>(kept - sorted.begin());
    auto after_first = [](std::int64_t time, const Indexed& entry) { return time < entry.note->time; };
    // Reached when entries 0 to 600 share one onset. Returning 0 would make the follow-up call ask
    // for the same window forever, so the count runs past the cap to the end of that onset.
    return static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), cutoff, after_first) -
                                    sorted.begin());
}

}  // namespace

std::string format_song_time(std::int64_t ms) {
    fmt::memory_buffer out;
    append_song_time(out, ms);
    return fmt::to_string(out);
}

std::string pitch_name(std::uint8_t note) {
    fmt::memory_buffer out;
    append_pitch(out, note);
    return fmt::to_string(out);
}

std::string render_notes_text(std::string_view title, std::span<const Note> notes, std::int64_t duration_ms,
                              std::int64_t from, std::int64_t to) {
    std::vector<Indexed> selected;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (in_window(notes[i], from, to)) selected.push_back({i, &notes[i]});
    }
    // Both the binary searches in kept_count and the chord grouping need ascending onsets. Pitch
    // orders notes within an onset, and equal pitches keep list order.
    std::stable_sort(selected.begin(), selected.end(), [](const Indexed& a, const Indexed& b) {
        if (a.note->time != b.note->time) return a.note->time < b.note->time;
        return a.note->note < b.note->note;
    });
    const std::size_t kept = kept_count(selected);
    const std::span<const Indexed> shown(selected.data(), kept);

    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{}: {} notes over ", title, notes.size());
    append_song_time(out, duration_ms);
    fmt::format_to(std::back_inserter(out), ". Showing ");
    append_song_time(out, from);
    fmt::format_to(std::back_inserter(out), " to ");
    append_song_time(out, to);
    fmt::format_to(std::back_inserter(out),
                   " ({} notes).\nRows are chords (onsets within {} ms): time, hand, then each note as #index pitch "
                   "finger duration velocity; f? is an unknown finger and f3* one a person pinned. Pass the #index "
                   "values to edit_notes.\n\n",
                   kept, kChordToleranceMs);

    // The tolerance is measured from the chord's first note, not the previous one, so a run cannot
    // chain: onsets 0, 20 and 40 give a chord of 0 and 20, then a new one at 40.
    for (std::size_t begin = 0; begin < shown.size();) {
        const std::int64_t onset = shown[begin].note->time;
        std::size_t end = begin + 1;
        while (end < shown.size() && shown[end].note->time - onset <= kChordToleranceMs) ++end;
        const auto chord = shown.subspan(begin, end - begin);
        append_row(out, chord, true);
        append_row(out, chord, false);
        begin = end;
    }

    // The first note left out starts strictly later than the last one shown, so its onset is a
    // resume point that neither repeats nor skips notes. An empty selection is the one way to get
    // a count of 0.
    if (kept < selected.size()) {
        fmt::format_to(std::back_inserter(out), "\nStopped at {} notes; call again with from_ms={} for the rest.", kept,
                       selected[kept].note->time);
    } else if (kept == 0) {
        fmt::format_to(std::back_inserter(out), "No notes in this window.\n");
    }
    return fmt::to_string(out);
}

nlohmann::json notes_window_json(std::span<const Note> notes, std::int64_t from, std::int64_t to) {
    nlohmann::json window = nlohmann::json::array();
    // The cap counts notes taken, not notes scanned, while i stays the position in the whole list
    // that is written as the index.
    for (std::size_t i = 0; i < notes.size() && window.size() < kJsonWindowCap; ++i) {
        const Note& n = notes[i];
        if (!in_window(n, from, to)) continue;
        window.push_back({{"index", i},
                          {"time", n.time},
                          {"duration", n.duration},
                          {"note", n.note},
                          {"pitch", pitch_name(n.note)},
                          {"left", n.left},
                          {"velocity", n.velocity},
                          {"finger", n.finger},
                          {"fingerFixed", n.finger_fixed}});
    }
    return window;
}

}  // namespace vorneth
