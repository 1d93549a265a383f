#include "app/state.h"

#include <fmt/format.h>

#include "app/database/schema.h"
#include "app/library/demo_pieces.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/thread.h"
#include "core/player/recording.h"
#include "platform/audio/alsa.h"
#include "platform/folders.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_app_lib::state";

void seed_and_log(Database& db, const std::filesystem::path& library_dir, const std::filesystem::path& media_dir) {
    try {
        const auto seeded = seed_demo_pieces(db, library_dir, media_dir);
        if (seeded > 0) log::info(kLogTarget, "seeded {} bundled pieces", seeded);
    } catch (const std::exception& e) {
        log::error(kLogTarget, "bundled library: {}", error_text(e));
    }
}

void fail_interrupted_imports(Database& db) {
    try {
        const auto count = mark_interrupted_imports(db);
        if (count > 0) log::info(kLogTarget, "{} interrupted imports marked failed", count);
    } catch (const std::exception& e) {
        log::error(kLogTarget, "interrupted imports: {}", error_text(e));
    }
}

// Should the window never show, the piano decodes and the models load all the same after this long.
constexpr std::chrono::seconds kWindowWaitBound{5};

OneShotEvent& main_window_shown() {
    static OneShotEvent shown;
    return shown;
}

// Blocks until the main window shows, or the bound has passed.
std::function<void()> after_window_shows(std::string_view work) {
    return [work] {
        if (!main_window_shown().wait_for(kWindowWaitBound))
            log::warn(kLogTarget, "window not shown after {} s: {} anyway", kWindowWaitBound.count(), work);
    };
}

// Loads the models off the start, once `before` lets it, so the first import finds them ready.
// Not joined: the thread ends with its load, or with the process. The load is the Lazy's own, so
// an import that comes sooner waits for this very load instead of making a second one.
void start_model_loading(std::shared_ptr<Lazy<Transcriber>> transcriber, std::function<void()> before) {
    try {
        spawn_thread("models", [transcriber = std::move(transcriber), before = std::move(before)] {
            before();
            try {
                transcriber->get();
            } catch (const std::exception& e) {
                // The next use tries again; an import reports the failure on its song.
                log::error(kLogTarget, "loading the transcription models: {}", error_text(e));
            }
        });
    } catch (const std::exception& e) {
        fatal(fmt::format("spawn models thread: {}", error_text(e)));
    }
}

}  // namespace

void note_main_window_shown() { main_window_shown().set(); }

AppStateSources platform_app_state_sources() {
    AppStateSources sources;
    sources.data_dir = platform::data_folder();
    sources.resource_dir = platform::resource_folder();
    sources.audio_host = platform::audio::alsa_host();
    sources.recording = make_stretched_recording;
    if (sources.data_dir) sources.piano_cache = *sources.data_dir / kPianoCacheFileName;
    sources.before_piano_decoding = after_window_shows("decoding the piano");
    sources.before_model_loading = after_window_shows("loading the models");
    return sources;
}

std::shared_ptr<AppState> build_app_state(platform::AppHandle& app, AppStateSources sources) {
    if (!sources.data_dir) throw Error("no data directory");
    auto state = std::make_shared<AppState>();
    state->data_dir = *sources.data_dir;
    state->media_dir = state->data_dir / "media";
    platform::create_private_folder(state->media_dir);
    // A data folder made before it was kept private loses its group and world access.
    std::error_code private_error;
    std::filesystem::permissions(state->data_dir, std::filesystem::perms::owner_all, private_error);
    if (private_error)
        log::warn(kLogTarget, "could not make {} private: {}", state->data_dir.string(), private_error.message());

    state->models_dir = sources.resource_dir / "models";
    state->soundfont_dir = sources.resource_dir / "soundfonts" / "salamander";
    state->library_dir = sources.resource_dir / "library";

    state->db =
        sources.library ? std::move(sources.library) : open_library_database(state->data_dir / kLibraryFileName);
    // Nothing can still be importing at start: rows left so by a crash would never finish.
    fail_interrupted_imports(*state->db);
    seed_and_log(*state->db, state->library_dir, state->media_dir);

    // A missing, truncated or foreign model file fails the start here; the load itself, seconds
    // long, runs on the "models" thread once the window shows.
    require_transcriber_files(state->models_dir);
    state->transcriber =
        std::make_shared<Lazy<Transcriber>>([models = state->models_dir] { return load_transcriber(models); });
    state->hand_model = std::make_shared<HandModel>(HandModel::load(state->models_dir / "hands.onnx"));
    state->ytdlp_path = std::make_shared<std::filesystem::path>(state->data_dir / kYtDlpFileName);

    auto soundfont = std::make_shared<SoundfontCell>();
    SoundfontSource piano(state->soundfont_dir);
    piano.cache = std::move(sources.piano_cache);
    piano.before_decoding = std::move(sources.before_piano_decoding);
    try {
        start_soundfont_thread(std::move(piano), soundfont);
    } catch (const std::exception& e) {
        fatal(fmt::format("spawn soundfont thread: {}", error_text(e)));
    }
    auto on_change = [&app, changed = std::move(sources.player_changed)](PlayerState snapshot) {
        if (changed) changed(app, snapshot);
    };
    state->player = std::make_shared<Player>(on_change, soundfont, std::move(sources.recording));
    try {
        state->player_thread =
            std::make_unique<PlayerThread>(state->player, std::move(sources.audio_host), std::move(sources.poll_clock));
    } catch (const std::exception& e) {
        fatal(fmt::format("spawn player thread: {}", error_text(e)));
    }

    state->editor = std::make_shared<Editor>();
    state->editor->db = state->db;
    state->editor->player = state->player;
    state->editor->hand_model = state->hand_model;
    // Last, so a start that fails above leaves no load running.
    if (sources.before_model_loading) start_model_loading(state->transcriber, std::move(sources.before_model_loading));
    return state;
}

std::shared_ptr<AppState> app_state(const platform::AppHandle& app) { return app.state<AppState>(); }

}  // namespace vorneth
