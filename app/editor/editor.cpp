/*
 * Changes a song's stored notes and keeps whole-version snapshots of them for undo and redo. A
 * change holds the song's edit lock from loading the row to the end, and works out fingers before
 * anything is stored. The save writes the database first and updates the player after it, and the
 * replaced version enters the history only once that save has returned. Because histories_mutex is
 * not held during a save, a snapshot taken for undo has to be put back when the save throws.
 */
#include "app/editor/editor.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/editor/edit_op.h"
#include "app/notes/document.h"
#include "app/notes/fingering.h"
#include "app/notes/hands.h"
#include "core/player/engine.h"
#include "core/player/score.h"

namespace vorneth {
namespace {

Error no_notes(std::string_view song_id) { return Error(fmt::format("no notes for song {}", song_id)); }

EditState state_of(const EditHistory& history) { return {!history.undo.empty(), !history.redo.empty()}; }

// The caller holds histories_mutex. A song without a history gets an empty one, and the reference
// survives later insertions because map nodes do not move.
EditHistory& history_of(Editor& editor, std::string_view song_id) {
    auto it = editor.histories.find(song_id);
    if (it == editor.histories.end()) it = editor.histories.emplace(std::string(song_id), EditHistory{}).first;
    return it->second;
}

// The new version of a song: its pedals and offset as they were, the given notes sorted and
// re-fingered.
SongNotes refingered(HandModel& model, const SongNotes& current, std::vector<Note> notes) {
    SongNotes next{std::move(notes), current.pedals, current.offset_ms};
    sort_notes(next.notes);
    resuggest_fingers(model, next.notes);
    return next;
}

}  // namespace

SongLocks::Guard::~Guard() {
    if (owner_ == nullptr) return;
    entry_->second.mutex.unlock();
    // The entry outlives the unlock because this guard is still counted in users. With one holder
    // and one waiter the count is 2: the holder's release leaves 1 and keeps the entry, and the
    // waiter's own release erases it.
    std::lock_guard lock(owner_->mutex_);
    if (--entry_->second.users == 0) owner_->entries_.erase(entry_);
}

SongLocks::Guard SongLocks::lock(std::string_view song_id) {
    Entries::iterator entry;
    {
        std::lock_guard lock(mutex_);
        entry = entries_.try_emplace(std::string(song_id)).first;
        // Counted before the wait, under the map's lock, so a holder releasing meanwhile cannot
        // erase the entry this caller is about to lock.
        ++entry->second.users;
    }
    // Waits outside the map's lock, so other songs' edits go on meanwhile.
    entry->second.mutex.lock();
    return Guard(*this, entry);
}

std::size_t SongLocks::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

SongNotes load_edit_notes(Database& db, std::string_view song_id) {
    auto text = read_song_notes(db, song_id);
    if (!text) throw no_notes(song_id);
    return parse_song_notes(*text);
}

void resuggest_fingers(HandModel& model, std::vector<Note>& notes) {
    if (notes.empty()) return;
    for (auto& n : notes) {
        if (!n.finger_fixed) n.finger = 0;
    }
    const auto rows = predict_hands(model, notes);
    suggest_fingering(notes, rows);
}

void save_song_notes(Editor& editor, std::string_view song_id, const SongNotes& notes) {
    const auto text = song_notes_json(notes);
    std::int64_t changed = 0;
    {
        // The connection is given up at the end of this block, before the player is updated, so
        // the two locks never overlap.
        auto connection = editor.db->lock();
        changed = connection->execute("UPDATE song_notes SET notes = ?2 WHERE song_id = ?1", song_id, text);
    }
    // The song went away meanwhile: say so rather than report a save that stored nothing.
    if (changed == 0) throw no_notes(song_id);
    if (!editor.player) return;

    Score score = build_score(notes.notes);
    editor.player->update([&](PlayerShared& shared) {
        // Leaves only the callback: update still publishes the player state.
        if (shared.song_id != song_id) return;
        // Read before the call, since argument order is unspecified and the score may already have
        // been moved from.
        const double duration = score.duration_ms;
        shared.load_score(std::move(score), notes.pedals, duration, static_cast<double>(notes.offset_ms));
        ++shared.seek_count;
    });
}

EditState edit_state_for_song(Editor& editor, std::string_view song_id) {
    std::lock_guard lock(editor.histories_mutex);
    // Looks up without history_of, so asking for the state creates no entry.
    auto it = editor.histories.find(song_id);
    if (it == editor.histories.end()) return {};
    return state_of(it->second);
}

EditState apply_edit(Editor& editor, std::string_view song_id, const EditOp& op) {
    auto guard = editor.edit_locks.lock(song_id);
    SongNotes current = load_edit_notes(*editor.db, song_id);
    const SongNotes next = refingered(*editor.hand_model, current, apply_edit_op(current.notes, op));
    save_song_notes(editor, song_id, next);
    std::lock_guard lock(editor.histories_mutex);
    EditHistory& history = history_of(editor, song_id);
    if (history.undo.size() >= kUndoDepth) {
        // Makes room for one more: of 100 snapshots the oldest is dropped and 99 stay, so the push
        // below brings the list back to 100.
        history.undo.erase(history.undo.begin(), history.undo.end() - (kUndoDepth - 1));
    }
    history.undo.push_back(std::move(current));
    history.redo.clear();
    return state_of(history);
}

EditState undo_redo_edit(Editor& editor, std::string_view song_id, HistoryStep step) {
    auto guard = editor.edit_locks.lock(song_id);
    SongNotes current = load_edit_notes(*editor.db, song_id);
    auto from = [&](EditHistory& history) -> std::vector<SongNotes>& {
        return step == HistoryStep::undo ? history.undo : history.redo;
    };
    auto to = [&](EditHistory& history) -> std::vector<SongNotes>& {
        return step == HistoryStep::undo ? history.redo : history.undo;
    };

    SongNotes previous;
    {
        std::lock_guard lock(editor.histories_mutex);
        EditHistory& history = history_of(editor, song_id);
        auto& source = from(history);
        if (source.empty()) return state_of(history);
        previous = std::move(source.back());
        source.pop_back();
    }
    try {
        // Stored as it was: it was sorted and fingered when it was saved before.
        save_song_notes(editor, song_id, previous);
    } catch (...) {
        // The song's edit lock is still held, so its lists are exactly as they were left.
        std::lock_guard lock(editor.histories_mutex);
        // The save took previous by const reference, so it is still whole and returns to the end
        // it was popped from.
        from(history_of(editor, song_id)).push_back(std::move(previous));
        throw;
    }
    std::lock_guard lock(editor.histories_mutex);
    EditHistory& history = history_of(editor, song_id);
    to(history).push_back(std::move(current));
    return state_of(history);
}

std::string edit_state_json(EditState state) {
    return fmt::format(R"({{"canUndo":{},"canRedo":{}}})", state.can_undo, state.can_redo);
}

bool ensure_fingering(Editor& editor, std::string_view song_id) {
    auto guard = editor.edit_locks.lock(song_id);
    SongNotes notes = load_edit_notes(*editor.db, song_id);
    // One suggested finger marks the whole song as done. Pinned fingers do not count, so a fully
    // pinned song is saved again on each call.
    const bool suggested = std::any_of(notes.notes.begin(), notes.notes.end(),
                                       [](const Note& n) { return n.finger != 0 && !n.finger_fixed; });
    if (suggested || notes.notes.empty()) return false;
    sort_notes(notes.notes);
    resuggest_fingers(*editor.hand_model, notes.notes);
    save_song_notes(editor, song_id, notes);
    return true;
}

}  // namespace vorneth
