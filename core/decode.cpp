/*
 * Turns encoded audio bytes into blocks of per-channel floats with the FFmpeg libraries.
 * decode_audio_blocks wraps a ByteSource in SourceIo, which the library reads through callbacks;
 * open_container probes and opens it, the first known audio stream gets a decoder, and
 * decode_packets feeds that decoder while FrameSink converts the frames and calls the caller's
 * sink. decode_audio follows the same path with a sink that appends the blocks into one recording.
 * The library objects point into one another, so SourceIo must outlive the container, and the
 * container must outlive the stream taken from it.
 */
#include "core/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "base/error.h"

namespace vorneth {

namespace {

// Demuxer names as the library spells them; a probe naming anything else (playlists, concat
// lists, image sequences, raw streams) is refused before the demuxer ever runs.
constexpr std::array<std::string_view, 6> kAllowedFormats = {"wav", "flac", "mp3", "mov", "ogg", "matroska"};

// A container can carry codecs beyond this list, so open_decoder checks the stream's codec id
// separately from the format name. PCM in other encodings, A-law for example, is refused too.
constexpr std::array<AVCodecID, 17> kAllowedCodecs = {
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE,
    AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F64LE,
    AV_CODEC_ID_FLAC,      AV_CODEC_ID_MP3,       AV_CODEC_ID_AAC,       AV_CODEC_ID_VORBIS,    AV_CODEC_ID_OPUS,
    AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64BE,
};

constexpr int kIoBufferSize = 32 * 1024;

// av_strerror writes a generic message even for a code it does not know, so its result needs no
// check.
std::string library_error_text(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

[[noreturn]] void throw_library_error(int code) { throw Error(library_error_text(code)); }

// Keeps position_ <= bytes_.size(): read advances by no more than what is left and seek refuses to
// pass the end, so the subtraction in read cannot wrap.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::size_t read(std::uint8_t* buffer, std::size_t size) override {
        // With 10 bytes and position 8, a request for 4 gives 2, and the next one gives 0, which
        // means the end.
        const std::size_t count = std::min(size, bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        return count;
    }
    bool seek(std::int64_t offset) override {
        // The sign is tested first because a negative offset would turn into a huge unsigned one.
        // An offset equal to the size is accepted; the next read then returns 0.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes_.size()) return false;
        position_ = static_cast<std::size_t>(offset);
        return true;
    }
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Owns the FILE from construction on and closes it. The size is measured once, so later growth of
// the file does not show in size().
class FileSource : public ByteSource {
public:
    explicit FileSource(std::FILE* file) : file_(file) {
        // If the end cannot be reached, size_ stays -1, which SourceIo::seek takes as an unknown
        // length.
        if (std::fseek(file_, 0, SEEK_END) == 0) size_ = std::ftell(file_);
        std::rewind(file_);
    }
    ~FileSource() override { std::fclose(file_); }
    std::size_t read(std::uint8_t* buffer, std::size_t size) override {
        const std::size_t count = std::fread(buffer, 1, size, file_);
        // fread can deliver some bytes before it hits an error. Those are handed on first, and the
        // error is raised by a call that gets none.
        if (count == 0 && std::ferror(file_)) throw_os_error("read", errno);
        return count;
    }
    bool seek(std::int64_t offset) override { return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0; }
    std::int64_t size() const override { return size_; }

private:
    std::FILE* file_;
    std::int64_t size_ = -1;
};

// The byte source as the library's I/O context. Exceptions never cross the library's C frames:
// a failed read is kept and rethrown once the library has returned.
class SourceIo {
public:
    explicit SourceIo(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
        if (buffer == nullptr) throw Error("out of memory");
        context_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &SourceIo::read, nullptr, &SourceIo::seek);
        // A constructor that throws runs no destructor, so the buffer has to be freed by hand
        // until the context has taken it.
        if (context_ == nullptr) {
            av_free(buffer);
            throw Error("out of memory");
        }
    }
    ~SourceIo() {
        // The library may have replaced the buffer while probing, so the one freed is the one the
        // context holds now, not the one first allocated. Freeing the context does not free its
        // buffer.
        av_freep(&context_->buffer);
        avio_context_free(&context_);
    }
    // The context keeps this object's address for its callbacks, so the object must stay where it
    // is. Deleting the copy operations rules out moves as well.
    SourceIo(const SourceIo&) = delete;
    SourceIo& operator=(const SourceIo&) = delete;

    AVIOContext* context() const { return context_; }
    // Callers run this before they look at the library's status, so the source's own error wins
    // over the bare EIO that read returned. The exchange empties failure_, so a failure is thrown
    // once.
    void rethrow_failure() {
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<SourceIo*>(opaque);
        try {
            const std::size_t count = self->source_->read(buffer, static_cast<std::size_t>(size));
            // The source signals its end with 0, while the library expects AVERROR_EOF.
            return count == 0 ? AVERROR_EOF : static_cast<int>(count);
        } catch (...) {
            self->failure_ = std::current_exception();
            return AVERROR(EIO);
        }
    }
    // Returns the new position, or the length when asked for AVSEEK_SIZE, which moves nothing.
    // Relative seeks (SEEK_CUR) end in EINVAL.
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<SourceIo*>(opaque);
        const std::int64_t size = self->source_->size();
        // AVSEEK_FORCE is a flag that may be combined with the mode, so it is masked out before
        // the comparison.
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return size >= 0 ? size : AVERROR(ENOSYS);
            case SEEK_SET:
                break;
            case SEEK_END:
                if (size < 0) return AVERROR(ENOSYS);
                // The offset is usually negative here: with size 1000, an offset of -100 becomes
                // position 900.
                offset += size;
                break;
            default:
                return AVERROR(EINVAL);
        }
        return self->source_->seek(offset) ? offset : AVERROR(EIO);
    }

