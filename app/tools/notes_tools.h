#pragma once
// A song's notes as the note tools load them: fingered on first sight when the song is ready,
// with the song's title and duration.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/notes.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

struct ToolNotes {
    std::string title;
    SongNotes notes;
    std::int64_t duration_ms = 0;  // the song's, else the latest note end, else 0
};

// Throws "no song with id {id}", "{title} has no notes yet (status {Status})", or the error of the
// fingering, the database or the notes reader. A ready song whose notes carry no suggested finger
// gets hands and fingers suggested and saved first, and the page is told its notes changed.
ToolNotes load_tool_notes(platform::AppHandle& app, std::string_view id);

}  // namespace vorneth
