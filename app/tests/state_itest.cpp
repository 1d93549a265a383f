/*
 * Builds the whole application state on temporary data folders with the built resources, and
 * checks what a start leaves behind or how it fails. `sources_for` fills in the inputs, a test may
 * change them, and `build_app_state` returns the state or throws. Problems found during the start
 * come out as the exception's text. The transcription models load later on a background thread, so
 * a failure there shows up in the log and again at first use, and the tests poll for it with a
 * deadline. An offline audio host takes the place of a sound device.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "app/state.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"

namespace vorneth {
namespace {

using testing::failure_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using testing::TempDir;

// Shared by the tests in this program, so a test that needs a damaged model works on a copy.
fs::path built_resources() { return testing::build_dir() / "app" / "resources"; }

// Leaves `before_model_loading` at its default; the two tests that depend on when the models load
// set it themselves.
AppStateSources sources_for(const fs::path& data, const fs::path& resources) {
    AppStateSources sources;
    sources.data_dir = data;
    sources.resource_dir = resources;
    sources.audio_host = std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
    return sources;
}

// Threads name themselves once they run, so give a new one a moment.
bool thread_named(const std::string& name) {
    // Up to 200 looks 10 ms apart, about two seconds. Linux ends `comm` with a line break, hence
    // the one added to the name, and cuts thread names to 15 characters, so a longer `name` would
    // never match.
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
    // This folder does not exist yet; the start has to create it.
    const fs::path data = home / "app.vorneth.desktop";
    auto state = build_app_state(app, sources_for(data, built_resources()));

    struct stat info {};
    ASSERT_EQ(stat(state->media_dir.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner, none
    // for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The path is set although no file stands there yet.
    EXPECT_EQ(*state->ytdlp_path, data / "yt-dlp");
    EXPECT_FALSE(fs::exists(*state->ytdlp_path));
    EXPECT_EQ(list_songs_query(*state->db).size(), 3u);
    ASSERT_TRUE(state->transcriber && state->hand_model && state->player && state->editor);
    // The editor works on the same database object as the rest of the state, not on one it opened
    // for itself.
    EXPECT_EQ(state->editor->db, state->db);
    EXPECT_TRUE(thread_named("player"));
}

TEST(BuildAppState, TheModelsLoadInTheBackgroundOnceAllowed) {
    TempDir home;
    platform::HeadlessAppHandle app;
    std::promise<void> window_shown;
    AppStateSources sources = sources_for(home / "data", built_resources());
    // Holds the background thread until the promise is fulfilled. The future is shared because the
    // sources, and this hook with them, can be copied, which a plain future does not allow.
    sources.before_model_loading = [shown = window_shown.get_future().share()] { shown.wait(); };
    auto state = build_app_state(app, std::move(sources));
    EXPECT_TRUE(thread_named("models"));
    // The thread exists but is still held, so `build_app_state` returned without waiting for the
    // models.
    EXPECT_FALSE(state->transcriber->made());
    window_shown.set_value();
    // Nothing asks for the models: they load all the same, so the first import finds them ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // `made` just asks. Calling `get` here could load the models itself and hide a background load
    // that never ran.
    while (!state->transcriber->made() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(state->transcriber->made());
}

// Lines of the daily log files in `folder`, once `wanted` has reached them or the bound has passed.
std::string log_once_written(const fs::path& folder, const std::string& wanted) {
    // Reads the folder anew each round and starts from empty text, so lines are not collected
    // twice. When time runs out it returns what it last read, which lets the caller's failed check
    // show the log. An empty `wanted` counts as found at once, and nothing is read.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        log::flush(std::chrono::seconds(1));
        text.clear();
        for (const auto& entry : fs::directory_iterator(folder)) text += testing::read_file(entry.path());
        if (text.find(wanted) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

TEST(BuildAppState, AModelTheRuntimeRefusesInTheBackgroundIsLoggedAndFailsItsFirstUse) {
    TempDir home;
    const fs::path logs = home / "logs";
    fs::create_directories(logs);
    // Set up before the state is built, because the background failure is reported nowhere but in
    // the log until someone asks for the models.
    ASSERT_TRUE(log::init(log::Config{*log::parse_filter("info"), logs}).has_value());
    const fs::path resources = home / "resources";
    fs::create_directories(resources);
    // Copied, not linked like the two folders below: the write that follows would otherwise go
    // through the link into the built model that other tests load.
    fs::copy(built_resources() / "models", resources / "models");
    fs::create_directory_symlink(built_resources() / "library", resources / "library");
    fs::create_directory_symlink(built_resources() / "soundfonts", resources / "soundfonts");
    // Whole ONNX framing around a graph with one empty node: the start's check passes it, the
    // runtime does not.
    const fs::path core = resources / "models" / "transkun_core.onnx";
    // The length is given because the last byte is zero; a string made from the literal alone
    // would stop after three bytes.
    testing::write_file(core, std::string("\x3a\x02\x0a\x00", 4));

    platform::HeadlessAppHandle app;
    AppStateSources sources = sources_for(home / "data", resources);
    // An empty hook lets the loading begin at once.
    sources.before_model_loading = [] {};
    // Has to succeed: the bad model gets past the check made at the start and fails later, on the
    // background thread.
    auto state = build_app_state(app, std::move(sources));
    const std::string failure = "model load failed: " + core.string() + ": ";
    EXPECT_THAT(log_once_written(logs, failure), HasSubstr("loading the transcription models: " + failure));
    // An import asks again and fails with the same text, which its song then shows.
    EXPECT_THAT(failure_of([&] { state->transcriber->get(); }), StartsWith(failure));
    // A failed load leaves nothing behind that would pass for a loaded model.
    EXPECT_FALSE(state->transcriber->made());
}

TEST(BuildAppState, AnExistingDataFolderBecomesPrivate) {
    TempDir home;
    platform::HeadlessAppHandle app;
    const fs::path data = home / "app.vorneth.desktop";
    fs::create_directory(data);
    // Set explicitly, because the mode that `create_directory` gives depends on the umask.
    fs::permissions(data, fs::perms(0755));
    auto state = build_app_state(app, sources_for(data, built_resources()));
    struct stat info {};
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((data / "vorneth.sqlite").c_str(), &info), 0);
    // The database file is closed to other users in its own right, not just through its folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(BuildAppState, InterruptedImportsAreMarkedFailed) {
    TempDir home;
    {
        platform::HeadlessAppHandle app;
        auto state = build_app_state(app, sources_for(home.path(), built_resources()));
        // Puts the songs in the state that a program stopped during an import leaves behind,
        // without running one. The block then ends this first state before the second start opens
        // the same database.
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
    // Gets the library and both transcription model files but no hands.onnx, so the start fails at
    // the hand model and not before it.
    fs::create_directories(resources / "models");
    fs::create_directory_symlink(built_resources() / "library", resources / "library");
    for (const char* file : {"transkun_core.onnx", "transkun_aux.safetensors"}) {
        fs::copy_file(built_resources() / "models" / file, resources / "models" / file);
    }
    const fs::path data = home / "data";
    const std::string hands = (resources / "models" / "hands.onnx").string();
    EXPECT_EQ(failure_of([&] { build_app_state(app, sources_for(data, resources)); }),
              "hand model " + hands + ": File at `" + hands + "` does not exist");
    // The failed start leaves its database in place, and the cases below start on that same
    // folder.
    EXPECT_TRUE(fs::exists(data / "vorneth.sqlite"));

    // A model file that is missing, cut short or no model at all stops the start, named by its path.
    const fs::path core = resources / "models" / "transkun_core.onnx";
    const fs::path aux = resources / "models" / "transkun_aux.safetensors";
    // Read before the loop, which overwrites these files.
    const std::string core_bytes = testing::read_file(core);
    const std::string aux_bytes = testing::read_file(aux);
    struct Case {
        std::string name;
        fs::path file;
        std::string contents;  // "-": removed
        std::string expected;
    };
    // The cut files keep the first two thirds of the core and the first half of the aux file. The
    // expected texts are beginnings, so what follows them is not checked.
    const std::vector<Case> cases = {
        {"core missing", core, "-", core.string() + ": File at `" + core.string() + "` does not exist"},
        {"core truncated", core, core_bytes.substr(0, core_bytes.size() * 2 / 3), core.string() + ": truncated"},
        {"core not a model", core, "<html>not a model</html>", core.string() + ": not an ONNX model"},
        {"aux truncated", aux, aux_bytes.substr(0, aux_bytes.size() / 2), "aux safetensors: " + aux.string() + ": "},
    };
    // hands.onnx is still missing in these cases, yet the transcription model is the one reported,
    // so that check comes before the hand model's.
    for (const Case& c : cases) {
        // Restores both files each round so that one file at a time is bad. Otherwise the core
        // spoiled by the case before would fail first and hide the aux case. `copy_file` throws on
        // an existing target unless told to overwrite it.
        fs::copy_file(built_resources() / "models" / "transkun_core.onnx", core, fs::copy_options::overwrite_existing);
        fs::copy_file(built_resources() / "models" / "transkun_aux.safetensors", aux,
                      fs::copy_options::overwrite_existing);
        if (c.contents == "-") {
            fs::remove(c.file);
        } else {
            testing::write_file(c.file, c.contents);
        }
        const std::string failure = failure_of([&] { build_app_state(app, sources_for(data, resources)); });
        EXPECT_TRUE(failure.starts_with("model load failed: " + c.expected)) << c.name << ": " << failure;
    }
}

}  // namespace
}  // namespace vorneth
