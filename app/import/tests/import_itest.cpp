// Imports end to end on the real pieces: SQLite file, FFmpeg-made audio, the transcription engine
// with a planted model, MIDI files, and Debian's yt-dlp against a loopback web server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>
#include <tuple>

#include "app/import/start.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/notes/midi.h"
#include "app/notes/tests/midi_bytes.h"
#include "app/state.h"
#include "app/telemetry/settings.h"
#include "base/sha256.h"
#include "base/tests/support/loopback_server.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The planted core model lights a track while its band's tone sounds: band 1 (60 cycles per
// 1024 samples) is pitch 60, band 2 (120 cycles) pitch 79.
constexpr char kTracks[] = R"({"0": 0, "41": 1, "60": 2})";
constexpr char kHeads[] = R"([{"velocity": 20, "of": [0, 0, -1, -1]},
                              {"velocity": 90, "of": [0, 0, -1, -1]},
                              {"velocity": 64, "of": [0, 0, -1, -1]}])";
constexpr char kBins[] = "[40, 240, 480, 880]";
constexpr int kRate = 44100;
constexpr std::size_t kSeconds = 10;

void run_ok(const std::vector<std::string>& argv) {
    std::string out;
    ASSERT_EQ(testing::run_program(argv, &out), 0) << argv[0] << ": " << out;
}

// Adds a sine with the given number of cycles per 1024 samples, at amplitude 0.3. Frames 100 to
// 150 become samples 102,368 up to 154,592. first_frame must be at least 1, as 0 would start at
// index -32. At 44100 samples a second, 60 cycles is about 2584 Hz, far from a real middle C: it
// is the planted model that takes it for pitch 60.
void add_tone(std::vector<float>& samples, int cycles, long first_frame, long last_frame) {
    for (long i = first_frame * 1024 - 32; i < last_frame * 1024 + 992; ++i) {
        samples[static_cast<std::size_t>(i)] +=
            0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(i) / 1024.0));
    }
}

// A 16-bit mono WAV with pitch 60 (frames 100..150) and then pitch 79 (frames 250..300).
void write_planted_wav(const fs::path& path) {
    std::vector<float> samples(kSeconds * kRate, 0.0f);
    add_tone(samples, 60, 100, 150);
    add_tone(samples, 120, 250, 300);
    std::ofstream out(path, std::ios::binary);
    // Both helpers write a number as it lies in memory, which gives WAV's byte order on a
    // little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // 441,000 samples of 2 bytes make 882,000; the RIFF size adds the 36 header bytes that come
    // after it.
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
    out.write("data", 4);
    u32(bytes);
    // The two tones do not overlap, so the peak is about 0.3 * 32767 = 9830 and fits 16 bits. The
    // signed cast comes first to keep the bit pattern of negative samples.
    for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
}

// One resource folder serves the whole suite; each test gets its own data folder, app and state.
// Imports run on the blocking pool, so the tests follow them from outside: the listener collects
// progress into stages, and finished_events counts the analytics events that say an import is
// over.
class Import : public ::testing::Test {
protected:
    // LinkImport inherits this, so it runs once more for that suite, with a fresh folder.
    static void SetUpTestSuite() {
        shared = new TempDir;
        const fs::path built = testing::build_dir() / "app" / "resources";
        const fs::path resources = shared->path() / "resources";
        fs::create_directories(resources / "models");
        // models is a real folder and not a link, because the generated models are written into
        // it; through a link they would land in the build tree. The hand model beside them is the
        // built one, which the test of a MIDI file without hands relies on.
        fs::create_directory_symlink(built / "library", resources / "library");
        fs::create_directory_symlink(built / "soundfonts", resources / "soundfonts");
        fs::copy_file(built / "models" / "hands.onnx", resources / "models" / "hands.onnx");
        const std::string generator = (testing::source_dir() / "resources" / "models" / "make_models.py").string();
        run_ok({"/usr/bin/python3", generator, "edge-core", (resources / "models" / "transkun_core.onnx").string(),
                "--tracks", kTracks});
        run_ok({"/usr/bin/python3", generator, "planted-aux",
                (resources / "models" / "transkun_aux.safetensors").string(), "--heads", kHeads, "--windows",
                "rect1024", "--bins", kBins});
        write_planted_wav(shared->path() / "planted.wav");
        // Analytics on, nowhere to send: the test reads the queue.
        telemetry::publish_telemetry_state(telemetry::load_telemetry_state(shared->path(), std::nullopt));
    }
    static void TearDownTestSuite() { delete shared; }

