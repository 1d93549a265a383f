/*
 * Keeps the in-memory progress of running imports, shared between threads under one mutex, and
 * writes song titles to the database.
 */
#include "app/import/progress.h"

#include "app/library/invalidate.h"
#include "app/state.h"

namespace vorneth {

void set_import_progress(platform::AppHandle& app, std::string_view song_id, std::string_view stage, std::uint64_t done,
                         std::uint64_t total) {
    auto state = app_state(app);
    {
        // The inner scope releases the mutex before the announcement, so anyone who reads the
        // progress in response does not wait on this thread.
        std::lock_guard lock(state->import_progress_mutex);
        auto& entry = state->import_progress[std::string(song_id)];
        entry = ImportProgress{stage, done, total};
    }
    emit_invalidated(app, {InvalidationDomain::songs});
}

void clear_import_progress(platform::AppHandle& app, std::string_view song_id) {
    auto state = app_state(app);
    std::lock_guard lock(state->import_progress_mutex);
    if (auto it = state->import_progress.find(song_id); it != state->import_progress.end()) {
        state->import_progress.erase(it);
    }
}

// Announces nothing, so the caller has to. An id without a row changes nothing and raises no
// error.
void set_song_title(Database& db, std::string_view song_id, std::string_view title) {
    try {
        auto connection = db.lock();
        connection->execute("UPDATE songs SET title = ?2 WHERE id = ?1", song_id, title);
    } catch (...) {
        throw_with_context("set song title");
    }
}

}  // namespace vorneth
