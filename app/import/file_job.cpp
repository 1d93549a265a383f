/*
 * Runs a file import from copy to stored notes. run_file_import first copies the source into the
 * destination, and the later steps read only that copy. MIDI files are parsed, post-processed and
 * stored here, while other files go to the audio transcription. Whether a step throws or not,
 * control ends in finish_import, which receives the captured exception or null.
 */
#include "app/import/file_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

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

enum class CopySide { source, copy };
// Carries errno out of the copy as a value, so the later cleanup of the destination cannot
// overwrite it before the message is built.
struct CopyFailure {
    CopySide side;
    int errnum;
};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::optional<CopyFailure> copy_file_contents(const std::filesystem::path& source,
                                              const std::filesystem::path& destination) {
    File in(std::fopen(source.c_str(), "rb"), &std::fclose);
    if (!in) return CopyFailure{CopySide::source, errno};
    // The copy is the program's own, not the user's document: private whatever the umask.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return CopyFailure{CopySide::copy, errno};
    File out(::fdopen(fd, "wb"), &std::fclose);
    if (!out) {
        // errno is saved before close, which may change it. No stream owns the descriptor yet, so
        // it has to be closed by hand.
        const int error = errno;
        ::close(fd);
        return CopyFailure{CopySide::copy, error};
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), in.get());
        // fread returns 0 both at the end of the file and on an error; only ferror tells them
        // apart.
        if (count == 0 && std::ferror(in.get())) return CopyFailure{CopySide::source, errno};
        if (count == 0) break;
        if (std::fwrite(buffer.data(), 1, count, out.get()) != count) return CopyFailure{CopySide::copy, errno};
    }
    // A full disk may show only when the buffered tail reaches the file.
    if (std::fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0) return CopyFailure{CopySide::copy, errno};
    // fclose can itself report a failed write, so its result counts. release() gives up ownership
    // first, or the deleter would close the stream a second time.
    if (std::fclose(out.release()) != 0) return CopyFailure{CopySide::copy, errno};
    return std::nullopt;
}

}  // namespace

void copy_into_media(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const auto failure = copy_file_contents(source, destination);
    if (!failure) return;
    std::error_code ignored;  // there may be nothing to remove
    std::filesystem::remove(destination, ignored);
    const std::string reason = os_error_text(failure->errnum);
    log::error(kLogTarget, "copy {}: {}", source.string(), reason);
    if (failure->side == CopySide::copy) {
        throw Error(fmt::format("could not copy the file into the library: {}", reason));
    }
    throw Error(fmt::format("could not read the file: {}", reason));
}

void import_midi_song(platform::AppHandle& app, std::string_view song_id, const std::filesystem::path& path) {
    auto state = app_state(app);
    MidiImport midi = import_midi_notes(path);
    // The hand model is passed on only when the reader left the hands undecided; otherwise the
    // post-processing gets null.
    HandModel* model = midi.hands == Hands::undecided ? state->hand_model.get() : nullptr;
    const SongNotes finished = postprocess_notes(std::move(midi.notes), std::move(midi.pedals), model);
    std::int64_t duration_ms = 0;
    // The length is the latest note end, not the end of the last note to start: notes at 1000
    // lasting 5000 and at 4000 lasting 500 give 6000. Without notes it stays 0.
    for (const auto& note : finished.notes) duration_ms = std::max(duration_ms, note.time + note.duration);
    // A false result for a deleted song is not handled here, because finish_import looks the row
    // up again.
    store_import_result(*state->db, song_id, std::nullopt, duration_ms, song_notes_json(finished));
}

void run_file_import(FileImportJob job) {
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
        copy_into_media(job.source, job.destination);
        if (job.is_midi) {
            import_midi_song(*job.app, job.song_id, job.destination);
        } else {
            transcribe_song_audio(*job.app, job.song_id, job.destination);
        }
    } catch (...) {
        failure = std::current_exception();
        // After a failed copy the file is already gone; removing it again is then no error and
        // logs nothing.
        remove_failed_import_audio(job.destination);
    }
    finish_import(*job.app, job.song_id, job.kind, started, failure);
}

}  // namespace vorneth
