#pragma once
// Hand assignment by the hand model ("hands.onnx"): ten logits per note (left-hand fingers 1..5,
// then right-hand fingers 1..5), computed over overlapping windows of the song.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/lazy.h"
#include "core/notes.h"
#include "transcribe/ort.h"

namespace vorneth {

using HandLogits = std::array<float, 10>;

// The model; one run at a time. Its session opens on the first run, so a start that never
// assigns hands never loads it. A run that fails by anything but an error of the runtime
// (running out of memory midway, say) poisons the model: every later run fails with "hand model
// poisoned".
class HandModel {
public:
    // Checks that the file exists; throws "hand model {path}: {runtime error}".
    static HandModel load(const std::filesystem::path& path);

    // Runs one window under the model's lock; returns the "logits" output's values. The first
    // run opens the session and throws "hand model: {path}: {runtime error}" when it cannot.
    std::vector<float> run(const ort::Value& pitch, const ort::Value& feat);

    // Runs `body` on the session under the model's lock. Whatever it throws comes out as
    // "hand model: {text}"; anything but an `Error` also poisons the model.
    void with_session(const std::function<void(const ort::Session&)>& body);

private:
    struct Guarded {
        std::mutex mutex;
        bool poisoned = false;
    };
    explicit HandModel(const std::filesystem::path& path);
    std::unique_ptr<Lazy<ort::Session>> session_;
    std::unique_ptr<Guarded> guarded_ = std::make_unique<Guarded>();
};

// One row per note of `notes` (at least one, sorted by time, then pitch). Windows of 256 notes
// advance by 128; a note takes its row from the window in which it lies furthest from a cut (the
// song's ends are none), so for a model that reads at most 64 notes either side every row is that
// of a run over the whole song, and an edit changes rows only near it. Throws "hand model: ..."
// errors.
std::vector<HandLogits> predict_hands(HandModel& model, const std::vector<Note>& notes);

// Left-hand preference of a row: log-sum-exp of the left logits minus that of the right ones.
float hand_score(const HandLogits& row);

// Sets `left` of every note: each chord is split at one pitch, its lowest notes to the left.
// `rows` holds one row per note; a note without one counts as undecided (score 0).
void split_hands(std::vector<Note>& notes, const std::vector<HandLogits>& rows);

}  // namespace vorneth
