#include "transcribe/segment.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/fft.h"
#include "base/log.h"
#include "base/thread.h"
#include "transcribe/crf.h"
#include "transcribe/frontend.h"
#include "transcribe/heads.h"

namespace vorneth {

namespace {

using Kind = TranscribeError::Kind;

constexpr std::string_view kLogTarget = "vorneth_transcribe::segment";
constexpr std::size_t kFirstDecodedFrame = 344;
constexpr std::size_t kCutFrame = 689;  // intervals ending on frames 689 and 690 run into the window's end
constexpr double kFrameSeconds = static_cast<double>(kFrameHop) / kSampleRate;
constexpr double kContextSeconds = 8.0;
constexpr std::size_t kScoreValues = kFrames * kFrames * kTracks;          // "S": frames x frames x 90
constexpr std::size_t kContextValues = kTracks * kFrames * kContextWidth;  // "ctx": 90 x frames x 256

std::int32_t pitch_code(std::size_t track) {
    if (track == 0) return -64;
    if (track == 1) return -67;
    return static_cast<std::int32_t>(19 + track);
}

// max(value, floor) that ignores a NaN operand; NaN only when both are.
double raise_to(double value, double floor) {
    const double raised = std::fmax(value, floor);
    return std::isnan(raised) ? value : raised;
}

// One output of the core model and where it lands. When the model declares the output's shape,
// the runtime writes every window into one buffer of the call's own: nothing of it stays in the
// runtime's arena between windows or after the call, and no window faults in fresh pages.
// Otherwise the runtime allocates it for each window and the value takes it over, uncopied.
class CoreOutput {
public:
    CoreOutput(const char* name, std::size_t needed) : name_(name), needed_(needed) {}

    // Declared shapes are read under the session's lock; the buffer is made outside it.
    void find_shape(const ort::Session& session) {
        try {
            shape_ = session.fixed_output_shape<float>(name_);
        } catch (const Error& e) {
            throw TranscribeError(Kind::prediction, fmt::format("output {}: {}", name_, e.what()));
        }
    }
    void make_buffer() {
        if (!shape_) return;
        std::size_t count = 1;
        for (const std::int64_t dim : *shape_) count *= static_cast<std::size_t>(dim);
        buffer_ = std::make_unique_for_overwrite<float[]>(count);
        value_ = ort::Value::over<float>(std::span<float>(buffer_.get(), count), *shape_);
    }

    // Where the next run writes; drops the runtime's tensor of the previous window first.
    ort::Output slot(const ort::Session& session) {
        if (std::ranges::find(session.output_names(), name_) == session.output_names().end()) {
            throw TranscribeError(Kind::prediction, fmt::format("output {} missing", name_));
        }
        if (!buffer_) value_ = ort::Value();
        return {name_, &value_};
    }

    // The values the engine reads, after a run.
    std::span<const float> values() const {
        std::span<const float> data;
        try {
            data = value_.read<float>();
        } catch (const Error& e) {
            throw TranscribeError(Kind::prediction, fmt::format("output {}: {}", name_, e.what()));
        }
        if (data.size() < needed_) {
            throw TranscribeError(Kind::prediction,
                                  fmt::format("output {} has {} values, needs {}", name_, data.size(), needed_));
        }
        return data;
    }

private:
    const char* name_;
    std::size_t needed_;
    std::optional<std::vector<std::int64_t>> shape_;
    std::unique_ptr<float[]> buffer_;
    ort::Value value_;
};

// The model's outputs for one call, reused window after window.
struct CoreOutputs {
    CoreOutput scores{"S", kScoreValues};
    CoreOutput context{"ctx", kContextValues};

