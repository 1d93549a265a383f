#include "app/player/load.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "app/editor/editor.h"
#include "app/library/invalidate.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "base/thread.h"
#include "core/player/recording.h"

namespace vorneth {
namespace {

// A song without a notes row (still importing, failed, or no song at all) is not loaded; the
// editor's "no notes" failure must not hide that answer. Its other failures end the load.
void ensure_fingering_if_noted(AppState& state, std::string_view song_id) {
    try {
        ensure_fingering(*state.editor, song_id);
    } catch (const std::exception&) {
        if (!read_song_notes(*state.db, song_id)) return;
        throw;
    }
}

std::optional<SongNotes> stored_notes(Database& db, std::string_view song_id) {
    auto text = read_song_notes(db, song_id);
    if (!text) return std::nullopt;
    return parse_song_notes(*text);
}

enum class SongAudio { none, recording };

// Hands the notes to the player: another song starts stopped at 0 without the old recording;
// the loaded song again keeps its position. Speed, source and wait choices stay, except that a
// song without a recording plays the piano.
void install_song(Player& player, std::string_view song_id, const SongNotes& notes, SongAudio audio) {
    Score score = build_score(notes.notes);
    auto intervals = pedal_intervals(notes.pedals);
    const double duration = score.duration_ms;
    const auto offset = static_cast<double>(notes.offset_ms);
    // The old recording is freed after the lock is released, never inside it.
    std::shared_ptr<const BackingTrack> dropped;
    player.update([&](PlayerShared& s) {
        if (s.song_id == song_id) {
            s.load_score(std::move(score), notes.pedals, duration, offset);
        } else {
            s.song_id = std::string(song_id);
            s.left_chords = std::move(score.left);
            s.right_chords = std::move(score.right);
            s.pedal_intervals = std::move(intervals);
            s.duration_ms = duration;
            s.offset_ms = offset;
            s.playing = false;
            s.pressed.clear();
            s.onsets.clear();
            s.seek_to(0);
            dropped = std::exchange(s.track, nullptr);
        }
        if (audio == SongAudio::none) s.source = PlaybackSource::piano;
        ++s.seek_count;
    });
}

}  // namespace

bool load_song_into_player(platform::AppHandle& app, std::string_view song_id) {
    auto state = app_state(app);
    ensure_fingering_if_noted(*state, song_id);
    auto song = get_song_row(*state->db, song_id);
    auto notes = stored_notes(*state->db, song_id);
    if (!song || !notes) {
        emit_invalidated(app, {InvalidationDomain::song_notes});
        return false;
    }

    const SongAudio audio = song->audio_path ? SongAudio::recording : SongAudio::none;
    install_song(*state->player, song_id, *notes, audio);
    if (song->audio_path) {
        try {
            start_recording_load(state->player, *song->audio_path, std::string(song_id));
        } catch (const std::exception& e) {
            fatal(fmt::format("spawn recording thread: {}", error_text(e)));
        }
    }
    emit_invalidated(app, {InvalidationDomain::song_notes});
    telemetry::capture_event("song_loaded",
                             {{"source_kind", song->source_kind}, {"has_audio", audio == SongAudio::recording}});
    return true;
}

}  // namespace vorneth