    std::unique_ptr<ByteSource> source_;
    AVIOContext* context_ = nullptr;
    std::exception_ptr failure_;
};

// Every nested open (playlists, references to other files) ends here.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The library's free functions take the address of a pointer and null it. The by-value parameter
// serves for that, here and in the three deleters below.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// One demuxer can carry several names joined by commas, and one match is enough: "mov,mp4,m4a"
// passes on its first piece. Pieces are compared whole, so a longer name that merely contains an
// allowed one does not pass.
bool is_allowed_format(const char* names) {
    for (std::string_view rest = names; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        for (auto allowed : kAllowedFormats) {
            if (name == allowed) return true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

FormatPtr open_container(SourceIo& io) {
    const AVInputFormat* format = nullptr;
    // Probing reads the start of the data to choose a demuxer, then rewinds the context, so the
    // open below starts from the first byte again.
    int status = av_probe_input_buffer2(io.context(), &format, "", nullptr, 0, 0);
    io.rethrow_failure();
    if (status < 0) throw_library_error(status);
    if (!is_allowed_format(format->name)) throw Error(fmt::format("unsupported container format `{}`", format->name));

    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) throw Error("out of memory");
    raw->pb = io.context();
    // Tells the library that pb belongs to the caller, so closing the container leaves it for
    // SourceIo to free.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = &refuse_nested_open;
    // The context frees this string with the library's allocator, so it must be a copy made by
    // av_strdup and not a literal.
    raw->protocol_whitelist = av_strdup("none");
    status = avformat_open_input(&raw, nullptr, format, nullptr);
    io.rethrow_failure();
    if (status < 0) throw_library_error(status);  // the library freed the context
    FormatPtr context(raw);
    // Some headers leave out stream parameters; this reads ahead to fill them in. The packets it
    // reads are buffered and come out of av_read_frame later, so no audio is lost.
    status = avformat_find_stream_info(context.get(), nullptr);
    io.rethrow_failure();
    if (status < 0) throw_library_error(status);
    return context;
}

// An audio stream without a codec id is passed over in favour of a later one. A known but refused
// codec is still returned, and open_decoder then fails without trying another stream. The result
// belongs to the container.
const AVStream* first_known_audio_stream(const AVFormatContext& context) {
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* stream = context.streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->codec_id != AV_CODEC_ID_NONE) {
            return stream;
        }
    }
    return nullptr;
}

