// The piano renderer's cost: a dense piece holding 64 voices at 48 kHz stereo (as a real-time
// factor on one core), loading the Salamander set, and a side-by-side run against fluidsynth
// rendering the same notes as a MIDI file with Debian's General MIDI soundfont; the CPU the
// "player" thread spends idle without an output device.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/support/temp_dir.h"
#include "core/player/engine.h"
#include "core/player/render.h"
#include "core/player/soundfont.h"
#include "platform/audio/alsa.h"

namespace vorneth {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPeriod = 480;
constexpr const char* kFluidSoundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

std::filesystem::path salamander_dir() { return testing::resources_dir() / "soundfonts" / "salamander"; }

const std::shared_ptr<SoundfontCell>& salamander() {
    static const std::shared_ptr<SoundfontCell> cell = [] {
        auto loaded = std::make_shared<SoundfontCell>();
        loaded->publish(std::make_unique<Soundfont>(build_soundfont(salamander_dir())));
        return loaded;
    }();
    return cell;
}

// Four-note chords every 60 ms, each note held a second: more than 64 notes sound at once,
// so the voice list stays full and stealing runs all the time.
std::vector<Note> dense_piece(double seconds) {
    std::vector<Note> notes;
    const std::uint8_t shape[4] = {0, 4, 7, 12};
    for (std::int64_t t = 0, k = 0; t < static_cast<std::int64_t>(seconds * 1000); t += 60, ++k) {
        for (std::uint8_t step : shape) {
            Note n;
            n.time = t;
            n.duration = 1000;
            n.note = static_cast<std::uint8_t>(36 + (k * 5) % 48 + step);
            n.velocity = static_cast<std::uint8_t>(60 + (k * 13) % 60);
            notes.push_back(n);
        }
    }
    return notes;
}

struct Renderer {
    std::shared_ptr<SharedPlayer> shared = std::make_shared<SharedPlayer>();
    std::unique_ptr<RenderState> state;
    std::vector<float> device = std::vector<float>(kPeriod * 2);

