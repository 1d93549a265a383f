/*
 * Turns an audio file into timed notes and pedals. Decoded blocks pass through StreamTo44100,
 * which hands each converted piece to a callback: one that fills ChannelBlocks when the caller
 * wants the whole recording, or one that pushes into a FeatureStream for transcription.
 * notes_from_events() then makes millisecond lists from the candidates, and
 * transcribe_song_audio() runs the chain for one song and stores the result. The converter must be
 * fed in recording order and then finished, because its tail comes out only in finish().
 */
#include "app/import/transcribe_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "app/import/finish.h"
#include "app/import/progress.h"
#include "app/notes/align.h"
#include "app/notes/document.h"
#include "app/state.h"
#include "base/error.h"
#include "base/saturate.h"
#include "base/unicode.h"
#include "core/decode.h"
#include "core/resampler.h"
#include "transcribe/frontend.h"

namespace vorneth {

namespace {

constexpr std::uint32_t kModelRate = 44100;

// Halves round away from zero, and a value outside the 64-bit range is held at its limit.
std::int64_t rounded_ms(double value) { return saturate_cast<std::int64_t>(std::round(value)); }

// Channels collected in fixed blocks, so growing them never copies what is already there; the
// lists are put together once at the end, each block freed as soon as it is copied.
class ChannelBlocks {
public:
    explicit ChannelBlocks(std::size_t channels) : channels_(channels) {}

    void append(std::size_t channel, const float* data, std::size_t count) {
        auto& blocks = channels_[channel];
        while (count > 0) {
            if (blocks.empty() || blocks.back().size() == kBlockSamples) {
                // Reserving the full block up front means the inserts below never reallocate it.
                blocks.emplace_back().reserve(kBlockSamples);
            }
            const std::size_t taken = std::min(count, kBlockSamples - blocks.back().size());
            blocks.back().insert(blocks.back().end(), data, data + taken);
            data += taken;
            count -= taken;
        }
    }
    std::size_t frames() const {
        // The first channel speaks for all, so every channel must be given the same number of
        // samples.
        if (channels_.empty()) return 0;
        std::size_t total = 0;
        for (const auto& block : channels_[0]) total += block.size();
        return total;
    }
    // Every channel, cut to at most `limit` samples.
    std::vector<std::vector<float>> take(std::size_t limit) {
        std::vector<std::vector<float>> result(channels_.size());
        // Computed before the loop, because the loop empties channel 0, which frames() measures.
        const std::size_t length = std::min(limit, frames());
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            result[c].reserve(length);
            for (auto& block : channels_[c]) {
                // Drops to 0 once the limit is reached; the remaining blocks add nothing but are
                // still freed.
                const std::size_t taken = std::min(block.size(), length - result[c].size());
                result[c].insert(result[c].end(), block.begin(), block.begin() + static_cast<long>(taken));
                // Swapping with an empty vector releases the memory, which clear() would keep.
                std::vector<float>().swap(block);
            }
            channels_[c].clear();
        }
        return result;
    }

private:
    // About a million floats, 4 MiB per block and channel.
    static constexpr std::size_t kBlockSamples = std::size_t{1} << 20;
    std::vector<std::vector<std::vector<float>>> channels_;
};

// Receives the converted recording piece by piece: `frames` samples of each channel.
using ConvertedPiece = std::function<void(std::span<const float* const> channels, std::size_t frames)>;

// Converts a recording to 44100 Hz as it arrives, in input chunks of max(64, rate / 50) frames
// (the last one padded with silence), and hands each converted piece on at once; in all it hands
// on at most floor(n * 44100 / rate) samples.
class StreamTo44100 {
public:
    StreamTo44100(std::uint32_t rate, std::size_t channels, ConvertedPiece out)
        : rate_(rate), chunk_(std::max<std::size_t>(64, rate / 50)), out_(std::move(out)) {
        // At the model's rate no resampler is made, and its absence is what feed() and finish()
        // test for.
        if (rate_ == kModelRate) return;
        // Output space for one chunk plus 64 spare frames: at 48000 Hz a chunk of 960 gives 882 +
        // 64 = 946.
        room_ = chunk_ * kModelRate / rate_ + 64;
        resampler_.emplace(rate_, kModelRate, channels);
        inputs_.assign(channels, std::vector<float>(chunk_));
        outputs_.assign(channels, std::vector<float>(room_));
        // These pointers are kept for the converter's lifetime, so the buffers must not be resized
        // after this.
        for (std::size_t c = 0; c < channels; ++c) {
            in_ptrs_.push_back(inputs_[c].data());
            out_ptrs_.push_back(outputs_[c].data());
        }
    }