std::unique_ptr<AVCodecContext, CodecCloser> open_decoder(const AVStream& stream) {
    const AVCodecID id = stream.codecpar->codec_id;
    const bool allowed = std::find(kAllowedCodecs.begin(), kAllowedCodecs.end(), id) != kAllowedCodecs.end();
    // A refused id leaves codec null, so it shares one error with an allowed codec that this build
    // of the library cannot decode.
    const AVCodec* codec = allowed ? avcodec_find_decoder(id) : nullptr;
    if (codec == nullptr) throw Error(fmt::format("unsupported codec `{}`", avcodec_get_name(id)));
    std::unique_ptr<AVCodecContext, CodecCloser> context(avcodec_alloc_context3(codec));
    if (!context) throw Error("out of memory");
    // The decoder needs the stream's rate, channel layout and setup data before it is opened, so
    // this must precede avcodec_open2.
    int status = avcodec_parameters_to_context(context.get(), stream.codecpar);
    if (status < 0) throw_library_error(status);
    context->pkt_timebase = stream.time_base;
    status = avcodec_open2(context.get(), codec, nullptr);
    if (status < 0) throw_library_error(status);
    return context;
}

// The size of the block decides the number of channels, not the frame: extra channels in the frame
// are ignored and missing ones are filled with silence, so every channel ends up with nb_samples
// values.
template <typename T, typename Convert>
void convert_frame(const AVFrame& frame, bool planar, std::size_t channels, std::vector<std::vector<float>>& block,
                   Convert convert) {
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    for (std::size_t c = 0; c < block.size(); ++c) {
        auto& channel = block[c];
        channel.resize(frames);
        if (c >= channels) {
            std::fill(channel.begin(), channel.end(), 0.0f);  // a packet short of channels keeps them silent
            continue;
        }
        if (planar) {
            // extended_data reaches every plane; the frame's data array has room for eight only.
            const T* data = reinterpret_cast<const T*>(frame.extended_data[c]);
            // Compressed formats decode to planar floats: one straight copy per channel.
            if constexpr (std::is_same_v<T, float>) {
                std::copy(data, data + frames, channel.begin());
            } else {
                std::transform(data, data + frames, channel.begin(), convert);
            }
            continue;
        }
        const T* data = reinterpret_cast<const T*>(frame.extended_data[0]);
        // Interleaved samples are stepped over by the frame's own channel count, even if the block
        // has another. In stereo, sample 3 of channel 1 is at 3 * 2 + 1 = 7.
        for (std::size_t i = 0; i < frames; ++i) channel[i] = convert(data[i * channels + c]);
    }
}