    void SetUp() override {
        // The telemetry state is shared by the whole process: an import_finished left by an
        // earlier test would be counted here as one of this test's.
        telemetry::telemetry_state()->take_queue();
        AppStateSources sources;
        sources.data_dir = data.path();
        sources.resource_dir = shared->path() / "resources";
        sources.audio_host =
            std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
        state = build_app_state(app, std::move(sources));
        app.manage(state);
        // Each db:invalidated takes a snapshot of the imports in progress and appends one only
        // when it differs from the last, so repeated events leave a single entry. stages is
        // written under import_progress_mutex; the tests read it without the lock, after their
        // imports have finished.
        app.listen([this](std::string_view event, const std::string&) {
            if (event != "db:invalidated") return;
            std::lock_guard lock(state->import_progress_mutex);
            for (const auto& [id, progress] : state->import_progress) {
                auto& seen = stages[id];
                if (seen.empty() || seen.back() != progress) seen.push_back(progress);
            }
        });
    }

    // Imports are counted as they start; an import has finished once as many "import_finished"
    // events have arrived, the last thing finish_import does.
    std::string import_file(const fs::path& path) {
        // Counted before the call: if the starter throws, started is one too high and the next
        // wait runs to its limit. The test of refused input therefore calls the starters directly.
        ++started;
        return start_file_import(app, path);
    }
    std::string import_link(const std::string& link) {
        ++started;
        return start_link_import(app, link);
    }

    // Waits for all imports this test has started, not for a given one. After 180 s it records a
    // failure and returns, so the wait ends even when a job is stuck.
    void wait_for_all_imports() {
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (finished_events() < started) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "imports did not finish";
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    Song wait_until_finished(const std::string& id) {
        wait_for_all_imports();
        return get_song_row(*state->db, id).value_or(Song{});
    }

    // take_queue empties the queue, so what it yields is kept in events; otherwise each poll would
    // lose what the one before had seen. The comparison adds 1 for an import_finished and 0 for
    // another event.
    std::size_t finished_events() {
        std::lock_guard lock(events_mutex);
        for (auto& e : telemetry::telemetry_state()->take_queue()) events.push_back(e);
        std::size_t n = 0;
        for (const auto& e : events) n += e["event"] == "import_finished";
        return n;
    }

    nlohmann::json last_finished() {
        // Must come before the lock: finished_events takes the same mutex, which one thread cannot
        // lock twice.
        finished_events();
        std::lock_guard lock(events_mutex);
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if ((*it)["event"] == "import_finished") return (*it)["properties"];
        }
        return nullptr;
    }

    SongNotes notes_of(const std::string& id) { return parse_song_notes(read_song_notes(*state->db, id).value()); }

    static TempDir* shared;
    TempDir data;
    platform::HeadlessAppHandle app;
    std::shared_ptr<AppState> state;
    std::mutex events_mutex;
    std::vector<nlohmann::json> events;
    std::map<std::string, std::vector<ImportProgress>> stages;
    std::size_t started = 0;
};

TempDir* Import::shared = nullptr;

struct AudioCase {
    std::string name;
    std::vector<std::string> ffmpeg_args;
};