    explicit Renderer(const std::vector<Note>& notes) {
        const Score score = build_score(notes);
        PlayerShared& s = shared->data;
        s.load_score(score, {}, score.duration_ms, 0);
        s.wait_left = s.wait_right = false;
        s.playing = true;
        state = std::make_unique<RenderState>(kRate, 2, std::make_shared<PreviewQueue>(), shared, salamander(),
                                              std::make_shared<std::atomic<bool>>(false), nullptr);
    }
    bool playing() const { return shared->data.playing; }
    void period() { render_audio(*state, device, kPeriod); }
};

void BM_RenderDensePiece(benchmark::State& bench) {
    const auto notes = dense_piece(600);
    Renderer renderer(notes);
    for (int i = 0; i < 200; ++i) renderer.period();  // fill the voice list
    std::size_t frames = 0;
    for (auto _ : bench) {
        renderer.period();
        frames += kPeriod;
        benchmark::DoNotOptimize(renderer.device.data());
    }
    bench.counters["voices"] = static_cast<double>(renderer.state->voices.size());
    bench.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderDensePiece)->Unit(benchmark::kMicrosecond);

void BM_LoadSalamander(benchmark::State& bench) {
    for (auto _ : bench) benchmark::DoNotOptimize(build_soundfont(salamander_dir()));
}
BENCHMARK(BM_LoadSalamander)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole process's CPU time over two idle seconds of the "player" thread on a machine whose
// default ALSA device is a card that is not there.
void BM_IdleWithoutOutputDevice(benchmark::State& bench) {
    testing::TempDir dir;
    testing::write_file(dir / "asoundrc", "pcm.!default {\n  type hw\n  card 57\n}\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asoundrc").c_str(), 1);
    auto player = std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>());
    PlayerThread thread(player, platform::audio::alsa_host());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first quick attempts
    for (auto _ : bench) std::this_thread::sleep_for(std::chrono::seconds(2));
    unsetenv("ALSA_CONFIG_PATH");
}
BENCHMARK(BM_IdleWithoutOutputDevice)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A format 0 Standard MIDI File of the notes on channel 0: 1000 ticks per quarter at one
// second per quarter, so a tick is a millisecond.
std::string midi_file(const std::vector<Note>& notes) {
    struct Event {
        std::int64_t time;
        std::uint8_t status, key, velocity;
    };
    std::vector<Event> events;
    for (const auto& n : notes) {
        events.push_back({n.time, 0x90, n.note, n.velocity});
        events.push_back({n.time + n.duration, 0x80, n.note, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    std::string track = std::string("\x00\xFF\x51\x03\x0F\x42\x40", 7);  // tempo: 1 s per quarter
    auto varlen = [&](std::uint32_t v) {
        char bytes[5];
        int count = 0;
        bytes[count++] = static_cast<char>(v & 0x7F);
        while ((v >>= 7) != 0) bytes[count++] = static_cast<char>((v & 0x7F) | 0x80);
        while (count > 0) track.push_back(bytes[--count]);
    };
    std::int64_t last = 0;
    for (const auto& e : events) {
        varlen(static_cast<std::uint32_t>(e.time - last));
        last = e.time;
        track.push_back(static_cast<char>(e.status));
        track.push_back(static_cast<char>(e.key));
        track.push_back(static_cast<char>(e.velocity));
    }
    track += std::string("\x00\xFF\x2F\x00", 4);
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const std::string header = std::string("MThd") + be32(6) + std::string("\x00\x00\x00\x01\x03\xE8", 6);
    return header + "MTrk" + be32(static_cast<std::uint32_t>(track.size())) + track;
}

double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double fluidsynth_seconds(const std::filesystem::path& mid, const std::filesystem::path& out) {
    return seconds_of([&] {
        const int status = testing::run_program({"fluidsynth", "-ni", "-q", "-o", "synth.polyphony=64", "-o",
                                                 "synth.cpu-cores=1", "-r", "48000", "-T", "raw", "-O", "float", "-F",
                                                 out.string(), kFluidSoundfont, mid.string()});
        if (status != 0) std::fprintf(stderr, "fluidsynth failed (%d)\n", status);
    });
}

// Both render the same 120 s piece to a raw float file on one core. fluidsynth's start-up
// (loading its soundfont) is measured on a one-note file and taken off.
void BM_SideBySideFluidsynth(benchmark::State& bench) {
    if (access("/usr/bin/fluidsynth", X_OK) != 0 || !std::filesystem::exists(kFluidSoundfont)) {
        bench.SkipWithError("fluidsynth or fluid-soundfont-gm missing");
        return;
    }
    constexpr double kSeconds = 120;
    const auto notes = dense_piece(kSeconds);
    testing::TempDir dir;
    testing::write_file(dir / "piece.mid", midi_file(notes));
    testing::write_file(dir / "one.mid", midi_file({notes.front()}));

    double ours = 0, theirs = 0, startup = 0;
    for (auto _ : bench) {
        ours = seconds_of([&] {
            Renderer renderer(notes);
            std::FILE* file = std::fopen((dir / "ours.raw").c_str(), "wb");
            while (renderer.playing()) {
                renderer.period();
                std::fwrite(renderer.device.data(), sizeof(float), renderer.device.size(), file);
            }
            std::fclose(file);
        });
        startup = fluidsynth_seconds(dir / "one.mid", dir / "one.raw");
        theirs = fluidsynth_seconds(dir / "piece.mid", dir / "theirs.raw") - startup;
    }
    const double audio = kSeconds + 1;
    bench.counters["ours_x_realtime"] = audio / ours;
    bench.counters["fluidsynth_x_realtime"] = audio / theirs;
    bench.counters["fluidsynth_startup_s"] = startup;
    bench.counters["throughput_ratio"] = theirs / ours;
}
BENCHMARK(BM_SideBySideFluidsynth)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