// The packed form of the format picks the sample type and the planar flag travels separately, so
// one case serves both layouts.
void convert_frame(const AVFrame& frame, std::vector<std::vector<float>>& block) {
    const auto channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned samples are centred on 128: 0 becomes -1.0, 128 becomes 0.0 and 255 about
            // 0.992.
            return convert_frame<std::uint8_t>(frame, planar, channels, block,
                                               [](std::uint8_t x) { return static_cast<float>(x) / 128.0f - 1.0f; });
        case AV_SAMPLE_FMT_S16:
            // Dividing by 32768 maps -32768 to exactly -1.0, and 32767 to just under 1.0.
            return convert_frame<std::int16_t>(frame, planar, channels, block,
                                               [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
        case AV_SAMPLE_FMT_S32:
            // A float cannot hold all 32 bits, so the division is done in double and rounded once
            // at the end.
            return convert_frame<std::int32_t>(frame, planar, channels, block,
                                               [](std::int32_t x) { return static_cast<float>(x / 2147483648.0); });
        case AV_SAMPLE_FMT_S64:
            return convert_frame<std::int64_t>(frame, planar, channels, block, [](std::int64_t x) {
                return static_cast<float>(static_cast<double>(x) / 9223372036854775808.0);
            });
        case AV_SAMPLE_FMT_FLT:
            // Float samples pass through unchanged, with no clamp at full scale.
            return convert_frame<float>(frame, planar, channels, block, [](float x) { return x; });
        case AV_SAMPLE_FMT_DBL:
            return convert_frame<double>(frame, planar, channels, block,
                                         [](double x) { return static_cast<float>(x); });
        default:
            throw Error(fmt::format("unsupported sample format `{}`", av_get_sample_fmt_name(format)));
    }
}

// Hands every decoded frame on as one block, within the bounds a real recording keeps.
class FrameSink {
public:
    // The sink is kept by reference and must outlive this object. One AVFrame is reused for all
    // frames.
    explicit FrameSink(const AudioBlockSink& sink) : sink_(sink), frame_(av_frame_alloc()) {
        if (!frame_) throw Error("out of memory");
    }
    // Takes every frame the decoder has ready; malformed data only loses its own frames.
    void drain(AVCodecContext& decoder) {
        for (;;) {
            const int status = avcodec_receive_frame(&decoder, frame_.get());
            // EAGAIN means that the decoder wants another packet, and EOF that it has been
            // flushed. Both end this round normally.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status == AVERROR_INVALIDDATA) continue;
            if (status < 0) throw_library_error(status);
            take(*frame_);
            av_frame_unref(frame_.get());
        }
    }
    bool empty() const { return frames_ == 0; }

private:
    void take(const AVFrame& frame) {
        // An empty block_ marks that no frame has been accepted yet. The first one with channels
        // fixes the rate and channel count for the whole recording.
        if (block_.empty()) {
            if (frame.ch_layout.nb_channels <= 0) return;
            // Every later sample is sized by the rate: a tiny file declaring 1 Hz would otherwise
            // cost gigabytes once brought to the model's rate.
            if (frame.sample_rate < static_cast<int>(kMinSampleRate) ||
                frame.sample_rate > static_cast<int>(kMaxSampleRate)) {
                throw Error(fmt::format("unsupported sample rate {} Hz (from {} to {} Hz can be read)",
                                        frame.sample_rate, kMinSampleRate, kMaxSampleRate));
            }
            rate_ = static_cast<std::uint32_t>(frame.sample_rate);
            block_.resize(static_cast<std::size_t>(frame.ch_layout.nb_channels));
        }
        if (frame.nb_samples <= 0) return;
        frames_ += static_cast<std::uint64_t>(frame.nb_samples);
        // At 48000 Hz the limit is 10800 * 48000 = 518400000 frames, and exactly that many still
        // pass. The check comes before the conversion, so a frame that crosses the limit never
        // reaches the sink.
        if (frames_ > std::uint64_t{kMaxDurationSeconds} * rate_) {
            throw Error(fmt::format("the recording is longer than {} hours", kMaxDurationSeconds / 3600));
        }
        convert_frame(frame, block_);
        // block_ is overwritten by the next frame, so a sink must copy whatever it wants to keep.
        sink_(block_, rate_);
    }

    const AudioBlockSink& sink_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::vector<std::vector<float>> block_;
    std::uint32_t rate_ = 0;
    std::uint64_t frames_ = 0;
};

// The stream's own length, else the container's.
std::optional<double> declared_seconds(const AVFormatContext& container, const AVStream& stream) {
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        // The duration counts ticks of the stream's time base: 441000 ticks of 1/44100 s are 10
        // seconds.
        return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    }
    if (container.duration != AV_NOPTS_VALUE && container.duration > 0) {
        // The container counts in units of AV_TIME_BASE, a million per second, so 2500000 is 2.5
        // seconds.
        return static_cast<double>(container.duration) / AV_TIME_BASE;
    }
    return std::nullopt;
}

