/*
 * Writes an import's outcome and closes it down. A successful import has stored its result through
 * store_import_result before finish_import runs; a failure reaches finish_import as an exception
 * pointer. finish_import reads the song row again, because the song may have been deleted
 * meanwhile, and from that picks one of three endings: success, recorded failure or removal of
 * leftover files. A failure the database will not take is handed to a coroutine on the runtime,
 * which outlives the import.
 */
#include "app/import/finish.h"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/import/progress.h"
#include "app/import/scrub.h"
#include "app/library/invalidate.h"
#include "app/library/songs.h"
#include "app/runtime/runtime.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_app_lib::import";
constexpr std::size_t kReportedErrorChars = 300;

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
    // Cutting at a character boundary keeps a multi-byte character whole. A length of 0 still
    // advances by one byte, so the loop moves on over such input.
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        const std::size_t length = utf8_char_length(text.substr(at));
        at += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, at));
}

}  // namespace

bool store_import_result(Database& db, std::string_view song_id, const std::optional<std::string>& audio_path,
                         std::int64_t duration_ms, const std::string& notes_json) {
    try {
        // The connection is declared before the transaction, so it is destroyed after it and a
        // rollback still has a connection to run on.
        auto connection = db.lock();
        Transaction transaction(*connection);
        // Clearing the error keeps a song that failed before from showing its old message once it
        // is ready. The number of changed rows also tells whether the song still exists.
        const auto changed = connection->execute(
            "UPDATE songs SET status = 'ready', audio_path = ?2, duration_ms = ?3, error = NULL WHERE id = ?1", song_id,
            audio_path, duration_ms);
        if (changed == 0) return false;  // the transaction rolls back on destruction
        // REPLACE lets a repeated import overwrite the notes of an earlier one.
        connection->execute("INSERT OR REPLACE INTO song_notes (song_id, notes) VALUES (?1, ?2)", song_id, notes_json);
        transaction.commit();
        return true;
    } catch (...) {
        throw_with_context("store import result");
    }
}

void mark_song_failed(Database& db, std::string_view song_id, std::string_view failure_text) {
    try {
        auto connection = db.lock();
        connection->execute("UPDATE songs SET status = 'failed', error = ?2 WHERE id = ?1", song_id, failure_text);
    } catch (...) {
        throw_with_context("mark song failed");
    }
}

namespace {

// The parameters are taken by value because the coroutine runs on after record_failure has
// returned; references would dangle.
boost::asio::awaitable<void> retry_record_failure(SharedDatabase db, std::string song_id, std::string failure_text,
                                                  std::chrono::milliseconds every) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // The wait comes first, since record_failure has just tried and failed. The loop ends only
        // when a write goes through; a song deleted meanwhile also ends it, as an UPDATE matching
        // no row does not throw.
        timer.expires_after(every);
        co_await timer.async_wait(boost::asio::use_awaitable);
        try {
            mark_song_failed(*db, song_id, failure_text);
            log::info(kLogTarget, "failure of {} recorded on a later try", song_id);
            co_return;
        } catch (const std::exception& e) {
            log::debug(kLogTarget, "could not record failure for {} yet: {}", song_id, error_text(e));
        }
    }
}

}  // namespace

void record_failure(SharedDatabase db, std::string song_id, std::string failure_text,
                    std::chrono::milliseconds retry_every) {
    try {
        mark_song_failed(*db, song_id, failure_text);
        return;
    } catch (const std::exception& e) {
        log::error(kLogTarget, "could not record failure for {}: {}; trying again", song_id, error_text(e));
    }
    runtime().spawn(retry_record_failure(std::move(db), std::move(song_id), std::move(failure_text), retry_every));
}

void remove_failed_import_audio(const std::filesystem::path& audio) {
    std::error_code error;
    // remove returns false without an error when the file does not exist, so a missing file counts
    // as done and only a real failure is logged.
    if (std::filesystem::remove(audio, error) || !error) return;
    log::warn(kLogTarget, "could not remove {}: {}", audio.string(), error.message());
}

void finish_import(platform::AppHandle& app, std::string_view song_id, std::string_view kind,
                   std::chrono::steady_clock::time_point started, std::exception_ptr failure) {
    // Cleared before the announcement further down, so a page that reloads the songs no longer
    // finds the import running.
    clear_import_progress(app, song_id);
    auto state = app_state(app);

    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> failure_text = failure ? std::optional(error_text(failure)) : std::nullopt;
    bool row_gone = false;
    try {
        const auto song = get_song_row(*state->db, song_id);
        if (song) {
            duration_ms = song->duration_ms;
        } else {
            // Set only when the lookup worked and found nothing. If the read throws, this stays
            // false, so a database error never leads to the song's files being deleted.
            row_gone = true;
        }
    } catch (const std::exception& e) {
        log::error(kLogTarget, "import {}: could not read the song: {}", song_id, e.what());
    }

    // A deleted song takes precedence over a failure: there is no row left to mark, and files
    // written after the deletion have to be removed here.
    if (row_gone) {
        log::info(kLogTarget, "import {} finished after its song was deleted", song_id);
        remove_song_files(state->media_dir, song_id);
        // Set although the import itself may have succeeded, so the event reports "ok" as false
        // with this text as its error.
        failure_text = "deleted during import";
    } else if (failure_text) {
        log::error(kLogTarget, "import {} failed: {}", song_id, *failure_text);
        record_failure(state->db, std::string(song_id), *failure_text);
    }

    // Comes after the failure is recorded, so a page that reloads on it can read the new status.
    emit_invalidated(app, {InvalidationDomain::songs, InvalidationDomain::song_notes});

    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The error is scrubbed before it is shortened; cutting first could split a link or path so
    // that it is no longer recognized. Durations go out in seconds, so 93500 ms becomes 93.5.
    nlohmann::json properties = {
        {"kind", kind},
        {"ok", !failure_text.has_value()},
        {"error", failure_text ? nlohmann::json(first_chars(scrub_error_text(*failure_text), kReportedErrorChars))
                               : nlohmann::json(nullptr)},
        {"secs", secs},
        {"song_s", duration_ms && !row_gone ? nlohmann::json(static_cast<double>(*duration_ms) / 1000.0)
                                            : nlohmann::json(nullptr)},
    };
    telemetry::capture_event("import_finished", std::move(properties));
    // The import's buffers are freed by now, but the heap keeps their pages for reuse in every
    // thread's arena: hand them back, or the program stays the size of its largest import.
    malloc_trim(0);
}

}  // namespace vorneth
