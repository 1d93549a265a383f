/*
 * Turns notes into left and right hands in two stages: predict_hands collects ten logits per note
 * from the model, and split_hands cuts each chord at one pitch according to them. predict_hands
 * feeds overlapping windows to run_window, which builds the input tensors and calls
 * HandModel::run; that in turn goes through with_session, where the session is opened and the lock
 * taken. The notes must be sorted by time, because gaps, chords and window cuts are all taken from
 * list order.
 */
#include "app/notes/hands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "app/notes/align.h"
#include "base/error.h"

namespace vorneth {

namespace {

constexpr std::size_t kWindowNotes = 256;
constexpr std::size_t kWindowStep = 128;
constexpr std::size_t kFeatures = 11;
constexpr std::size_t kLogits = 10;
constexpr int kLowestKey = 21;

// The model's 11 features of every note of one window, row by row.
std::vector<float> window_features(std::span<const Note> window) {
    std::vector<float> feat(window.size() * kFeatures);
    // Times count from the window's first note, so the features do not depend on where in the song
    // the window lies.
    const double t0 = static_cast<double>(window.front().time);
    std::vector<std::uint8_t> sorted;
    // Chords are looked for inside the window only; one that a window edge cuts is described by
    // the notes that remain.
    for (const auto& [start, end] : chord_spans(window)) {
        sorted.clear();
        for (std::size_t i = start; i < end; ++i) sorted.push_back(window[i].note);
        std::sort(sorted.begin(), sorted.end());
        const double lo = sorted.front();
        const double hi = sorted.back();
        const double c = static_cast<double>(sorted.size());
        for (std::size_t j = start; j < end; ++j) {
            const Note& n = window[j];
            const double t = static_cast<double>(n.time);
            // The first and last notes of the window have no neighbour on one side and use their
            // own time, which gives a gap of 0 and sets the matching "within 30 ms" flag.
            const double tp = j == 0 ? t : static_cast<double>(window[j - 1].time);
            const double tn = j + 1 == window.size() ? t : static_cast<double>(window[j + 1].time);
            // Rank within the chord, where equal keys share the lowest rank. For key 64 in the
            // chord 60, 64, 67 the rank is 1 of 0..2, written as 0.5, with 4/24 below it and 3/24
            // above.
            const double r =
                static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), n.note) - sorted.begin());
            const double values[kFeatures] = {
                (t - t0) / 1000.0,
                std::log(1.0 + std::max(t - tp, 0.0)) / 6.0,
                std::log(1.0 + std::max(tn - t, 0.0)) / 6.0,
                std::log(1.0 + static_cast<double>(n.duration)) * 0.125,
                t - tp <= 30.0 ? 1.0 : 0.0,
                tn - t <= 30.0 ? 1.0 : 0.0,
                std::log(c) / 3.0,
                (hi - lo) / 24.0,
                c > 1 ? r / (c - 1.0) : 0.5,
                (n.note - lo) / 24.0,
                (hi - n.note) / 24.0,
            };
            std::copy(std::begin(values), std::end(values), feat.begin() + static_cast<std::ptrdiff_t>(j * kFeatures));
        }
    }
    return feat;
}

std::vector<float> run_window(HandModel& model, std::span<const Note> window) {
    std::vector<std::int64_t> pitch(window.size());
    std::transform(window.begin(), window.end(), pitch.begin(),
                   [](const Note& n) { return std::int64_t{n.note} - kLowestKey; });
    const std::vector<float> feat = window_features(window);
    const auto x = static_cast<std::int64_t>(window.size());
    const std::int64_t pitch_shape[] = {1, x};
    const std::int64_t feat_shape[] = {1, x, static_cast<std::int64_t>(kFeatures)};
    // Optional, so that the tensors can be built inside the try block and used after it. The run
    // stays outside because HandModel::run already puts "hand model: " before its errors.
    std::optional<ort::Value> pitch_tensor;
    std::optional<ort::Value> feat_tensor;
    try {
        pitch_tensor.emplace(ort::Value::tensor<std::int64_t>(pitch, pitch_shape));
        feat_tensor.emplace(ort::Value::tensor<float>(feat, feat_shape));
    } catch (const std::exception& e) {
        throw Error(fmt::format("hand model: {}", error_text(e)));
    }
    const std::vector<float> logits = model.run(*pitch_tensor, *feat_tensor);
    // A short output would leave notes without logits; never read past it.
    if (logits.size() < window.size() * kLogits) {
        throw Error(fmt::format("hand model: {} logits for {} notes, expected {}", logits.size(), window.size(),
                                window.size() * kLogits));
    }
    return logits;
}

// Subtracting the largest value first keeps exp from overflowing: two values of 1000 give 1000 +
// log 2 rather than infinity.
float log_sum_exp(const float* values, std::size_t count) {
    const float top = *std::max_element(values, values + count);
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += std::exp(values[i] - top);
    return top + std::log(sum);
}

}  // namespace