void decode_packets(AVFormatContext& container, SourceIo& io, const AVStream& stream, AVCodecContext& decoder,
                    FrameSink& sink) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) throw Error("out of memory");
    for (;;) {
        const int status = av_read_frame(&container, packet.get());
        io.rethrow_failure();
        if (status == AVERROR_EOF) break;
        if (status < 0) throw_library_error(status);
        // Packets of other streams, such as video, come interleaved with the audio. They must be
        // released too before the packet is reused.
        if (packet->stream_index != stream.index) {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = avcodec_send_packet(&decoder, packet.get());
        // The decoder holds its own reference to whatever data it still needs, so the packet can
        // be released whether or not it was accepted.
        av_packet_unref(packet.get());
        // A corrupt packet is passed over and decoding goes on with the next. Draining after each
        // packet keeps the decoder ready to accept another.
        if (sent < 0 && sent != AVERROR_INVALIDDATA) throw_library_error(sent);
        sink.drain(decoder);
    }
    // A null packet announces the end, which makes the decoder give out the frames it was holding
    // back. Without it the tail of the recording could be lost.
    if (avcodec_send_packet(&decoder, nullptr) >= 0) sink.drain(decoder);
}

}  // namespace

std::unique_ptr<ByteSource> memory_source(std::vector<std::uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}

void decode_audio_blocks(std::unique_ptr<ByteSource> source, const AudioBlockSink& sink,
                         const DeclaredLengthSink& declared) {
    // Damaged input is an expected case with errors of its own; the library's chatter about it
    // would only clutter the terminal.
    static std::once_flag quiet;
    // The log level is global to the process, so it is set once, however many threads decode.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    SourceIo io(std::move(source));
    FormatPtr container = open_container(io);
    const AVStream* stream = first_known_audio_stream(*container);
    if (stream == nullptr) throw Error("no decodable audio track");
    auto decoder = open_decoder(*stream);
    if (declared) {
        if (const auto seconds = declared_seconds(*container, *stream)) declared(*seconds);
    }
    FrameSink frames(sink);
    decode_packets(*container, io, *stream, *decoder, frames);
    // A file can open properly and still yield no samples. Failing here means that decode_audio
    // never returns a recording without channels.
    if (frames.empty()) throw Error("file contains no audio");
}

DecodedAudio decode_audio(std::unique_ptr<ByteSource> source, std::optional<std::string> /*hint*/) {
    DecodedAudio audio;
    decode_audio_blocks(std::move(source), [&](const std::vector<std::vector<float>>& block, std::uint32_t rate) {
        // The first block sets the channel count and rate. Later blocks have the same number of
        // channels, because FrameSink sizes its block once.
        if (audio.channels.empty()) {
            audio.channels.resize(block.size());
            audio.sample_rate = rate;
        }
        for (std::size_t c = 0; c < block.size(); ++c) {
            audio.channels[c].insert(audio.channels[c].end(), block[c].begin(), block[c].end());
        }
    });
    return audio;
}

std::unique_ptr<ByteSource> open_file_source(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Building the message can change errno, so it is saved first.
        const int errnum = errno;
        throw_os_error(fmt::format("open {}", path.string()), errnum);
    }
    return std::make_unique<FileSource>(file);
}

DecodedAudio decode_audio_file(const std::filesystem::path& path) {
    std::optional<std::string> hint;
    // has_extension guarantees at least the dot, so substr(1) stays in range: "take.wav" gives
    // "wav".
    if (path.has_extension()) hint = path.extension().string().substr(1);
    return decode_audio(open_file_source(path), std::move(hint));
}

}  // namespace vorneth
