#pragma once
// Every piece of audio the program reads (samples, recordings, imports) is decoded here, into
// 32-bit float channels. Only the containers and codecs we need are accepted, and a file can
// never make the decoder open another file or address.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorneth {

struct DecodedAudio {
    std::vector<std::vector<float>> channels;  // stream order, equal lengths, full scale ±1
    std::uint32_t sample_rate = 0;
};

// A readable, seekable stream of bytes handed over to the decoder.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `size` bytes; 0 at the end. Throws Error on failure.
    virtual std::size_t read(std::uint8_t* buffer, std::size_t size) = 0;
    // Moves to `offset` from the start; false when that is not possible.
    virtual bool seek(std::int64_t offset) = 0;
    virtual std::int64_t size() const = 0;
};

// Bounds of what can be decoded: outside them a file is refused, however small it is.
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;
inline constexpr std::uint32_t kMaxDurationSeconds = 3 * 60 * 60;

// Receives decoded audio one block at a time: one list per channel, all of one length, at the
// stream's sample rate (the same for every block).
using AudioBlockSink = std::function<void(const std::vector<std::vector<float>>& block, std::uint32_t sample_rate)>;

// Bytes already in memory (sample files read whole).
std::unique_ptr<ByteSource> memory_source(std::vector<std::uint8_t> bytes);

// The container is recognised from the content alone: `hint` (an extension without the dot)
// never picks the format, so a misnamed file decodes the same.
DecodedAudio decode_audio(std::unique_ptr<ByteSource> source, std::optional<std::string> hint);
// Fails with "open <path>" caused by the system's error when the file cannot be opened.
DecodedAudio decode_audio_file(const std::filesystem::path& path);
std::unique_ptr<ByteSource> open_file_source(const std::filesystem::path& path);

// Receives the length the container declares for the audio, in seconds, before the first block
// (nothing when it declares none). Only an estimate: the blocks may add up to more or less.
using DeclaredLengthSink = std::function<void(double seconds)>;

// Decodes without keeping the whole recording: every block goes to `sink` as it is ready.
void decode_audio_blocks(std::unique_ptr<ByteSource> source, const AudioBlockSink& sink,
                         const DeclaredLengthSink& declared = nullptr);

}  // namespace vorneth