    void feed(const std::vector<std::vector<float>>& block) {
        const std::size_t frames = block.empty() ? 0 : block[0].size();
        // Counted before converting, because hand_on() cuts against target(), which is computed
        // from this total.
        frames_in_ += frames;
        if (!resampler_) {
            // The block is passed on without a copy, so the receiver gets pointers into the
            // caller's data.
            std::vector<const float*> channels;
            for (const auto& channel : block) channels.push_back(channel.data());
            out_(channels, frames);
            handed_on_ += frames;
            return;
        }
        // Blocks need not match chunks: with a chunk of 960, a first block of 1000 frames converts
        // 960 and leaves 40 waiting in inputs_ for the next call.
        for (std::size_t position = 0; position < frames;) {
            const std::size_t taken = std::min(frames - position, chunk_ - filled_);
            for (std::size_t c = 0; c < block.size(); ++c) {
                std::copy_n(block[c].begin() + static_cast<long>(position), taken,
                            inputs_[c].begin() + static_cast<long>(filled_));
            }
            position += taken;
            filled_ += taken;
            if (filled_ == chunk_) process_chunk();
        }
    }

    // Returns the samples per channel handed on in all.
    std::size_t finish() {
        if (!resampler_) return handed_on_;
        if (filled_ > 0) {
            // The rest of the buffer still holds samples of the previous chunk, which would
            // otherwise be converted again.
            for (auto& input : inputs_) std::fill(input.begin() + static_cast<long>(filled_), input.end(), 0.0f);
            process_chunk();
        }
        // Drain what the converter still holds, until it has nothing more or the length is reached.
        while (handed_on_ < target()) {
            const std::size_t produced = resampler_->process(nullptr, 0, out_ptrs_.data(), room_);
            // Without this the loop would never end if the converter ran dry short of the target.
            if (produced == 0) break;
            hand_on(produced);
        }
        return handed_on_;
    }

private:
    std::size_t target() const {
        // Multiplied in 64 bits and before dividing, so only the final result is rounded down: 961
        // frames at 48000 Hz give 882.
        return static_cast<std::size_t>(static_cast<std::uint64_t>(frames_in_) * kModelRate / rate_);
    }
    void process_chunk() {
        hand_on(resampler_->process(in_ptrs_.data(), chunk_, out_ptrs_.data(), room_));
        filled_ = 0;
    }
    // The padding of the last chunk may convert to more than the recording's length: cut there.
    void hand_on(std::size_t produced) {
        // The inner min keeps the unsigned subtraction from wrapping; once the target is reached
        // the result is 0.
        const std::size_t frames = std::min(produced, target() - std::min(target(), handed_on_));
        if (frames == 0) return;
        out_(std::span<const float* const>(out_ptrs_.data(), out_ptrs_.size()), frames);
        handed_on_ += frames;
    }

    std::uint32_t rate_;
    std::size_t chunk_;
    ConvertedPiece out_;
    std::size_t room_ = 0;
    std::optional<Resampler> resampler_;
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
    std::vector<const float*> in_ptrs_;
    std::vector<float*> out_ptrs_;
    // Frames waiting in inputs_, always fewer than chunk_ between calls.
    std::size_t filled_ = 0;
    std::size_t frames_in_ = 0;
    std::size_t handed_on_ = 0;
};

// Collects the converted pieces of a whole recording.
ConvertedPiece collect_into(ChannelBlocks& blocks) {
    // Holds a reference, so the blocks must outlive the converter that calls this.
    return [&blocks](std::span<const float* const> channels, std::size_t frames) {
        for (std::size_t c = 0; c < channels.size(); ++c) blocks.append(c, channels[c], frames);
    };
}

bool event_order(const NoteEvent& a, const NoteEvent& b) { return event_before(a, b); }

// Stable, so events that compare equal keep the order they were collected in.
void sort_events(std::vector<NoteEvent>& events) { std::stable_sort(events.begin(), events.end(), event_order); }

}  // namespace

std::vector<std::vector<float>> resample_to_44100(std::vector<std::vector<float>> channels, std::uint32_t rate) {
    if (rate == kModelRate || channels.empty()) return channels;
    ChannelBlocks blocks(channels.size());
    StreamTo44100 converter(rate, channels.size(), collect_into(blocks));
    converter.feed(channels);
    // The converter has copied what it needs, so the input is freed before take() allocates the
    // result.
    channels = {};
    // finish() runs first, as the argument: it appends the tail to the blocks and gives the length
    // to cut to.
    return blocks.take(converter.finish());
}

std::vector<std::vector<float>> decode_at_44100(const std::filesystem::path& audio_path) {
    std::optional<ChannelBlocks> blocks;
    std::optional<StreamTo44100> converter;
    decode_audio_blocks(open_file_source(audio_path),
                        [&](const std::vector<std::vector<float>>& block, std::uint32_t rate) {
                            // The rate and channel count are known only with the first block. The
                            // blocks are made first because the converter's callback refers to
                            // them.
                            if (!converter) {
                                blocks.emplace(block.size());
                                converter.emplace(rate, block.size(), collect_into(*blocks));
                            }
                            converter->feed(block);
                        });
    return blocks->take(converter->finish());
}