// The path is captured by value because the session opens later, when the caller's path may be
// gone. The error names only the path here; with_session adds "hand model: ".
HandModel::HandModel(const std::filesystem::path& path)
    : session_(std::make_unique<Lazy<ort::Session>>([path] {
          // A window is too small to share out: handing each layer to the pool cost more than the
          // layer itself (a 20,000-note song took 395 ms on a busy machine, 85 ms on the calling thread).
          try {
              return std::make_shared<ort::Session>(
                  ort::Session::open(path, ort::SessionConfig{.intra_op_threads = 1}));
          } catch (const Error& e) {
              throw Error(fmt::format("{}: {}", path.string(), error_text(e)));
          }
      })) {}

HandModel HandModel::load(const std::filesystem::path& path) {
    std::error_code ignored;
    // The error_code overload does not throw on a failed check, so a path that cannot be examined
    // is reported as missing too.
    if (!std::filesystem::exists(path, ignored)) {
        throw Error(fmt::format("hand model {}: File at `{}` does not exist", path.string(), path.string()));
    }
    return HandModel(path);
}

std::vector<float> HandModel::run(const ort::Value& pitch, const ort::Value& feat) {
    const ort::Input inputs[] = {{"pitch", &pitch}, {"feat", &feat}};
    // The values are copied out inside the body, since `outputs` owns them and is destroyed when
    // the body returns.
    std::vector<float> copied;
    with_session([&](const ort::Session& session) {
        const ort::Outputs outputs = session.run(inputs);
        const ort::Value* logits = outputs.find("logits");
        if (logits == nullptr) throw Error("no logits");
        const auto values = logits->read<float>();
        copied.assign(values.begin(), values.end());
    });
    return copied;
}

void HandModel::with_session(const std::function<void(const ort::Session&)>& body) {
    std::shared_ptr<ort::Session> session;
    try {
        // Opening happens before the lock is taken and outside the poisoning handlers, so a failed
        // open does not poison the model.
        session = session_->get();
    } catch (const Error& e) {
        throw Error(fmt::format("hand model: {}", error_text(e)));
    }
    // Held for the whole of `body`, so `body` must not call run or with_session on the same model:
    // the mutex is not recursive.
    const std::lock_guard lock(guarded_->mutex);
    if (guarded_->poisoned) throw Error("hand model poisoned");
    try {
        body(*session);
    } catch (const Error& e) {
        throw Error(fmt::format("hand model: {}", error_text(e)));
    } catch (const std::exception& e) {
        // A run cut short by anything else may have left the session half-way: never trust it again.
        guarded_->poisoned = true;
        throw Error(fmt::format("hand model: {}", error_text(e)));
    } catch (...) {
        guarded_->poisoned = true;
        throw;
    }
}

std::vector<HandLogits> predict_hands(HandModel& model, const std::vector<Note>& notes) {
    const std::size_t n = notes.size();
    std::vector<HandLogits> rows(n, HandLogits{});
    // Each note keeps the row of the window that cuts its context least: averaging the windows let
    // one added note move every later window's cuts and change fingers all over the song.
    std::vector<std::size_t> kept_margin(n, 0);
    std::vector<bool> kept(n, false);
    for (std::size_t start = 0; start < n; start += kWindowStep) {
        const std::size_t end = std::min(start + kWindowNotes, n);
        const std::vector<float> logits = run_window(model, std::span(notes).subspan(start, end - start));
        for (std::size_t i = start; i < end; ++i) {
            // The song's own ends cut nothing.
            const std::size_t margin = std::min(start == 0 ? n : i - start, end == n ? n : end - 1 - i);
            if (kept[i] && margin <= kept_margin[i]) continue;
            std::copy_n(logits.begin() + static_cast<std::ptrdiff_t>((i - start) * kLogits), kLogits, rows[i].begin());
            kept[i] = true;
            kept_margin[i] = margin;
        }
        // This window reached the end of the song; another would only rerun notes that are already
        // further from a cut here.
        if (start + kWindowNotes >= n) break;
    }
    return rows;
}

float hand_score(const HandLogits& row) { return log_sum_exp(row.data(), 5) - log_sum_exp(row.data() + 5, 5); }

void split_hands(std::vector<Note>& notes, const std::vector<HandLogits>& rows) {
    std::vector<std::size_t> order;
    for (const auto& [start, end] : chord_spans(notes)) {
        order.resize(end - start);
        std::iota(order.begin(), order.end(), start);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return notes[a].note < notes[b].note; });
        // The split point with the greatest left-hand score below it; the lowest on ties.
        float sum = 0.0f;
        // Starting from 0 with nothing on the left means a chord goes wholly to the right unless
        // some prefix scores above 0. Scores 2, -1, 3, -4 from the lowest note up sum to 2, 1, 4,
        // 0, so the three lowest notes go left.
        float best = 0.0f;
        std::size_t best_k = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            sum += order[k] < rows.size() ? hand_score(rows[order[k]]) : 0.0f;
            if (sum > best) {
                best = sum;
                best_k = k + 1;
            }
        }
        for (std::size_t k = 0; k < order.size(); ++k) notes[order[k]].left = k < best_k;
    }
}

}  // namespace vorneth
