#pragma once
// Hand assignment by the hand model ("hands.onnx"): ten logits per note (left-hand fingers 1..5,
// then right-hand fingers 1..5), computed over overlapping windows of the song and averaged.
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/notes.h"
#include "transcribe/ort.h"

namespace vorneth {

using HandLogits = std::array<float, 10>;

// The loaded model; one run at a time.
class HandModel {
public:
    // Throws "hand model {path}: {runtime error}".
    static HandModel load(const std::filesystem::path& path);

    // Runs one window under the model's lock; returns the "logits" output's values.
    std::vector<float> run(const ort::Value& pitch, const ort::Value& feat);

private:
    explicit HandModel(ort::Session session) : session_(std::move(session)) {}
    ort::Session session_;
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// One row per note of `notes` (at least one, sorted by time, then pitch). Throws
// "hand model: ..." errors.
std::vector<HandLogits> predict_hands(HandModel& model, const std::vector<Note>& notes);

// Left-hand preference of a row: log-sum-exp of the left logits minus that of the right ones.
float hand_score(const HandLogits& row);

// Sets `left` of every note: each chord is split at one pitch, its lowest notes to the left.
// `rows` holds one row per note; a note without one counts as undecided (score 0).
void split_hands(std::vector<Note>& notes, const std::vector<HandLogits>& rows);

}  // namespace vorneth