TEST_F(Import, AudioFilesOfEveryFormatBecomeReadyWithThePlantedNotes) {
    // The files differ in format, rate or channels, yet must all give the same two notes. Even the
    // lowest rate, 22050, carries tones up to 11,025 Hz, well above the second tone's 5168 Hz.
    const std::vector<AudioCase> cases = {
        {"a.wav", {"-ac", "2"}},
        {"b.flac", {"-ar", "48000"}},
        {"c.mp3", {"-ar", "22050", "-b:a", "192k"}},
        {"d.m4a", {"-ac", "2", "-b:a", "192k"}},
        {"e.ogg", {"-ar", "48000", "-ac", "2", "-c:a", "libvorbis", "-q:a", "8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = data.path() / c.name;
        std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error",
                                         "-y",     "-i",        (shared->path() / "planted.wav").string()};
        argv.insert(argv.end(), c.ffmpeg_args.begin(), c.ffmpeg_args.end());
        argv.push_back(file.string());
        run_ok(argv);

        const std::string id = import_file(file);
        const Song song = wait_until_finished(id);
        ASSERT_EQ(song.status, SongStatus::ready) << song.error.value_or("");
        EXPECT_EQ(song.audio_path, (state->media_dir / (id + file.extension().string())).string());
        // Lossy encoding can pad the audio and blur the onset, so length and offset get wider
        // margins: 150 ms and 80 ms.
        const bool lossless = c.name.ends_with(".wav") || c.name.ends_with(".flac");
        if (lossless) {
            EXPECT_EQ(song.duration_ms, 10000);
        } else {
            EXPECT_NEAR(static_cast<double>(song.duration_ms.value_or(0)), 10000.0, 150.0);
        }

        const SongNotes notes = notes_of(id);
        ASSERT_EQ(notes.notes.size(), 2u);
        EXPECT_EQ(notes.notes[0].note, 60);
        EXPECT_EQ(notes.notes[1].note, 79);
        // The first note is moved to 2000 ms and offset_ms holds the shift, here 2000 - 2333 =
        // -333. An onset found 20 ms early would give -313, still within the lossless margin of
        // 30.
        EXPECT_EQ(notes.notes[0].time, 2000);
        // The first onset sits at frame 100: 2333 ms into the recording.
        EXPECT_NEAR(static_cast<double>(notes.offset_ms), 2000.0 - 2333.0, lossless ? 30.0 : 80.0);

        const auto& seen = stages[id];
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front(), (ImportProgress{"decoding", 0, 1}));
        // The last snapshot stays at 4 of 4 because the listener walks only the entries present:
        // removing an import's progress adds nothing to stages.
        EXPECT_EQ(seen.back(), (ImportProgress{"transcribing", 4, 4}));
        EXPECT_FALSE(state->import_progress.contains(id));

        const auto event = last_finished();
        EXPECT_EQ(event["kind"], "file");
        EXPECT_EQ(event["ok"], true);
        EXPECT_EQ(event["error"], nullptr);
        EXPECT_DOUBLE_EQ(event["song_s"].get<double>(), static_cast<double>(*song.duration_ms) / 1000.0);
    }
}

TEST_F(Import, MidiFileWithNamedTracksKeepsItsHandsAndHasNoAudio) {
    SongNotes source;
    source.notes = {Note{0, 500, 48, true, 80}, Note{0, 500, 72, false, 90}, Note{1000, 250, 50, true, 70}};
    const fs::path file = data.path() / "Piece.MID";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // import reads it.
    std::ofstream(file, std::ios::binary) << song_midi_bytes(source);

    const std::string id = import_file(file);
    const Song song = wait_until_finished(id);
    ASSERT_EQ(song.status, SongStatus::ready) << song.error.value_or("");
    EXPECT_EQ(song.title, "Piece");
    EXPECT_EQ(song.source_kind, "midi");
    EXPECT_FALSE(song.audio_path.has_value());
    // The extension is lower-cased only to recognise MIDI; the copy keeps .MID as the file had it.
    EXPECT_TRUE(fs::exists(state->media_dir / (id + ".MID")));
    EXPECT_TRUE(stages[id].empty());

    const SongNotes notes = notes_of(id);
    ASSERT_EQ(notes.notes.size(), 3u);
    EXPECT_EQ(notes.notes[0].time, 2000);
    for (const auto& n : notes.notes) {
        EXPECT_EQ(n.left, n.note < 60) << int(n.note);
        EXPECT_EQ(n.finger, 0);
    }
    // Without audio the length comes from the notes: it is the end of the last one.
    EXPECT_EQ(song.duration_ms, notes.notes.back().time + notes.notes.back().duration);
    EXPECT_EQ(last_finished()["kind"], "midi");
}

// A note of a one-track file: start and length in ticks (480 a beat at 120 beats a minute), the key
// and the hand that plays it.
struct TimedKey {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    int key = 0;
    bool left = false;
};

// Four bars of a right-hand tune over a left-hand bass and off-beat chords; then the right-hand
// tune sinks to G3 over low bass notes; then the left hand takes a tune up to F4 under right-hand
// chords. A split at middle C gives 17 of the later notes to the wrong hand.
constexpr std::uint32_t kOpeningTicks = 16 * 480;

