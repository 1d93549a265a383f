// Runs the program's offline transcription (front end, core model, interval decoding, heads,
// stitching) on one recording and prints the notes the import would keep, for the transcription
// quality benchmark.
//   transcribe_file MODELS_DIR IN.f32 CHANNELS
// IN.f32: 44.1 kHz interleaved little-endian 32-bit floats. Prints "onset offset pitch velocity"
// per kept event (pedals with their negative codes), then on stderr the seconds the transcription
// took and the recording's length.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "transcribe/segment.h"
#include "transcribe/weights.h"

namespace vorneth {
namespace {

std::vector<std::vector<float>> read_channels(const std::filesystem::path& path, std::size_t channels) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    const std::size_t frames = bytes.size() / sizeof(float) / channels;
    std::vector<float> interleaved(frames * channels);
    std::memcpy(interleaved.data(), bytes.data(), interleaved.size() * sizeof(float));
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) out[c][i] = interleaved[i * channels + c];
    }
    return out;
}

int run(const std::filesystem::path& models_dir, const std::filesystem::path& audio, std::size_t channels) {
    const auto transcriber = load_transcriber(models_dir);
    const auto samples = read_channels(audio, channels);
    CandidateMap candidates;
    const auto start = std::chrono::steady_clock::now();
    transcribe_offline(*transcriber, samples, nullptr, candidates);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    for (const auto& [pitch, events] : candidates) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            const NoteEvent& e = events[i];
            // The import keeps final events; the last of each list counts as final.
            if (!e.is_final && i + 1 != events.size()) continue;
            std::printf("%.6f %.6f %d %d\n", e.onset, e.offset, e.pitch, e.velocity);
        }
    }
    std::fprintf(stderr, "seconds %.4f audio %.4f\n", took.count(), static_cast<double>(samples[0].size()) / 44100.0);
    return 0;
}

}  // namespace
}  // namespace vorneth

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: transcribe_file MODELS_DIR IN.f32 CHANNELS\n");
        return 2;
    }
    try {
        return vorneth::run(argv[1], argv[2], std::stoul(argv[3]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transcribe_file: %s\n", vorneth::error_text(e).c_str());
        return 1;
    }
}
