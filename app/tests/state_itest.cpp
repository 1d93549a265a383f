#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/state.h"
#include "base/error.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"

namespace vorneth {
namespace {

using testing::failure_of;

namespace fs = std::filesystem;
using testing::TempDir;

fs::path built_resources() { return testing::build_dir() / "app" / "resources"; }

AppStateSources sources_for(const fs::path& data, const fs::path& resources) {
    AppStateSources sources;
    sources.data_dir = data;
    sources.resource_dir = resources;
    sources.audio_host = std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
    return sources;
}

// Threads name themselves once they run, so give a new one a moment.
bool thread_named(const std::string& name) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            if (testing::read_file(entry.path() / "comm") == name + "\n") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(BuildAppState, FreshDataFolderGetsEverything) {
    TempDir home;
    platform::HeadlessAppHandle app;
    const fs::path data = home / "app.vorneth.desktop";
    auto state = build_app_state(app, sources_for(data, built_resources()));

    struct stat info {};
    ASSERT_EQ(stat(state->media_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(*state->ytdlp_path, data / "yt-dlp");
    EXPECT_FALSE(fs::exists(*state->ytdlp_path));
    EXPECT_EQ(list_songs_query(*state->db).size(), 3u);
    ASSERT_TRUE(state->transcriber && state->hand_model && state->player && state->editor);
    // The transcription model waits for the first import that needs it.
    EXPECT_FALSE(state->transcriber->made());
    EXPECT_NE(state->transcriber->get(), nullptr);
    EXPECT_TRUE(state->transcriber->made());
    EXPECT_EQ(state->editor->db, state->db);
    EXPECT_TRUE(thread_named("player"));
}

TEST(BuildAppState, AnExistingDataFolderBecomesPrivate) {
    TempDir home;
    platform::HeadlessAppHandle app;
    const fs::path data = home / "app.vorneth.desktop";
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0755));
    auto state = build_app_state(app, sources_for(data, built_resources()));
    struct stat info {};
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((data / "vorneth.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(BuildAppState, InterruptedImportsAreMarkedFailed) {
    TempDir home;
    {
        platform::HeadlessAppHandle app;
        auto state = build_app_state(app, sources_for(home.path(), built_resources()));
        state->db->lock()->execute("UPDATE songs SET status = 'importing'");
    }
    platform::HeadlessAppHandle app;
    auto state = build_app_state(app, sources_for(home.path(), built_resources()));
    for (const auto& song : list_songs_query(*state->db)) {
        EXPECT_EQ(song.status, SongStatus::failed);
        EXPECT_EQ(song.error, "interrupted");
    }
}

TEST(BuildAppState, BootFailures) {
    TempDir home;
    platform::HeadlessAppHandle app;
    AppStateSources no_data = sources_for(home.path(), built_resources());
    no_data.data_dir.reset();
    EXPECT_EQ(failure_of([&] { build_app_state(app, no_data); }), "no data directory");

    // A models folder without the hand model: the database is migrated and seeded first.
    const fs::path resources = home / "resources";
    fs::create_directories(resources / "models");
    fs::create_directory_symlink(built_resources() / "library", resources / "library");
    for (const char* file : {"transkun_core.onnx", "transkun_aux.safetensors"}) {
        fs::copy_file(built_resources() / "models" / file, resources / "models" / file);
    }
    const fs::path data = home / "data";
    const std::string hands = (resources / "models" / "hands.onnx").string();
    EXPECT_EQ(failure_of([&] { build_app_state(app, sources_for(data, resources)); }),
              "hand model " + hands + ": File at `" + hands + "` does not exist");
    EXPECT_TRUE(fs::exists(data / "vorneth.sqlite"));

    fs::remove(resources / "models" / "transkun_core.onnx");
    EXPECT_TRUE(
        failure_of([&] { build_app_state(app, sources_for(data, resources)); }).starts_with("model load failed: "));
}

}  // namespace
}  // namespace vorneth
