#pragma once
// The streaming transcription step: 16 kHz mono audio in chunks of 512 samples through the
// streaming model, its recurrent state carried from chunk to chunk, and key onsets and releases
// derived from each key's class. The session and state belong to one thread (the microphone's).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "transcribe/ort.h"

namespace vorneth {

inline constexpr std::size_t kStreamChunk = 512;
inline constexpr std::size_t kStreamKeys = 88;

struct StreamingState {
    ort::Session session;
    std::vector<float> pending;                     // fewer than 512 samples between calls
    std::optional<std::vector<ort::Value>> states;  // the 8 recurrent values; absent: start over
    std::array<std::int64_t, kStreamKeys> key_classes{};
};

struct StreamEvent {
    enum Kind : std::uint8_t { onset = 0, release = 1 };
    std::uint8_t kind;
    std::uint8_t pitch;  // 21..108
    bool operator==(const StreamEvent&) const = default;
};

// Opens models_dir / "online_amt_streaming.onnx" (one intra-operator thread) into a fresh state.
// Throws Error "{path}: {runtime text}".
StreamingState open_streaming(const std::filesystem::path& models_dir);

// Appends `block` and runs every complete chunk. Throws TranscribeError (prediction); the failed
// chunk is lost, the recurrent state dropped and the key classes kept.
std::vector<StreamEvent> streaming_step(StreamingState& state, std::span<const float> block);

}  // namespace vorneth