    explicit CoreOutputs(CoreSession& session) {
        session.with_session([&](const ort::Session& s) {
            scores.find_shape(s);
            context.find_shape(s);
        });
        scores.make_buffer();
        context.make_buffer();
    }
};

// Runs the model on one window into `out`; `arena` says whether the runtime's arena hands back
// what the run used.
void run_core(const Transcriber& transcriber, FeatureWindow& features, CoreOutputs& out, ort::ArenaAfterRun arena) {
    if (features.size() != kFrames * kFeaturesPerFrame) {
        throw TranscribeError(Kind::invalid_input,
                              fmt::format("feats has {} floats, shape {} needs {}", features.size(), "[1, 691, 229, 6]",
                                          kFrames * kFeaturesPerFrame));
    }
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(kFrames), static_cast<std::int64_t>(kMelBands),
                                  static_cast<std::int64_t>(kAnalysisWindows)};
    ort::Value input;
    try {
        input = ort::Value::over<float>(features, shape);
    } catch (const Error& e) {
        throw TranscribeError(Kind::prediction, fmt::format("input tensor: {}", e.what()));
    }
    transcriber.session->with_session([&](const ort::Session& session) {
        const ort::Input inputs[] = {{"feats", &input}};
        const ort::Output outputs[] = {out.scores.slot(session), out.context.slot(session)};
        try {
            session.run(inputs, outputs, arena);
        } catch (const Error& e) {
            throw TranscribeError(Kind::prediction, fmt::format("run: {}", e.what()));
        }
    });
}

struct WindowResult {
    std::vector<NoteEvent> events;
    std::vector<std::size_t> next_first_frames;
};

// The window's events in window time, and where each track's decoding starts in the next window.
WindowResult window_events(std::span<const float> scores, std::span<const float> context,
                           std::span<const std::size_t> first_frames, Heads& heads) {
    const ScoreMatrix matrix{scores.data(), kFrames, kTracks};
    const auto intervals = decode_all_tracks(matrix, first_frames);
    heads.reset();
    WindowResult result{{}, std::vector<std::size_t>(kTracks, 0)};
    for (std::size_t track = 0; track < kTracks; ++track) {
        double previous_offset = 0.0;
        std::size_t last_final_end = 0;
        for (const Interval& interval : intervals[track]) {
            const HeadAnswer answer = heads.run(context, kFrames, track, interval.begin, interval.end);
            NoteEvent event;
            event.pitch = pitch_code(track);
            event.velocity = answer.velocity;
            const double onset = (interval.begin + refine_shift(answer.refine[0])) * kFrameSeconds;
            event.onset = raise_to(onset, previous_offset);
            const double offset = (interval.end + refine_shift(answer.refine[1])) * kFrameSeconds;
            event.offset = raise_to(offset, event.onset + 1e-8);
            event.has_onset = interval.begin != 0 || answer.refine[2] > 0.0f;
            event.is_final = interval.end < kCutFrame || answer.refine[3] > 0.0f;
            if (event.is_final) last_final_end = interval.end;
            previous_offset = event.offset;
            result.events.push_back(event);
        }
        result.next_first_frames[track] = last_final_end > kFirstDecodedFrame ? last_final_end - 345 : 0;
    }
    std::sort(result.events.begin(), result.events.end(), event_before);
    return result;
}

void stitch(NoteEvent event, CandidateMap& out) {
    auto found = out.find(event.pitch);
    const bool follows = found == out.end() || found->second.back().offset <= event.onset;
    if (follows) {
        if (event.has_onset) out[event.pitch].push_back(event);
        return;
    }
    NoteEvent& last = found->second.back();
    if (event.has_onset) {
        last = event;
        return;
    }
    // The same note seen again from the window's first frame: it only runs on.
    last.is_final = event.is_final;
    const double longer = std::fmax(last.offset, event.offset);
    if (!std::isnan(longer)) last.offset = longer;
}

// The front-end thread and the model loop's end of its channel. Closing the receiving end first
// lets a front end blocked on a full channel finish, so the join never hangs.
class FrontendRun {
public:
    FrontendRun(Receiver<FeatureWindow> receiver, NamedThread thread)
        : receiver_(std::move(receiver)), thread_(std::move(thread)) {}
    FrontendRun(const FrontendRun&) = delete;
    FrontendRun& operator=(const FrontendRun&) = delete;
    ~FrontendRun() { finish(); }

    Receiver<FeatureWindow>& receiver() { return receiver_; }
    void finish() {
        receiver_.close();
        if (thread_.joinable()) thread_.join();
    }

private:
    Receiver<FeatureWindow> receiver_;
    NamedThread thread_;
};

// What the front-end thread leaves for the model loop, read after the join.
struct FrontendOutcome {
    std::atomic<std::size_t> declared{0};  // read by the model loop meanwhile
    // Set before the windows that need samples past the recording's end are made: the last ones.
    std::atomic<bool> recording_ended{false};
    std::size_t samples = 0;
    std::exception_ptr failure;
};

// Runs the source into a feature stream on a thread of its own; the stream owns the sender, so
// the channel closes for the model loop however the front end ends.
NamedThread start_frontend(const RecordingSource& source, const FrontendTables& tables, Sender<FeatureWindow> sender,
                           FrontendOutcome& outcome) {
    auto body = [&source, &tables, &outcome, sender = std::move(sender)]() mutable {
        try {
            FeatureStream stream(tables, std::move(sender), &outcome.declared);
            source(stream);
            outcome.recording_ended = true;
            outcome.samples = stream.finish();
        } catch (const FeaturesNotWanted&) {
            // The model loop stopped first and reports why.
        } catch (...) {
            outcome.failure = std::current_exception();
        }
    };
    try {
        return spawn_thread("frontend", std::move(body));
    } catch (const Error& e) {
        throw TranscribeError(Kind::prediction, e.what());
    }
}

}  // namespace