// Converts while decoding and pushes each piece straight into the feature stream, so no list of
// the whole recording is built here. The caller takes the returned number as samples at 44100 Hz.
std::size_t transcribe_audio_file(const Transcriber& transcriber, const std::filesystem::path& audio_path,
                                  const ProgressFn& progress, CandidateMap& out) {
    auto decode = [&audio_path](FeatureStream& stream) {
        std::optional<StreamTo44100> converter;
        auto to_stream = [&stream](std::span<const float* const> channels, std::size_t frames) {
            stream.push(channels, frames);
        };
        decode_audio_blocks(
            open_file_source(audio_path),
            [&](const std::vector<std::vector<float>>& block, std::uint32_t rate) {
                if (!converter) converter.emplace(rate, block.size(), to_stream);
                converter->feed(block);
            },
            [&stream](double seconds) {
                // The decoder's length in seconds becomes samples at the model's rate, so 2.5 s is
                // declared as 110250.
                stream.declare_length(saturate_cast<std::size_t>(std::round(seconds * kModelRate)));
            });
        converter->finish();
    };
    return transcribe_recording(transcriber, decode, progress, out);
}

// Keeps the final events, cuts overlaps within a pitch and splits the rest into notes and pedals.
// It changes its argument by marking the last event of each list as final, so that one is kept
// even if it was still open.
TranscribedNotes notes_from_events(CandidateMap& candidates) {
    std::vector<NoteEvent> events;
    for (auto& [pitch, list] : candidates) {
        if (list.empty()) continue;
        list.back().is_final = true;
        for (const auto& event : list) {
            if (event.is_final) events.push_back(event);
        }
    }
    sort_events(events);
    std::map<std::int32_t, std::size_t> last_of_pitch;
    // In time order, each event ends the previous one of its pitch if that is still sounding. On
    // pitch 60, 0.1 to 0.9 s followed by an onset at 0.5 s becomes 0.1 to 0.5 s. An offset is only
    // ever moved earlier.
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto [it, inserted] = last_of_pitch.try_emplace(events[i].pitch, i);
        if (!inserted) {
            NoteEvent& earlier = events[it->second];
            if (earlier.offset > events[i].onset) earlier.offset = events[i].onset;
            it->second = i;
        }
    }
    // Cutting changed some offsets, and among equal onsets the earlier end comes first, so the
    // order has to be restored.
    sort_events(events);

    TranscribedNotes out;
    for (const auto& event : events) {
        const std::int64_t start = rounded_ms(event.onset * 1000.0);
        const std::int64_t end = rounded_ms(event.offset * 1000.0);
        // Both ends are rounded before subtracting, so 4.0001 to 4.0004 s would last 0 ms; the
        // minimum is 1.
        const std::int64_t duration = std::max<std::int64_t>(end - start, 1);
        // Negative codes are pedals, the others keys.
        if (event.pitch >= 0) {
            Note note;
            note.time = start;
            note.duration = duration;
            note.note = static_cast<std::uint8_t>(std::clamp(event.pitch, 21, 108));
            note.velocity = event.velocity;
            out.notes.push_back(note);
        } else {
            Pedal pedal;
            pedal.time = start;
            pedal.duration = duration;
            pedal.controller = static_cast<std::uint8_t>(
                std::clamp(-static_cast<std::int64_t>(event.pitch), std::int64_t{0}, std::int64_t{127}));
            pedal.value = event.velocity;
            out.pedals.push_back(pedal);
        }
    }
    return out;
}

std::int64_t duration_ms_of(std::size_t samples) {
    // Converted to floating point first, so the division keeps its fraction until rounding: 22050
    // samples are 500 ms.
    return rounded_ms(static_cast<double>(samples) * 1000.0 / static_cast<double>(kModelRate));
}

void transcribe_song_audio(platform::AppHandle& app, std::string_view song_id,
                           const std::filesystem::path& audio_path) {
    set_import_progress(app, song_id, import_stage::decoding, 0, 1);
    auto state = app_state(app);
    // The shared pointer keeps the models alive for the whole run.
    const std::shared_ptr<Transcriber> transcriber = state->transcriber->get();
    const std::string id(song_id);
    CandidateMap candidates;
    const std::size_t samples = transcribe_audio_file(
        *transcriber, audio_path,
        [&app, &id](std::size_t done, std::size_t total) {
            set_import_progress(app, id, import_stage::transcribing, done, total);
        },
        candidates);
    const std::int64_t duration_ms = duration_ms_of(samples);

    TranscribedNotes raw = notes_from_events(candidates);
    const SongNotes finished = postprocess_notes(std::move(raw.notes), std::move(raw.pedals), state->hand_model.get());
    // Stored only after every step has succeeded; an exception earlier leaves this call unreached.
    // The path is made valid UTF-8 because a file name may hold other bytes.
    store_import_result(*state->db, song_id, to_valid_utf8(audio_path.string()), duration_ms,
                        song_notes_json(finished));
}

}  // namespace vorneth
