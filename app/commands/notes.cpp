/*
 * Serves the page's commands for reading, editing and exporting a song's notes. Reading turns the
 * stored text into one JSON answer that also carries the notes grouped into chords. An edit, undo
 * or redo goes through the editor, then announces that the notes changed and answers with the new
 * edit state. Export writes a MIDI file, but only to a path granted beforehand through
 * grant_save_path.
 */
#include "app/commands/notes.h"

#include <fmt/format.h>

#include "app/commands/path_grants.h"
#include "app/editor/edit_op.h"
#include "app/editor/editor.h"
#include "app/library/invalidate.h"
#include "app/notes/document.h"
#include "app/notes/midi.h"
#include "app/state.h"
#include "core/player/score.h"

namespace vorneth {
namespace {

// Separate from the grants for importing: a path handed over to be opened does not thereby become
// one that may be written.
commands::PathGrants& saved_paths() {
    static commands::PathGrants grants;
    return grants;
}

// Writes the chords as JSON text onto `out`, in the form [{"time":...,"notes":[...]},...]; no
// chords gives [].
void append_chords(std::string& out, const std::vector<Chord>& chords) {
    out += '[';
    for (std::size_t i = 0; i < chords.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("{{\"time\":{},\"notes\":", chords[i].time);
        out += notes_json(chords[i].notes);
        out += '}';
    }
    out += ']';
}

nlohmann::ordered_json edit_state_answer(EditState state) {
    // The editor's state comes as JSON text; parsing it into ordered_json keeps its field order
    // for the page.
    return nlohmann::ordered_json::parse(edit_state_json(state));
}

nlohmann::ordered_json get_song_notes(AppState& state, const std::string& id) {
    auto text = read_song_notes(*state.db, id);
    // A song without stored notes is answered with null, so the page can tell it from a failure.
    if (!text) return nullptr;
    return song_notes_answer(parse_song_notes(*text));
}

void export_midi(AppState& state, const std::string& id, const std::string& path) {
    // Checked before anything is read or written, so a refused path is left untouched.
    if (!saved_paths().granted(path))
        throw commands::Rejection("A song can only be exported to a file chosen in the save dialog");
    write_song_midi(*state.db, id, path);
}

// The edit commands' common ending: the page re-reads the notes, then gets the edit state.
nlohmann::ordered_json announce_edit(platform::AppHandle& app, EditState state) {
    emit_invalidated(app, {InvalidationDomain::song_notes});
    return edit_state_answer(state);
}

commands::Command history_command(HistoryStep step) {
    // `step` is captured by value because the command stays in the table long after
    // history_command has returned.
    return {commands::Runs::task, [step](commands::CommandCall& call) {
                auto state = call.state<AppState>("state");
                auto id = call.text("id");
                return announce_edit(call.app(), undo_redo_edit(*state->editor, id, step));
            }};
}

}  // namespace

void grant_save_path(const std::filesystem::path& path) { saved_paths().grant(path); }

// Builds the answer as text from the ready-made JSON pieces and parses the whole at the end. Each
// piece must be valid JSON by itself, or the parse throws.
nlohmann::ordered_json song_notes_answer(const SongNotes& song) {
    const auto [left, right] = group_chords(song.notes);
    std::string out = "{\"notes\":";
    out += notes_json(song.notes);
    out += ",\"pedals\":";
    out += pedals_json(song.pedals);
    // In a format string a doubled brace prints one, so this opens "chords" with a single brace.
    out += fmt::format(",\"offsetMs\":{},\"chords\":{{\"left\":", song.offset_ms);
    append_chords(out, left);
    out += ",\"right\":";
    append_chords(out, right);
    // Plain text, not a format string: the two braces close "chords" and the whole answer.
    out += "}}";
    return nlohmann::ordered_json::parse(out);
}

void add_notes_commands(commands::CommandTable& table) {
    using commands::Runs;
    table["get_song_notes"] = {Runs::task, [](commands::CommandCall& call) {
                                   auto state = call.state<AppState>("state");
                                   return get_song_notes(*state, call.text("id"));
                               }};
    table["export_midi"] = {Runs::task, [](commands::CommandCall& call) {
                                auto state = call.state<AppState>("state");
                                auto id = call.text("id");
                                export_midi(*state, id, call.text("path"));
                                return nlohmann::ordered_json();
                            }};
    table["edit_notes"] = {Runs::task, [](commands::CommandCall& call) {
                               auto state = call.state<AppState>("state");
                               auto id = call.text("id");
                               // The operation is read in full before apply_edit runs, so a
                               // malformed one is rejected with the notes unchanged and nothing
                               // announced.
                               auto op = call.record<EditOp>("op");
                               return announce_edit(call.app(), apply_edit(*state->editor, id, op));
                           }};
    table["undo_edit"] = history_command(HistoryStep::undo);
    table["redo_edit"] = history_command(HistoryStep::redo);
    // Only asks for the state, so unlike the edits it announces nothing.
    table["edit_state"] = {Runs::inline_call, [](commands::CommandCall& call) {
                               auto state = call.state<AppState>("state");
                               return edit_state_answer(edit_state_for_song(*state->editor, call.text("id")));
                           }};
}

}  // namespace vorneth
