#include "app/import/file_job.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/import/finish.h"
#include "app/import/transcribe_audio.h"
#include "app/notes/align.h"
#include "app/notes/document.h"
#include "app/notes/midi.h"
#include "app/state.h"
#include "base/error.h"
#include "base/log.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_app_lib::import";

void copy_into_media(const FileImportJob& job) {
    std::error_code ec;
    std::filesystem::copy_file(job.source, job.destination, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) return;
    const std::string reason = os_error_text(ec.value());
    log::error(kLogTarget, "copy {}: {}", job.source.string(), reason);
    throw Error(fmt::format("could not read the file: {}", reason));
}

}  // namespace

void import_midi_song(platform::AppHandle& app, std::string_view song_id, const std::filesystem::path& path) {
    auto state = app_state(app);
    MidiImport midi = import_midi_notes(path);
    HandModel* model = midi.hands == Hands::undecided ? state->hand_model.get() : nullptr;
    const SongNotes finished = postprocess_notes(std::move(midi.notes), std::move(midi.pedals), model);
    std::int64_t duration_ms = 0;
    for (const auto& note : finished.notes) duration_ms = std::max(duration_ms, note.time + note.duration);
    store_import_result(*state->db, song_id, std::nullopt, duration_ms, song_notes_json(finished));
}

void run_file_import(FileImportJob job) {
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
        copy_into_media(job);
        if (job.is_midi) {
            import_midi_song(*job.app, job.song_id, job.destination);
        } else {
            transcribe_song_audio(*job.app, job.song_id, job.destination);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    finish_import(*job.app, job.song_id, job.kind, started, failure);
}

}  // namespace vorneth
