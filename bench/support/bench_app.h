#pragma once
// What the library and API benches share: the songs of a made-up library, and the program's state
// and local API started headless over a data folder.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/api/local_api.h"
#include "app/database/connection.h"
#include "app/library/songs.h"
#include "app/state.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"
#include "platform/shell/app_handle.h"

namespace vorneth::bench {

// Song `i` of a library of ready songs, half of them from links, each with its own creation time
// (distinct below 360,000 songs).
inline Song library_song(std::int64_t i) {
    Song song;
    song.id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    song.title = fmt::format("Nocturne Op. {} No. {}", i / 3, i % 3);
    song.source_kind = i % 2 == 0 ? "url" : "file";
    song.source = i % 2 == 0 ? fmt::format("https://www.example.com/watch?v={}", i) : "/music/song.mp3";
    song.audio_path = fmt::format("/data/media/{}.m4a", song.id);
    song.duration_ms = 180000 + i;
    song.status = SongStatus::ready;
    song.created_at = fmt::format("2024-01-01T00:{:02}:{:02}.{:03}+00:00", i / 6000 % 60, i / 100 % 60, i % 1000);
    return song;
}

// Adds songs `from` to `to` (exclusive) of that library in one transaction.
inline void add_library_songs(Database& db, std::int64_t from, std::int64_t to) {
    auto connection = db.lock();
    Transaction transaction(*connection);
    for (std::int64_t i = from; i < to; ++i) insert_song_row(*connection, library_song(i));
    transaction.commit();
}

// The program's state over `home`/data with an offline audio host, and its local API on a free
// loopback port; the API is null, with the reason on stderr, when it did not start.
struct HeadlessApi {
    platform::HeadlessAppHandle app;
    std::shared_ptr<AppState> state;
    std::shared_ptr<api::ApiState> api;

    explicit HeadlessApi(const std::filesystem::path& home) {
        AppStateSources sources;
        sources.data_dir = home / "data";
        sources.resource_dir = testing::build_dir() / "app" / "resources";
        sources.audio_host =
            std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
        state = build_app_state(app, sources);
        app.manage(state);
        api = api::start_local_api(app, api::LocalApiConfig{.loopback_port = 0, .limits = {}});
        if (!api) std::cerr << "the local API did not start\n";
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", api->port); }
};

}  // namespace vorneth::bench
