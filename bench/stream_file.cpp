// Runs the microphone's streaming transcription over an audio file, for the streaming model's
// quality benchmark and training checks.
//   stream_file MODELS_DIR AUDIO
// AUDIO is any file the import reads. It is decoded, mixed to mono and converted to 16 kHz in
// blocks of 1024 frames as the capture callback does, and fed to the streaming step. Prints one
// JSON line per event, {"t_ms": …, "kind": "onset" | "release", "pitch": …}, the time being the
// end of the chunk that produced it; then on stderr the seconds the steps took and the length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/decode.h"
#include "core/resampler.h"
#include "transcribe/listen.h"

namespace vorneth {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlock = 1024;

std::vector<float> mono(const DecodedAudio& audio) {
    const std::size_t frames = audio.channels.empty() ? 0 : audio.channels[0].size();
    std::vector<float> out(frames, 0.0f);
    for (const auto& channel : audio.channels) {
        for (std::size_t i = 0; i < frames; ++i) out[i] += channel[i];
    }
    const auto count = static_cast<float>(std::max<std::size_t>(audio.channels.size(), 1));
    for (float& s : out) s /= count;
    return out;
}

class Runner {
public:
    explicit Runner(const std::filesystem::path& models_dir) : state_(open_streaming(models_dir)) {}

    // Feeds one converted block; a call never holds more than one chunk, so each event's chunk
    // (and so its time) is known.
    void feed(std::span<const float> block) {
        while (!block.empty()) {
            const std::size_t room = kStreamChunk - fed_ % kStreamChunk;
            const std::size_t take = std::min(room, block.size());
            const auto start = std::chrono::steady_clock::now();
            const auto events = streaming_step(state_, block.first(take));
            took_ += std::chrono::steady_clock::now() - start;
            fed_ += take;
            block = block.subspan(take);
            const std::size_t end_ms = fed_ / kStreamChunk * kStreamChunk * 1000 / kRate;
            for (const StreamEvent& e : events) {
                std::printf("{\"t_ms\": %zu, \"kind\": \"%s\", \"pitch\": %d}\n", end_ms,
                            e.kind == StreamEvent::onset ? "onset" : "release", e.pitch);
            }
        }
    }

    double seconds() const { return took_.count(); }
    double audio_seconds() const { return static_cast<double>(fed_) / kRate; }

private:
    StreamingState state_;
    std::size_t fed_ = 0;
    std::chrono::duration<double> took_{0};
};

int run(const std::filesystem::path& models_dir, const std::filesystem::path& path) {
    const DecodedAudio audio = decode_audio_file(path);
    const std::vector<float> samples = mono(audio);
    Resampler converter(audio.sample_rate, kRate, 1, ResamplerPhase::minimum);
    std::vector<float> converted(kBlock * kRate / audio.sample_rate + kBlock);
    Runner runner(models_dir);
    for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
        const float* in = samples.data() + at;
        float* out = converted.data();
        const std::size_t produced = converter.process(&in, kBlock, &out, converted.size());
        runner.feed(std::span<const float>(converted.data(), produced));
    }
    std::fprintf(stderr, "seconds %.4f audio %.4f\n", runner.seconds(), runner.audio_seconds());
    return 0;
}

}  // namespace
}  // namespace vorneth

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream_file MODELS_DIR AUDIO\n");
        return 2;
    }
    try {
        return vorneth::run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_file: %s\n", vorneth::error_text(e).c_str());
        return 1;
    }
}