std::vector<TimedKey> hands_meeting_piece() {
    constexpr std::uint32_t q = 480;
    std::vector<TimedKey> notes;
    // t runs on through all three loops: the opening fills ticks 0 to 7680, the sinking tune ends
    // at 15,360 and the left hand's tune at 23,040.
    std::uint32_t t = 0;
    const int opening[] = {72, 74, 76, 77, 79, 77, 76, 74};
    for (int beat = 0; beat < 16; ++beat, t += q) {
        notes.push_back({t, q, opening[beat % 8], false});
        notes.push_back({t, q / 2, beat % 2 == 0 ? 48 : 43, true});
        notes.push_back({t + q / 2, q / 2, 52, true});
        notes.push_back({t + q / 2, q / 2, 55, true});
    }
    const int sinking[] = {67, 65, 64, 62, 60, 59, 57, 55, 57, 59, 60, 62, 64, 65, 67, 69};
    for (int beat = 0; beat < 16; ++beat, t += q) {
        notes.push_back({t, q, sinking[beat], false});
        if (beat % 2 == 0) notes.push_back({t, 2 * q, beat % 4 == 0 ? 36 : 43, true});
    }
    const int tenor[] = {55, 57, 59, 60, 62, 64, 62, 60, 59, 60, 62, 64, 65, 64, 62, 60};
    for (int beat = 0; beat < 16; ++beat, t += q) {
        notes.push_back({t, q, tenor[beat], true});
        if (beat % 2 == 0) {
            for (int key : {72, 76, 79}) notes.push_back({t, 2 * q, key, false});
        }
    }
    // The test compares the imported notes with this list index by index, so the order must be
    // fixed: by start, then by key. No two notes share both.
    std::sort(notes.begin(), notes.end(),
              [](const TimedKey& a, const TimedKey& b) { return std::tie(a.start, a.key) < std::tie(b.start, b.key); });
    return notes;
}

// One track on one channel, so the file says nothing about the hands.
testing::Bytes one_track_midi(const std::vector<TimedKey>& notes) {
    struct Event {
        std::uint32_t tick;
        bool on;
        int key;
    };
    std::vector<Event> events;
    for (const TimedKey& n : notes) {
        events.push_back({n.start, true, n.key});
        // Releases and strikes can meet on one tick: the chord of 72, 76 and 79 struck at 15,360
        // ends at 16,320, where the same keys are struck again. With the strike first, the release
        // would cut off the new note.
        events.push_back({n.start + n.length, false, n.key});
    }
    // Releases before strikes at the same tick, so a repeated key sounds twice.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return std::tie(a.tick, a.on) < std::tie(b.tick, b.on); });
    testing::TrackBytes track;
    // Times in a MIDI track are gaps since the previous event. The sort keeps e.tick from falling
    // below now, which would wrap the unsigned difference.
    std::uint32_t now = 0;
    for (const Event& e : events) {
        if (e.on) {
            track.on(e.tick - now, e.key);
        } else {
            track.off(e.tick - now, e.key);
        }
        now = e.tick;
    }
    return testing::smf_bytes(0, 480, {track.end()});
}

TEST_F(Import, MidiFileWithoutHandsTakesThemFromTheHandModelWhereTheHandsMeet) {
    const std::vector<TimedKey> piece = hands_meeting_piece();
    // Compares a plain split at 60 with the true hands: 5 right-hand notes lie below it and 12
    // left-hand notes at or above it. A piece that gave 0 here could not show that the hand model
    // decides.
    const auto wrong_at_middle_c =
        std::count_if(piece.begin(), piece.end(), [](const TimedKey& n) { return (n.key < 60) != n.left; });
    ASSERT_EQ(wrong_at_middle_c, 17);
    const fs::path file = data.path() / "Meeting.mid";
    const testing::Bytes bytes = one_track_midi(piece);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const std::string id = import_file(file);
    const Song song = wait_until_finished(id);
    ASSERT_EQ(song.status, SongStatus::ready) << song.error.value_or("");
    const SongNotes notes = notes_of(id);
    ASSERT_EQ(notes.notes.size(), piece.size());
    // The passages after the opening, where the hands meet.
    for (std::size_t i = 0; i < piece.size(); ++i) {
        // The indexes line up only while the keys agree, so a mismatch stops the test before hands
        // are compared.
        ASSERT_EQ(notes.notes[i].note, piece[i].key) << "note " << i;
        EXPECT_GE(notes.notes[i].finger, 1);
        // Opening notes are checked for key and finger only; a split at 60 gets all their hands
        // right anyway, so they would prove little.
        if (piece[i].start < kOpeningTicks) continue;
        EXPECT_EQ(notes.notes[i].left, piece[i].left) << "key " << piece[i].key << " at tick " << piece[i].start;
    }
}

