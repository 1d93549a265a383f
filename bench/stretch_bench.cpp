// The time-stretch engine on 60 s of stereo 48 kHz audio, and side by side with rubberband-cli on
// the same file: throughput, and the pitch and duration of a stretched piano recording.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/fft.h"
#include "platform/process/process.h"
#include "stretch/stretcher.h"

namespace {

using namespace vorneth;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
// About 10.7 ms at 48 kHz. Output is produced in whole blocks of this size, so buffers are sized
// with one block to spare.
constexpr std::size_t kPeriod = 512;
constexpr double kSeconds = 60.0;

using Stereo = std::array<std::vector<float>, 2>;

// Stacked decaying partials on a chord progression with a little noise: enough content that no
// stretch of it counts as silence.
Stereo synthetic_music() {
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    // The fixed seed makes repeated runs stretch the same samples, so their timings can be
    // compared.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    const std::array<double, 4> roots{220.0, 174.6, 261.6, 196.0};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // A root lasts two seconds and the four repeat after eight: at t = 9 the index is 4 % 4 =
        // 0, back to 220 Hz.
        const double root = roots[static_cast<std::size_t>(t / 2.0) % roots.size()];
        // The envelope restarts every half second, a sharp attack, after falling to exp(-1), about
        // 0.37.
        const double decay = std::exp(-2.0 * std::fmod(t, 0.5));
        double x = 0.0;
        // Partial h has amplitude 1/(4h). The six add up to at most 0.6125, so the signal stays
        // within full scale even with the noise.
        for (int h = 1; h <= 6; ++h) x += std::sin(2.0 * std::numbers::pi * root * h * t) / (h * 4.0);
        out[0][i] = static_cast<float>(x * decay) + noise(rng);
        // Quieter and with its own noise draws, so the two channels are not copies of each other.
        out[1][i] = static_cast<float>(x * decay * 0.8) + noise(rng);
    }
    return out;
}

// Plays `in` through a fresh engine as the player does (aligned at 0, device periods), producing
// the input's length divided by `rate`.
Stereo stretch_whole(const Stereo& in, double rate) {
    Stretcher stretcher(2, kRate);
    const auto out_frames = static_cast<std::size_t>(static_cast<double>(in[0].size()) / rate);
    // The loop below writes whole periods, so the last one may run past out_frames. At rate 2,
    // 1,440,000 frames are 2812.5 periods and the last block spills 256 frames, which the final
    // resize cuts off.
    Stereo out{std::vector<float>(out_frames + kPeriod), std::vector<float>(out_frames + kPeriod)};
    // Silence past the end, for the engine's look-ahead.
    Stereo padded = in;
    // Four seconds, 192,000 frames. Reading starts ahead of the output by both latencies, so the
    // last blocks ask for input beyond the recording; span_of checks no bounds, and this margin
    // has to cover them.
    for (auto& channel : padded) channel.resize(channel.size() + 4 * static_cast<std::size_t>(kRate), 0.0f);
    // The spans point into `padded` and own nothing, so it must not be resized from here on.
    const auto span_of = [&](std::size_t from, std::size_t n) {
        return std::array<std::span<const float>, 2>{std::span<const float>(padded[0].data() + from, n),
                                                     std::span<const float>(padded[1].data() + from, n)};
    };
    // The alignment protocol for input position 0 (the read position rounded to a whole frame).
    stretcher.reset();
    const auto in_latency = static_cast<std::size_t>(stretcher.input_latency());
    // Example with an output latency of 1000, an input latency of 800 and rate 2: read is 2 * 1000
    // + 800 = 2800, seek gets frames 2000 to 2799, and the first process call goes on at 2800. As
    // the input latency is part of read, the subtraction in the seek call cannot wrap below zero.
    auto read = static_cast<std::size_t>(std::lround(stretcher.output_latency() * rate)) + in_latency;
    stretcher.seek(span_of(read - in_latency, in_latency), rate);
    double carry = 0.0;
    for (std::size_t done = 0; done < out_frames; done += kPeriod) {
        // Input is taken in whole frames, and the rounding error moves on to the next block so
        // that it cannot build up. At rate 1.1 a block needs 563.2 frames: it takes 563 and
        // carries 0.2. The rates registered here all give whole numbers, such as 384 at 0.75.
        const double x = rate * kPeriod + carry;
        const double n = std::round(x);
        carry = x - n;
        const std::array<std::span<float>, 2> outs{std::span<float>(out[0].data() + done, kPeriod),
                                                   std::span<float>(out[1].data() + done, kPeriod)};
        // No rate is passed here: the call sees n input frames against 512 output frames.
        stretcher.process(span_of(read, static_cast<std::size_t>(n)), outs);
        // Advances by the rounded count actually handed over, so successive input blocks meet
        // without gap or overlap.
        read += static_cast<std::size_t>(n);
    }
    out[0].resize(out_frames);
    out[1].resize(out_frames);
    return out;
}

