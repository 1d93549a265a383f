#pragma once
// The one application state: folders, the database, the models, the editor, the player and the
// progress of running imports. Built once at start and shared with everything that needs it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/database/connection.h"
#include "app/editor/editor.h"
#include "app/library/songs.h"
#include "app/notes/hands.h"
#include "base/lazy.h"
#include "core/player/engine.h"
#include "platform/audio/device.h"
#include "platform/shell/app_handle.h"
#include "transcribe/weights.h"

namespace vorneth {

struct AppState {
    std::filesystem::path data_dir;
    std::filesystem::path media_dir;
    std::filesystem::path models_dir;
    std::filesystem::path soundfont_dir;
    std::filesystem::path library_dir;
    SharedDatabase db;
    // Loaded in the background once the window shows; an import that comes sooner waits for
    // that load, and one after a failed load tries again.
    std::shared_ptr<Lazy<Transcriber>> transcriber;
    std::shared_ptr<HandModel> hand_model;
    std::shared_ptr<std::filesystem::path> ytdlp_path;
    std::shared_ptr<Editor> editor;
    std::shared_ptr<Player> player;

    std::mutex import_progress_mutex;
    ImportProgressMap import_progress;

    // The "player" thread lives as long as the state, which lives until the process ends.
    std::unique_ptr<PlayerThread> player_thread;
};

// Where the state comes from; the defaults are the platform's folders and sound devices.
struct AppStateSources {
    std::optional<std::filesystem::path> data_dir;
    std::filesystem::path resource_dir;
    // The library, when it was opened already (the setup hook opens it before the window); empty:
    // opened here.
    SharedDatabase library;
    std::shared_ptr<platform::audio::Host> audio_host;
    // Makes the recording renderer of each output stream; empty keeps the recording silent.
    RecordingRendererFactory recording;
    // Paces the "player" thread; empty: every 33 ms.
    std::shared_ptr<PlayerThread::PollClock> poll_clock;
    // Where the decoded piano is kept between runs; none: decoded at every start.
    std::optional<std::filesystem::path> piano_cache;
    // Blocks until the piano samples may be decoded (when no cache serves them); empty: at once.
    std::function<void()> before_piano_decoding;
    // Blocks until the transcription models may load on the "models" thread; empty: no such
    // thread, the first use loads them.
    std::function<void()> before_model_loading;
    // Tells of every change of the player's state (the program emits "player:state"); empty: no one.
    std::function<void(platform::AppHandle&, const PlayerState&)> player_changed;
};
AppStateSources platform_app_state_sources();

// The library database in the data folder.
inline constexpr const char* kLibraryFileName = "vorneth.sqlite";
// The cache of the decoded piano samples, in the data folder.
inline constexpr const char* kPianoCacheFileName = "piano.pcm16";
// The managed copy of the yt-dlp tool in the data folder, the copy beside the executable and the
// release asset all have this name.
inline constexpr const char* kYtDlpFileName = "yt-dlp";

// Called once the main window shows: the piano samples decode and the models load after it,
// never against it.
void note_main_window_shown();

// Builds the state: folders, database (migrated, interrupted imports failed), demo pieces,
// models (checked here, loaded on the "models" thread), and the "soundfont" and "player" threads.
// Throws on a boot failure.
std::shared_ptr<AppState> build_app_state(platform::AppHandle& app, AppStateSources sources);

// The registered state; throws "state not managed ..." before the setup hook has registered it.
std::shared_ptr<AppState> app_state(const platform::AppHandle& app);

}  // namespace vorneth