// The files of a song in the media folder: its audio copy, its cover.
std::vector<std::string> media_files_of(const fs::path& media_dir, const std::string& id) {
    std::vector<std::string> names;
    // Copies and covers are named by song id plus extension, so comparing the stem finds both.
    for (const auto& entry : fs::directory_iterator(media_dir))
        if (entry.path().stem() == id) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Import, UnreadableFilesFailWithAReadableReasonAndKeepNoCopy) {
    const fs::path corrupt = data.path() / "broken.mp3";
    std::ofstream(corrupt, std::ios::binary) << std::string(4096, 'x');
    const std::string id = import_file(corrupt);
    const Song broken = wait_until_finished(id);
    EXPECT_EQ(broken.status, SongStatus::failed);
    EXPECT_FALSE(broken.error.value_or("").empty());
    EXPECT_EQ(last_finished()["ok"], false);
    EXPECT_EQ(media_files_of(state->media_dir, id), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(corrupt)) << "the user's own file stays";

    // The starter lets a path it cannot find through, as is_directory is false for it, so a row
    // exists and the failure is recorded there.
    const Song missing = wait_until_finished(import_file(data.path() / "nowhere.wav"));
    EXPECT_EQ(missing.status, SongStatus::failed);
    EXPECT_EQ(missing.error, "could not read the file: No such file or directory (os error 2)");
}

TEST_F(Import, SongDeletedDuringItsImportEndsAsDeletedWithItsFilesGone) {
    const std::string id = import_file(shared->path() / "planted.wav");
    // The delete follows at once, so it may meet the job before its start or in the middle of its
    // work; the outcome must be the same.
    delete_song_and_files(app, *state->db, *state->editor, state->media_dir, id);
    wait_for_all_imports();
    const auto event = last_finished();
    EXPECT_EQ(event["ok"], false);
    EXPECT_EQ(event["error"], "deleted during import");
    EXPECT_FALSE(get_song_row(*state->db, id).has_value());
    for (const auto& entry : fs::directory_iterator(state->media_dir)) EXPECT_NE(entry.path().stem(), id);
}

TEST_F(Import, FourImportsAtOnceAllFinish) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(import_file(shared->path() / "planted.wav"));
    wait_for_all_imports();
    for (const auto& id : ids) {
        const auto song = get_song_row(*state->db, id);
        ASSERT_TRUE(song);
        EXPECT_EQ(song->status, SongStatus::ready) << song->error.value_or("");
        EXPECT_EQ(notes_of(id).notes.size(), 2u);
    }
}

TEST_F(Import, StartersCheckTheirInput) {
    auto failure = [&](std::string_view link) { return testing::failure_of([&] { start_link_import(app, link); }); };
    EXPECT_EQ(failure("example.com/watch"), "That is not a link");
    EXPECT_EQ(failure("ftp://example.com/a.mp3"), "Only http and https links can be imported");
    // The number of events must not move: the folder check throws before announce_new_song is
    // reached.
    const auto events = app.emitted().size();
    EXPECT_EQ(testing::failure_of([&] { start_file_import(app, data.path()); }),
              "That is a folder; import the files in it");
    EXPECT_EQ(app.emitted().size(), events) << "no new song to announce";
    EXPECT_TRUE(list_songs_query(*state->db).size() == 3u) << "only the demo pieces";
}

// A web page with one audio element and a poster, as yt-dlp's generic extractor reads it.
class LinkImport : public Import {
protected:
    void SetUp() override {
        Import::SetUp();
        run_ok({"ffmpeg", "-loglevel", "error", "-y", "-i", (shared->path() / "planted.wav").string(), "-b:a", "192k",
                (data.path() / "tone.m4a").string()});
        // audio and tool are filled before a test can start an import, since serve hands them out
        // on request.
        audio = testing::read_file(data.path() / "tone.m4a");
        tool = testing::read_file(testing::build_dir() / "app" / "yt-dlp");
        // Directs the yt-dlp download to this test's server; the 1 overwrites the address left by
        // the test before, whose server is gone.
        setenv("VORNETH_YTDLP_RELEASE_BASE", server.url("/release/").c_str(), 1);
    }