void BM_StretchStereo48k(benchmark::State& state) {
    // Benchmark arguments are integers, so the rate comes in percent: 50 means 0.5, half speed and
    // twice the duration.
    const double rate = static_cast<double>(state.range(0)) / 100.0;
    const Stereo music = synthetic_music();
    // The timed work includes building the engine and copying and padding the input, as
    // stretch_whole does all of it per call.
    for (auto _ : state) benchmark::DoNotOptimize(stretch_whole(music, rate));
    // Seconds of audio handled per second of processing, counted on the input and on the output
    // (the output is what plays).
    state.counters["input_x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    // At rate 0.5 an iteration yields 120 s of output from 60 s of input, so this counter is twice
    // the input one.
    state.counters["output_x_realtime"] =
        benchmark::Counter(kSeconds / rate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StretchStereo48k)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

// ---- Side by side with rubberband-cli -----------------------------------------------------------

const fs::path kSox = "/usr/bin/sox";
const fs::path kRubberband = "/usr/bin/rubberband";

// Owns a directory named after the process id, so benchmarks running in separate processes do not
// share files. Within one process the name is the same for each instance, so keep just one alive
// at a time: the destructor deletes the whole directory.
struct Scratch {
    fs::path dir;
    Scratch() : dir(fs::temp_directory_path() / ("vorneth-stretch-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Turns a failing exit code into an exception with the tool's stderr, so that no later step
// measures a missing or partial output file.
void run_checked(const fs::path& program, const std::vector<std::string>& args) {
    const platform::ProcessResult result = platform::run_process(program, args);
    if (result.exit_code != 0) throw std::runtime_error(program.string() + " failed: " + result.stderr_text);
}

void write_wav(const Stereo& audio, const fs::path& path) {
    // Interleaved left and right, 8 bytes per frame. Both channels must have the same length,
    // since the left one sets the size.
    std::string raw(audio[0].size() * 2 * sizeof(float), '\0');
    auto* samples = reinterpret_cast<float*>(raw.data());
    for (std::size_t i = 0; i < audio[0].size(); ++i) {
        samples[2 * i] = audio[0][i];
        samples[2 * i + 1] = audio[1][i];
    }
    const fs::path raw_path = path.string() + ".raw";
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // sox opens it.
    std::ofstream(raw_path, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
    // Raw floats carry no header, so sox has to be told the format, rate and channel count ahead
    // of the input name.
    run_checked(kSox, {"-t", "f32", "-r", std::to_string(kRate), "-c", "2", raw_path.string(), path.string()});
}

// Any audio file sox reads, as stereo at 48 kHz.
Stereo read_audio(const fs::path& path) {
    // The final "-" sends headerless samples to stdout, which spares a temporary file.
    const platform::ProcessResult result =
        platform::run_process(kSox, {path.string(), "-t", "f32", "-r", std::to_string(kRate), "-c", "2", "-"});
    if (result.exit_code != 0) throw std::runtime_error("sox cannot read " + path.string());
    // Integer division drops an incomplete last frame: 20 bytes give 2 frames.
    const std::size_t frames = result.stdout_text.size() / (2 * sizeof(float));
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        // Copied bytewise because the text buffer holds chars, not float objects.
        std::memcpy(&out[0][i], result.stdout_text.data() + (2 * i) * sizeof(float), sizeof(float));
        std::memcpy(&out[1][i], result.stdout_text.data() + (2 * i + 1) * sizeof(float), sizeof(float));
    }
    return out;
}

// CPU time (user and system) of this thread, and of the waited-for children: on a busy machine
// wall-clock time would measure the neighbours.
double own_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
    rusage usage{};
    // A running total over all children waited for so far, including earlier sox runs, so callers
    // must take the difference of two readings.
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Rubberband's time-ratio is output duration over input duration.
Stereo rubberband(const fs::path& in, const fs::path& out, double rate, const std::string& engine) {
    // std::to_string keeps six decimals: rate 1.5 becomes 0.666667, which is off by about 20
    // microseconds over 60 s.
    run_checked(kRubberband, {"-q", engine, "-t", std::to_string(1.0 / rate), in.string(), out.string()});
    return read_audio(out);
}

void BM_VersusRubberband(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0)) / 100.0;
    const std::string engine = state.range(1) == 3 ? "--fine" : "--fast";
    Scratch scratch;
    const fs::path in = scratch.dir / "in.wav";
    const Stereo music = synthetic_music();
    write_wav(music, in);
    double ours = 0.0;
    double theirs = 0.0;
    for (auto _ : state) {
        const double ours_start = own_cpu_seconds();
        benchmark::DoNotOptimize(stretch_whole(music, rate));
        ours += own_cpu_seconds() - ours_start;
        const double theirs_start = children_cpu_seconds();
        // Started directly and not through rubberband(), whose sox child would be added to the CPU
        // time read below. The figure does include the tool's start-up and its reading and writing
        // of WAV files, while stretch_whole works in memory.
        run_checked(kRubberband,
                    {"-q", engine, "-t", std::to_string(1.0 / rate), in.string(), (scratch.dir / "out.wav").string()});
        theirs += children_cpu_seconds() - theirs_start;
    }
    const auto runs = static_cast<double>(state.iterations());
    // Both totals cover all iterations, hence the factor runs: 0.5 CPU seconds for one run gives
    // 120.
    state.counters["ours_input_x_realtime"] = kSeconds * runs / ours;
    state.counters["rubberband_input_x_realtime"] = kSeconds * runs / theirs;
    // Above 1 when stretch_whole used less CPU time than the tool.
    state.counters["speedup"] = theirs / ours;
    state.SetLabel(engine == "--fine" ? "rubberband R3 (finer)" : "rubberband R2 (faster)");
}
// Six combinations of rate and engine, each run once.
BENCHMARK(BM_VersusRubberband)->ArgsProduct({{50, 100, 200}, {2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- A piano recording: pitch and duration against rubberband -----------------------------------

const fs::path kPianoSamples = [] {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const fs::path base = cache != nullptr ? fs::path(cache) : fs::path(std::getenv("HOME")) / ".cache";
    return base / "vorneth" / "piano-samples" / "velocity11";
}();

constexpr double kHeldNoteAt = 51.0;  // A4 alone from here to the end

// Arpeggios of Salamander piano samples for 50 s, then A4 held alone until 60 s.
Stereo piano_recording() {
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    // Adds a note onto what is already there, since notes overlap: 1.5 s notes started every 0.25
    // s sound six at a time. Each call runs sox once to decode its sample.
    const auto place = [&](const std::string& name, double at, double length) {
        const Stereo note = read_audio(kPianoSamples / (name + "v11.ogg"));
        const auto start = static_cast<std::size_t>(at * kRate);
        // The shortest of the sample, the wanted length and the room left, so the mix never writes
        // past the end. The start must lie within the recording, or the unsigned subtraction
        // wraps.
        const auto n = std::min({note[0].size(), static_cast<std::size_t>(length * kRate), frames - start});
        const auto fade = static_cast<std::size_t>(0.2 * kRate);
        for (std::size_t i = 0; i < n; ++i) {
            // A linear fade over the last 9600 frames avoids a click at the cut. The test adds
            // fade to i because n - fade would wrap for a note shorter than the fade.
            const float gain = i + fade > n ? static_cast<float>(n - i) / static_cast<float>(fade) : 1.0f;
            out[0][start + i] += note[0][i] * gain;
            out[1][start + i] += note[1][i] * gain;
        }
    };
    const std::array<const char*, 8> pattern{"C4", "D#4", "F#4", "A4", "C5", "A4", "F#4", "D#4"};
    for (int step = 0; step < 200; ++step) place(pattern[step % pattern.size()], step * 0.25, 1.5);
    place("A4", kHeldNoteAt, kSeconds - kHeldNoteAt);
    return out;
}

// Strongest frequency in [lo, hi] Hz over one second from `at`, by a zero-padded FFT and parabolic
// interpolation of the log magnitude.
double pitch_near(const std::vector<float>& x, double at, double lo, double hi) {
    // 262,144 points for 48,000 samples: the zero padding spaces the bins 0.183 Hz apart, though
    // it does not separate close tones any better.
    constexpr std::size_t kSize = 1 << 18;
    std::vector<float> frame(kSize, 0.0f);
    const auto start = static_cast<std::size_t>(at * kRate);
    for (std::size_t i = 0; i < kRate && start + i < x.size(); ++i) {
        // The Hann window lowers the side lobes, so other partials disturb the peak less.
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kRate);
        frame[i] = static_cast<float>(x[start + i] * hann);
    }
    RealFft fft(kSize);
    std::vector<std::complex<float>> bins(kSize / 2 + 1);
    fft.forward(frame.data(), bins.data());
    const double hz_per_bin = static_cast<double>(kRate) / kSize;
    // For 400 to 480 Hz the search covers bins 2184 to 2621. The range must stay clear of both
    // ends of the spectrum, because the interpolation reads a bin on either side of the peak.
    const auto first = static_cast<std::size_t>(lo / hz_per_bin);
    const auto last = static_cast<std::size_t>(hi / hz_per_bin);
    std::size_t peak = first;
    for (std::size_t k = first; k <= last; ++k) {
        if (std::abs(bins[k]) > std::abs(bins[peak])) peak = k;
    }
    const double a = std::log(std::abs(bins[peak - 1]));
    const double b = std::log(std::abs(bins[peak]));
    const double c = std::log(std::abs(bins[peak + 1]));
    // The vertex of the parabola through the three log magnitudes. With a = 1, b = 3, c = 2 the
    // offset is 0.5 * -1 / -3, about 0.17 bins towards the louder neighbour.
    return (static_cast<double>(peak) + 0.5 * (a - c) / (a - 2.0 * b + c)) * hz_per_bin;
}

// First time after `from` s at which the 10 ms RMS of the left channel passes `level`.
double onset_after(const std::vector<float>& x, double from, double level) {
    const std::size_t window = kRate / 100;
    double power = 0.0;
    for (auto i = static_cast<std::size_t>(from * kRate); i < x.size(); ++i) {
        power += x[i] * x[i];
        if (i >= window) power -= x[i - window] * x[i - window];
        if (std::sqrt(std::max(0.0, power / window)) > level) return static_cast<double>(i) / kRate;
    }
    // Marks that the level was never passed; the counters show it as it is.
    return -1.0;
}

void BM_PianoPitchAndDuration(benchmark::State& state) {
    // Without the samples the benchmark reports an error and returns before it creates or decodes
    // anything.
    if (!fs::exists(kPianoSamples)) {
        state.SkipWithError("piano samples not found; run scripts/setup");
        return;
    }
    const double rate = static_cast<double>(state.range(0)) / 100.0;
    Scratch scratch;
    const Stereo piano = piano_recording();
    const fs::path in = scratch.dir / "piano.wav";
    write_wav(piano, in);
    // Kept outside the loop because the counters are computed from them afterwards. The loop's
    // time covers both engines together, so it compares nothing.
    Stereo ours;
    Stereo fine;
    for (auto _ : state) {
        ours = stretch_whole(piano, rate);
        fine = rubberband(in, scratch.dir / "fine.wav", rate, "--fine");
    }
    // One input second after the held note starts, in output time: 52 / 0.5 = 104 s. The last
    // arpeggio note starts at 49.75 s and ends at 51.25 s, so only the A4 remains by then.
    const double measure_at = (kHeldNoteAt + 1.0) / rate;
    // The band holds A4 at 440 Hz and leaves out the pattern's neighbours, F#4 near 370 Hz and C5
    // near 523 Hz.
    state.counters["input_pitch_hz"] = pitch_near(piano[0], kHeldNoteAt + 1.0, 400.0, 480.0);
    state.counters["ours_pitch_hz"] = pitch_near(ours[0], measure_at, 400.0, 480.0);
    state.counters["rb_pitch_hz"] = pitch_near(fine[0], measure_at, 400.0, 480.0);
    state.counters["expected_s"] = kSeconds / rate;
    // stretch_whole cuts its output to the expected length, so this agrees with expected_s by
    // construction, while rb_s reflects what the tool wrote.
    state.counters["ours_s"] = static_cast<double>(ours[0].size()) / kRate;
    state.counters["rb_s"] = static_cast<double>(fine[0].size()) / kRate;
    // Where the held note starts: the expected time is its input time over the rate.
    state.counters["expected_onset_s"] = kHeldNoteAt / rate;
    // The search begins half an input second before the note: at rate 0.5 from 101 s, with the
    // onset expected at 102 s.
    state.counters["ours_onset_s"] = onset_after(ours[0], (kHeldNoteAt - 0.5) / rate, 0.05);
    state.counters["rb_onset_s"] = onset_after(fine[0], (kHeldNoteAt - 0.5) / rate, 0.05);
}
BENCHMARK(BM_PianoPitchAndDuration)->Arg(50)->Arg(75)->Arg(150)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
