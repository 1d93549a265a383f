#pragma once
// The note editor's state inside the application state. Only the data lives here; the edit
// operations come with the command layer.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/library/database/connection.h"
#include "core/notes.h"

namespace vorneth {

class Player;
class HandModel;

// Undo and redo snapshots of one song's notes, kept in memory only.
struct EditHistory {
    std::vector<SongNotes> undo;
    std::vector<SongNotes> redo;
};

struct Editor {
    SharedDatabase db;
    std::shared_ptr<Player> player;
    std::shared_ptr<HandModel> hand_model;
    // A plain mutex: an edit that fails by exception must not poison every later edit.
    std::mutex histories_mutex;
    std::map<std::string, EditHistory, std::less<>> histories;

    // Drops a song's undo and redo lists (when it is deleted).
    void forget(std::string_view song_id) {
        std::lock_guard lock(histories_mutex);
        if (auto it = histories.find(song_id); it != histories.end()) histories.erase(it);
    }
};

}  // namespace vorneth