    testing::LoopbackResponse serve(const testing::LoopbackRequest& r) {
        // The page is built per request from poster and source, so a test can change them up to
        // the moment it starts its import.
        if (r.target == "/page.html")
            return {200,
                    "<html><head><title>Moonlight</title></head><body>"
                    "<audio poster=\"" +
                        poster + "\" src=\"" + source + "\"></audio></body></html>",
                    {{"Content-Type", "text/html"}}};
        if (r.target == "/tone.m4a") return {200, audio, {{"Content-Type", "audio/mp4"}}};
        if (r.target == "/noise.m4a") return {200, std::string(8192, 'x'), {{"Content-Type", "audio/mp4"}}};
        // The query is part of the target: the cover is found only if the fetch keeps it.
        if (r.target == "/cover.webp?size=2") return {200, "WEBPDATA", {{"Content-Type", "image/webp"}}};
        if (r.target == "/release/yt-dlp") return {200, tool};
        // Hash, two spaces, file name, as sha256sum prints it; the hash is computed from the
        // served tool, so the two match.
        if (r.target == "/release/SHA2-256SUMS") return {200, sha256_hex(tool) + "  yt-dlp\n"};
        return {404, "not here"};
    }

    std::string poster = "/cover.webp?size=2";
    std::string source = "/tone.m4a";
    std::string audio, tool;
    // Declared last: serve reads the strings above, so they must exist before the server does and
    // outlive it.
    testing::LoopbackServer server{[this](const testing::LoopbackRequest& r) { return serve(r); }};
};

TEST_F(LinkImport, PageWithAudioBecomesReadyWithTitleAndCover) {
    const std::string id = import_link(server.url("/page.html"));
    const Song song = wait_until_finished(id);
    ASSERT_EQ(song.status, SongStatus::ready) << song.error.value_or("");
    EXPECT_TRUE(song.title.starts_with("Moonlight")) << song.title;
    ASSERT_TRUE(song.thumbnail_path);
    EXPECT_EQ(*song.thumbnail_path, (state->media_dir / (id + ".webp")).string());
    EXPECT_EQ(testing::read_file(*song.thumbnail_path), "WEBPDATA");
    EXPECT_EQ(notes_of(id).notes.size(), 2u);
    std::vector<std::string_view> stage_names;
    for (const auto& p : stages[id]) {
        if (stage_names.empty() || stage_names.back() != p.stage) stage_names.push_back(p.stage);
    }
    EXPECT_EQ(stage_names, (std::vector<std::string_view>{"fetching", "downloading", "decoding", "transcribing"}));
    EXPECT_EQ(last_finished()["kind"], "url");
}

TEST_F(LinkImport, MissingPageFailsWithYtDlpsOwnLineAndTheLinkAsTitle) {
    const std::string id = import_link(server.url("/gone/page?x=1"));
    const Song song = wait_until_finished(id);
    EXPECT_EQ(song.status, SongStatus::failed);
    // With no title to be had, the link serves as one, without its scheme and port but with its
    // query.
    EXPECT_EQ(song.title, fmt::format("127.0.0.1/gone/page?x=1"));
    EXPECT_TRUE(song.error.value_or("").starts_with("yt-dlp: ")) << song.error.value_or("");
    EXPECT_NE(song.error.value_or("").find("404"), std::string::npos);
    // This is the event's copy of the error, which must not name the host. The conversion to
    // string throws if the error is null, so the event must carry a text.
    const std::string scrubbed = last_finished()["error"];
    EXPECT_EQ(scrubbed.find("127.0.0.1"), std::string::npos) << scrubbed;
}

TEST_F(LinkImport, DownloadedAudioThatCannotBeTranscribedIsRemovedAndTheCoverKept) {
    source = "/noise.m4a";
    const std::string id = import_link(server.url("/page.html"));
    const Song song = wait_until_finished(id);
    ASSERT_EQ(song.status, SongStatus::failed);
    // Also fails when no error is stored, as value_or then gives "yt-dlp". The test is about a
    // failure after the download.
    ASSERT_FALSE(song.error.value_or("yt-dlp").starts_with("yt-dlp")) << "downloaded, then failed: " << *song.error;
    EXPECT_EQ(media_files_of(state->media_dir, id), std::vector<std::string>{id + ".webp"}) << *song.error;
}

TEST_F(LinkImport, FileAndFtpCoverAddressesAreNotFetched) {
    // A cover with such an address does not stop the import: the song still becomes ready, just
    // without a thumbnail.
    for (const std::string address : {"file:///etc/hostname", "ftp://127.0.0.1/cover.png"}) {
        poster = address;
        const Song song = wait_until_finished(import_link(server.url("/page.html")));
        EXPECT_EQ(song.status, SongStatus::ready) << song.error.value_or("");
        EXPECT_FALSE(song.thumbnail_path.has_value()) << address;
    }
}

}  // namespace
}  // namespace vorneth
