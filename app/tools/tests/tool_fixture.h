#pragma once
// A real application state over a fresh SQLite library, seeded with one song of each kind the
// tools treat differently, and a way to call tools and see what they announced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/player/player_state.h"
#include "app/state.h"
#include "app/tools/dispatch.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"

namespace vorneth::testing {

// What one call gave: the answer as compact JSON text, or the error's kind and display text.
struct ToolOutcome {
    int kind = -1;  // -1 for an answer
    std::string text;
    std::vector<std::string> invalidated;  // "db:invalidated" payloads, in order
};

// The four notes of the worked example, fingered, so loading them changes nothing.
inline SongNotes etude_notes() {
    SongNotes notes;
    notes.notes = {
        {0, 500, 60, false, 80, 1, false},
        {10, 480, 48, true, 70, 5, true},
        {20, 500, 64, false, 82, 0, false},
        {1000, 250, 62, false, 75, 2, false},
    };
    return notes;
}

class ToolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        AppStateSources sources;
        sources.data_dir = data.path() / "data";
        sources.resource_dir = build_dir() / "app" / "resources";
        sources.audio_host =
            std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
        sources.player_changed = emit_player_state;
        state = build_app_state(app, std::move(sources));
        app.manage(state);
        state->db->lock()->execute("DELETE FROM songs");
        add_song("s-pending", "Pending", SongStatus::importing, "2026-01-01T00:00:00Z");
        add_song("s-broken", "Broken", SongStatus::failed, "2026-01-02T00:00:00Z", "could not decode");
        add_song("s-bare", "Bare", SongStatus::ready, "2026-01-03T00:00:00Z");
        add_song("s-etude", "Etude", SongStatus::ready, "2026-01-04T00:00:00Z");
        store_notes("s-etude", etude_notes());
    }

    void add_song(const std::string& id, const std::string& title, SongStatus status, const std::string& created_at,
                  std::optional<std::string> error = std::nullopt) {
        Song song;
        song.id = id;
        song.title = title;
        song.source_kind = "midi";
        song.source = title + ".mid";
        song.status = status;
        song.error = std::move(error);
        song.created_at = created_at;
        insert_song_row(*state->db->lock(), song);
    }

    void store_notes(const std::string& id, const SongNotes& notes) {
        state->db->lock()->execute("INSERT OR REPLACE INTO song_notes (song_id, notes) VALUES (?1, ?2)", id,
                                   song_notes_json(notes));
    }

    SongNotes stored_notes(const std::string& id) { return parse_song_notes(read_song_notes(*state->db, id).value()); }

    // `Answer::text`: through the dispatcher's text form, as the HTTP route calls it.
    enum class Answer { value, text };
    ToolOutcome call(std::string_view name, std::string_view arguments, Answer answer = Answer::value) {
        const std::size_t seen = app.emitted().size();
        ToolOutcome outcome;
        try {
            outcome.text = answer == Answer::text ? dispatch_tool_call_text(app, name, arguments)
                                                  : dispatch_tool_call(app, name, arguments).dump();
        } catch (const ToolError& e) {
            outcome.kind = e.kind_number();
            outcome.text = e.what();
        }
        const auto emitted = app.emitted();
        for (std::size_t i = seen; i < emitted.size(); ++i) {
            if (emitted[i].event == "db:invalidated") outcome.invalidated.push_back(emitted[i].payload_json);
        }
        return outcome;
    }

    TempDir data;
    platform::HeadlessAppHandle app;
    std::shared_ptr<AppState> state;
};

}  // namespace vorneth::testing