bool event_before(const NoteEvent& a, const NoteEvent& b) {
    if (const auto order = std::strong_order(a.onset, b.onset); order != 0) return order < 0;
    if (const auto order = std::strong_order(a.offset, b.offset); order != 0) return order < 0;
    return a.pitch < b.pitch;
}

std::size_t segment_count(std::size_t samples) { return (samples + kWindowSamples + kSegmentHop - 1) / kSegmentHop; }

std::size_t transcribe_recording(const Transcriber& transcriber, const RecordingSource& source,
                                 const ProgressFn& progress, CandidateMap& out) {
    const RealFft fft(kFrameLength, FftBuffers::aligned);
    const BandTable bands = make_band_table(transcriber.mel_fbank);
    const FrontendTables tables{fft, transcriber.windows, bands};

    FrontendOutcome outcome;
    auto [sender, receiver] = make_channel<FeatureWindow>(1);
    FrontendRun frontend(std::move(receiver), start_frontend(source, tables, std::move(sender), outcome));

    std::vector<std::size_t> first_frames(kTracks, kFirstDecodedFrame);
    Heads heads(transcriber);
    CoreOutputs core(*transcriber.session);
    std::size_t done = 0;
    std::size_t expected_windows = 0;
    for (std::optional<FeatureWindow> features; (features = frontend.receiver().recv()); ++done) {
        if (const std::size_t declared = outcome.declared.load(); declared > 0) {
            expected_windows = segment_count(declared);
        }
        const double origin = static_cast<double>(done * kSegmentHop) / kSampleRate - kContextSeconds;
        // The arena keeps its blocks from window to window, where handing them back would cost
        // fresh pages on every run, and lets them go on the last windows, so a call leaves
        // nothing of them behind.
        const auto arena = outcome.recording_ended ? ort::ArenaAfterRun::release : ort::ArenaAfterRun::keep;
        run_core(transcriber, *features, core, arena);
        features.reset();

        WindowResult window = window_events(core.scores.values(), core.context.values(), first_frames, heads);
        first_frames = std::move(window.next_first_frames);
        for (NoteEvent& event : window.events) {
            event.onset = raise_to(event.onset + origin, 0.0);
            event.offset = raise_to(event.offset + origin, event.onset);
            stitch(event, out);
        }
        if (progress) progress(done + 1, std::max(expected_windows, done + 1));
    }
    frontend.finish();
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    const std::size_t windows = segment_count(outcome.samples);
    if (done != windows) throw TranscribeError(Kind::prediction, "front end stopped early");
    if (progress && std::max(expected_windows, done) != windows) progress(done, windows);
    log::debug(kLogTarget, "transcribed {} samples over {} windows; events on {} tracks", outcome.samples, windows,
               out.size());
    return outcome.samples;
}

void transcribe_offline(const Transcriber& transcriber, std::span<const std::vector<float>> channels,
                        const ProgressFn& progress, CandidateMap& out) {
    if (channels.empty()) throw TranscribeError(Kind::invalid_input, "no channels");
    const std::size_t n = channels[0].size();
    for (const auto& channel : channels) {
        if (channel.size() != n) throw TranscribeError(Kind::invalid_input, "channel lengths differ");
    }
    auto whole = [&](FeatureStream& stream) {
        stream.declare_length(n);
        constexpr std::size_t kPiece = std::size_t{1} << 16;
        std::vector<const float*> at(channels.size());
        for (std::size_t position = 0; position < n; position += kPiece) {
            for (std::size_t c = 0; c < channels.size(); ++c) at[c] = channels[c].data() + position;
            stream.push(at, std::min(kPiece, n - position));
        }
    };
    transcribe_recording(transcriber, whole, progress, out);
}

}  // namespace vorneth
