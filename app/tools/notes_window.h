#pragma once
// Windows of a song's notes for callers who cannot see the piano roll: a span of song time
// [from, to) rendered as compact text (one row per chord and hand) or as JSON note objects.
// A note belongs to the window by its onset alone; its index is its position in the whole list.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/notes.h"

namespace vorneth {

inline constexpr std::int64_t kChordToleranceMs = 30;
inline constexpr std::size_t kTextWindowCap = 600;
inline constexpr std::size_t kJsonWindowCap = 600;

// 83456 -> "1:23.456"; negative values read as 0.
std::string format_song_time(std::int64_t ms);
// 60 -> "C4", 61 -> "C#4", 0 -> "C-1".
std::string pitch_name(std::uint8_t note);

// The text window: header, legend, one row per chord and hand, and a pointer to the rest when
// the cap stopped it. Notes sharing an onset are never split by the cap; when more than the
// cap share the window's first onset they are all shown, so the next window always moves on.
std::string render_notes_text(std::string_view title, std::span<const Note> notes, std::int64_t duration_ms,
                              std::int64_t from, std::int64_t to);

// The first notes of the window in list order, at most kJsonWindowCap of them.
nlohmann::json notes_window_json(std::span<const Note> notes, std::int64_t from, std::int64_t to);

}  // namespace vorneth
