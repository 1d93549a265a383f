// Renders note lists offline through the program's sampled piano (its voices, velocity layers and
// envelopes), for making transcription training and benchmark audio.
//   render_piano SOUNDFONT_DIR [CACHE_FILE] < jobs
// The piano is loaded once (from CACHE_FILE when it matches the samples, which is rewritten when
// it does not, as the program does with its data folder); then per job on stdin: a line "render OUT.f32 COUNT", then
// COUNT notes, one a line: "onset_seconds sounding_seconds pitch velocity". Each job writes 44.1 kHz stereo as
// interleaved little-endian 32-bit floats, until the last voice has faded, and answers "done" on
// stdout. A line "release SCALE" multiplies the release time of the notes of the jobs after it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/player/sampler.h"
#include "core/player/soundfont.h"

namespace vorneth {
namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kPeriod = 256;

struct InputNote {
    double onset = 0;
    double seconds = 0;
    int pitch = 0;
    int velocity = 0;
};

void render(const Soundfont& soundfont, std::vector<InputNote> notes, double release_scale,
            const std::filesystem::path& out_path) {
    std::ranges::sort(notes, {}, &InputNote::onset);
    std::ofstream out(out_path, std::ios::binary);
    if (!out) throw Error("cannot write " + out_path.string());
    std::vector<Voice> voices;
    std::vector<float> left(kPeriod), right(kPeriod), interleaved(2 * kPeriod);
    std::size_t next = 0;
    for (std::uint64_t start = 0; next < notes.size() || !voices.empty(); start += kPeriod) {
        for (; next < notes.size(); ++next) {
            const auto frame = static_cast<std::uint64_t>(std::max(0.0, notes[next].onset) * kRate);
            if (frame >= start + kPeriod) break;
            const auto pick = pick_region(soundfont.regions, static_cast<std::uint8_t>(notes[next].pitch),
                                          static_cast<std::uint8_t>(notes[next].velocity));
            if (!pick) continue;  // no sample covers the pitch: the note stays silent
            start_voice(voices, *pick, soundfont.rate, kRate, notes[next].seconds * 1000.0, frame - start);
            voices.back().release_tau *= release_scale;
            voices.back().tail *= release_scale;
        }
        std::ranges::fill(left, 0.0f);
        std::ranges::fill(right, 0.0f);
        render_voices(voices, left, right);
        for (std::size_t i = 0; i < kPeriod; ++i) {
            interleaved[2 * i] = left[i];
            interleaved[2 * i + 1] = right[i];
        }
        out.write(reinterpret_cast<const char*>(interleaved.data()),
                  static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    }
    if (!out) throw Error("write failed: " + out_path.string());
}

int run(SoundfontSource source) {
    const Soundfont soundfont = open_soundfont(source);
    std::string command, path;
    std::size_t count = 0;
    double release_scale = 1.0;
    while (std::cin >> command) {
        if (command == "release") {
            if (!(std::cin >> release_scale) || release_scale <= 0) throw Error("bad release scale");
            continue;
        }
        if (command != "render") throw Error("unknown command " + command);
        if (!(std::cin >> path >> count)) throw Error("bad render line");
        std::vector<InputNote> notes(count);
        for (InputNote& n : notes) std::cin >> n.onset >> n.seconds >> n.pitch >> n.velocity;
        if (!std::cin) throw Error("truncated note list for " + path);
        render(soundfont, std::move(notes), release_scale, path);
        std::printf("done\n");
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace vorneth

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: render_piano SOUNDFONT_DIR [CACHE_FILE] < jobs\n");
        return 2;
    }
    try {
        vorneth::SoundfontSource source{std::filesystem::path(argv[1])};
        if (argc == 3) source.cache = argv[2];
        return vorneth::run(std::move(source));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_piano: %s\n", vorneth::error_text(e).c_str());
        return 1;
    }
}
