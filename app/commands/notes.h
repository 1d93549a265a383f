#pragma once
// The page's notes commands: "get_song_notes", "export_midi", "edit_notes", "undo_edit",
// "redo_edit" and "edit_state". A song is exported only to a file the user chose in the save
// dialog during this run; the page cannot name other paths.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.h"
#include "core/notes.h"

namespace vorneth {

// Marks a path as chosen in the save dialog.
void grant_save_path(const std::filesystem::path& path);

// {"notes":[...],"pedals":[...],"offsetMs":N,"chords":{"left":[...],"right":[...]}}, each chord
// {"time":N,"notes":[...]}.
nlohmann::ordered_json song_notes_answer(const SongNotes& song);

void add_notes_commands(commands::CommandTable& table);

}  // namespace vorneth
