/*
 * Orders notes and moves a song in time so that its first note falls on a fixed lead-in.
 */
#include "core/notes.h"

#include <algorithm>

#include "core/player/saturating.h"

namespace vorneth {

namespace {
constexpr std::int64_t kLeadInMs = 2000;
}

void sort_notes(std::vector<Note>& notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.note < b.note;
    });
}

SongNotes shift_to_lead_in(std::vector<Note> notes, std::vector<Pedal> pedals) {
    // The front note must be the earliest, so notes come in sorted. A first note at 500 gives
    // offset 1500; one at 5000 gives -3000. Without notes, pedals stay put.
    const std::int64_t offset = notes.empty() ? 0 : saturating_sub(kLeadInMs, notes.front().time);
    for (auto& n : notes) n.time = saturating_add(n.time, offset);
    for (auto& p : pedals) p.time = saturating_add(p.time, offset);
    return SongNotes{std::move(notes), std::move(pedals), offset};
}

}  // namespace vorneth
