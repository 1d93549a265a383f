/*
 * Feeds audio to a recurrent model one chunk at a time and turns changes in each key's class into
 * onset and release events. streaming_step queues samples, hands the stored states to run_chunk
 * for each full chunk, lets key_events compare the new classes with the previous ones, and then
 * stores both. Absent states, as at the start or after a failure, make the next chunk run on zeros
 * with the reset flag set. Blocks must arrive in audio order, since each chunk builds on the one
 * before.
 */
#include "transcribe/listen.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "transcribe/transcribe_error.h"

namespace vorneth {

namespace {

using Kind = TranscribeError::Kind;

enum class Element { f32, i64 };

// Ties a model input to the output that supplies its next value; only the first rank entries of
// dims count.
struct RecurrentValue {
    std::string_view name;
    std::string_view output;
    Element element;
    std::array<std::int64_t, 4> dims;
    std::size_t rank;
};

// The order matters: zero_states creates, and run_chunk feeds and collects, the values by their
// position here.
constexpr std::array<RecurrentValue, 8> kStates = {{
    {"audio_buffer", "audio_buffer_out", Element::f32, {1, 5120}, 2},
    {"mel_buffer", "mel_buffer_out", Element::f32, {1, 229, 7}, 3},
    {"cnn_cache_1", "cnn_cache_1_out", Element::f32, {1, 64, 5, 229}, 4},
    {"cnn_cache_2", "cnn_cache_2_out", Element::f32, {1, 64, 3, 114}, 4},
    {"lstm_h", "lstm_h_out", Element::f32, {2, 1, 512}, 3},
    {"lstm_c", "lstm_c_out", Element::f32, {2, 1, 512}, 3},
    {"previous_output", "previous_output_out", Element::i64, {1, 1, 88}, 3},
    {"silence_count", "silence_count_out", Element::i64, {1}, 1},
}};
// Index of previous_output in kStates; it must follow any reordering of that table.
constexpr std::size_t kPreviousOutput = 6;

std::vector<ort::Value> zero_states() {
    std::vector<ort::Value> values;
    for (const RecurrentValue& value_info : kStates) {
        const std::span<const std::int64_t> shape(value_info.dims.data(), value_info.rank);
        values.push_back(value_info.element == Element::f32 ? ort::Value::zeros<float>(shape)
                                                            : ort::Value::zeros<std::int64_t>(shape));
    }
    return values;
}

// Clamps a raw model value into 0..4: -2 becomes 0, 3 stays 3 and 7 becomes 4.
std::int64_t key_class(std::int64_t value) {
    if (value < 1) return 0;
    if (value > 3) return 4;
    return value;
}

bool sounding(std::int64_t c) { return c >= 2; }

struct ChunkResult {
    std::vector<ort::Value> next_states;
    std::array<std::int64_t, kStreamKeys> classes;
};

ChunkResult run_chunk(const ort::Session& session, std::span<const float> chunk, std::vector<ort::Value> states,
                      bool reset) {
    const std::int64_t chunk_shape[] = {1, static_cast<std::int64_t>(kStreamChunk)};
    const std::int64_t flag_shape[] = {1};
    const bool flag[] = {reset};
    const ort::Value audio = ort::Value::tensor<float>(chunk, chunk_shape);
    const ort::Value reset_value = ort::Value::tensor<bool>(flag, flag_shape);
    std::vector<ort::Input> inputs = {{"audio_chunk", &audio}, {"reset", &reset_value}};
    // The inputs hold only pointers, so states must not be resized, nor audio and reset_value go
    // away, before the run ends.
    for (std::size_t i = 0; i < kStates.size(); ++i) inputs.push_back({kStates[i].name, &states[i]});
    ort::Outputs outputs = session.run(inputs);

    ChunkResult result;
    for (const RecurrentValue& value_info : kStates) {
        ort::Value value = outputs.take(value_info.output);
        if (!value) throw TranscribeError(Kind::prediction, fmt::format("output {} missing", value_info.output));
        result.next_states.push_back(std::move(value));
    }
    const ort::Value* active_value = outputs.find("signal_active");
    if (active_value == nullptr) throw TranscribeError(Kind::prediction, "output signal_active missing");
    const auto active_flags = active_value->read<bool>();
    const bool active = !active_flags.empty() && active_flags[0];
    const auto keys = result.next_states[kPreviousOutput].read<std::int64_t>();
    if (keys.size() != kStreamKeys) {
        throw TranscribeError(Kind::prediction, fmt::format("previous_output has {} keys", keys.size()));
    }
    // Without an active signal every key drops to class 0, which releases the keys that were
    // sounding; the recurrent previous_output value is passed on unchanged.
    for (std::size_t k = 0; k < kStreamKeys; ++k) result.classes[k] = active ? key_class(keys[k]) : 0;
    return result;
}

void key_events(const std::array<std::int64_t, kStreamKeys>& old_classes,
                const std::array<std::int64_t, kStreamKeys>& new_classes, std::vector<StreamEvent>& out) {
    for (std::size_t k = 0; k < kStreamKeys; ++k) {
        const std::int64_t c = new_classes[k];
        const std::int64_t o = old_classes[k];
        const auto pitch = static_cast<std::uint8_t>(21 + k);
        // A release is a fall from 2 or more to below 2. An onset is a rise to 4 from anything
        // else, or to 3 from below 3: 2 to 3 and 3 to 4 both strike, while 4 to 3 and 0 to 2 give
        // no event.
        if (!sounding(c) && sounding(o)) {
            out.push_back({StreamEvent::release, pitch});
        } else if ((c == 4 && o != 4) || (c == 3 && o != 3 && o != 4)) {
            out.push_back({StreamEvent::onset, pitch});
        }
    }
}

}  // namespace

StreamingState open_streaming(const std::filesystem::path& models_dir) {
    const auto path = models_dir / "online_amt_streaming.onnx";
    try {
        StreamingState state{ort::Session::open(path, ort::SessionConfig{.intra_op_threads = 1}), {}, std::nullopt, {}};
        // Leaves room for up to 511 waiting samples plus a block of 513 before the buffer has to
        // grow.
        state.pending.reserve(2 * kStreamChunk);
        return state;
    } catch (const Error& e) {
        throw Error(fmt::format("{}: {}", path.string(), e.what()));
    }
}

std::vector<StreamEvent> streaming_step(StreamingState& state, std::span<const float> block) {
    state.pending.insert(state.pending.end(), block.begin(), block.end());
    std::vector<StreamEvent> events;
    std::size_t consumed = 0;
    // Unprocessed samples move to the front whichever way the call ends.
    struct Compact {
        std::vector<float>& pending;
        std::size_t& consumed;
        // Erasing once at the end, not per chunk, keeps the chunk spans into pending valid while
        // the loop runs.
        ~Compact() { pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed)); }
    } compact{state.pending, consumed};

    // With 300 samples waiting and a block of 1000, two chunks run and 1300 - 1024 = 276 samples
    // stay.
    while (state.pending.size() - consumed >= kStreamChunk) {
        const std::span<const float> chunk(state.pending.data() + consumed, kStreamChunk);
        // Counted before the run, so a chunk that throws is still removed and not tried again.
        consumed += kStreamChunk;
        // The states are taken out first and put back only after success, so a throw leaves them
        // absent and the next chunk resets.
        std::optional<std::vector<ort::Value>> taken = std::exchange(state.states, std::nullopt);
        const bool reset = !taken.has_value();
        ChunkResult result;
        try {
            result = run_chunk(state.session, chunk, reset ? zero_states() : std::move(*taken), reset);
        } catch (const TranscribeError&) {
            // Caught ahead of Error so that it keeps its own kind and is not wrapped again.
            throw;
        } catch (const Error& e) {
            throw TranscribeError(Kind::prediction, e.what());
        }
        // The events need the old classes, so key_classes is replaced only afterwards.
        key_events(state.key_classes, result.classes, events);
        state.key_classes = result.classes;
        state.states = std::move(result.next_states);
    }
    return events;
}

}  // namespace vorneth
