#pragma once
// The note editor: every change of a song's stored notes that is not an import. An edit is
// applied to the stored notes, re-sorted, re-fingered, saved, handed to the player when that song
// is loaded, and recorded in the song's undo history (in memory only, 100 steps deep).
//
// Edits of one song are serialised by a per-song edit lock held from loading the notes to the
// history step, so overlapping edits all take effect. That lock is always taken first; the
// database, player and history locks are each taken alone and briefly inside it.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/database/connection.h"
#include "core/notes.h"

namespace vorneth {

class Player;
class HandModel;
struct EditOp;

inline constexpr std::size_t kUndoDepth = 100;

// Undo and redo snapshots of one song's notes, oldest first, kept in memory only.
struct EditHistory {
    std::vector<SongNotes> undo;
    std::vector<SongNotes> redo;
};

// One mutex per song id, alive while someone holds or waits for it.
class SongLocks {
    struct Entry {
        std::mutex mutex;
        std::size_t users = 0;
    };
    using Entries = std::map<std::string, Entry, std::less<>>;

public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class SongLocks;
        Guard(SongLocks& owner, Entries::iterator entry) : owner_(&owner), entry_(entry) {}
        SongLocks* owner_;
        Entries::iterator entry_;
    };

    // Blocks until no other guard of this song is held.
    [[nodiscard]] Guard lock(std::string_view song_id);
    // Songs with a live entry (held or awaited).
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    Entries entries_;
};

struct Editor {
    SharedDatabase db;
    std::shared_ptr<Player> player;
    std::shared_ptr<HandModel> hand_model;
    SongLocks edit_locks;
    // A plain mutex: an edit that fails by exception must not poison every later edit.
    std::mutex histories_mutex;
    std::map<std::string, EditHistory, std::less<>> histories;

    // Drops a song's undo and redo lists (when it is deleted). The caller holds the song's edit
    // lock, so that no edit in flight records a step after the song is gone.
    void forget(std::string_view song_id) {
        std::lock_guard lock(histories_mutex);
        if (auto it = histories.find(song_id); it != histories.end()) histories.erase(it);
    }
};

struct EditState {
    bool can_undo = false;
    bool can_redo = false;
    bool operator==(const EditState&) const = default;
};

enum class HistoryStep { undo, redo };

// The song's stored notes. Throws "no notes for song {id}" without a notes row, or the reader's error.
SongNotes load_edit_notes(Database& db, std::string_view song_id);

// Clears every unpinned finger and suggests fingers with the hand model; pinned notes keep
// theirs and no note changes hand. An empty list is left alone. Throws the hand model's error,
// leaving the unpinned fingers cleared.
void resuggest_fingers(HandModel& model, std::vector<Note>& notes);

// Stores the notes and brings the player up to date: a loaded song gets the new score at its
// position (the recording re-aligned), and the player state is published in every case.
// Throws "no notes for song {id}" when the song has no notes row any more, or the database's error;
// the player is then left alone.
void save_song_notes(Editor& editor, std::string_view song_id, const SongNotes& notes);

// Applies one edit, re-sorts and re-fingers, saves and records the undo step (emptying redo).
EditState apply_edit(Editor& editor, std::string_view song_id, const EditOp& op);

// Stores the last snapshot of the undo (or redo) list and moves the notes it replaced to the
// other list. Nothing to take: nothing changes. A failed save puts both lists back as they were.
EditState undo_redo_edit(Editor& editor, std::string_view song_id, HistoryStep step);

EditState edit_state_for_song(Editor& editor, std::string_view song_id);

// {"canUndo":...,"canRedo":...}
std::string edit_state_json(EditState state);

// True when some note carries a finger the program suggested (set and not pinned): such notes
// were fingered before, and ensure_fingering leaves them alone.
bool has_suggested_fingers(const std::vector<Note>& notes);

// Suggests fingers for a song that carries none of its own suggestions yet (every note fingerless
// or pinned) and saves them, outside the history. Answers whether it saved.
bool ensure_fingering(Editor& editor, std::string_view song_id);

}  // namespace vorneth
