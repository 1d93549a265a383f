/*
 * Chooses fingers by dynamic programming: the notes of one hand form a chain, each note has ten
 * states, and the cheapest path through them gives the fingers. finger_hand adds one trellis
 * column per note of its hand, from the note's log-probabilities and the cost of the step from the
 * note before, then follows the back pointers from the last note to the first. The notes must come
 * in time order with their hand already set, since steps are measured between neighbours of the
 * same hand.
 */
#include "app/notes/fingering.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/notes/fingering_costs.h"

namespace vorneth {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The repeat mark is part of the state so that next_column can tell whether the step into the
// previous note already reused a finger. Finger 3 reached by a repeat is state 7.
constexpr int kStates = 10;  // repeat mark x 5 + finger - 1
constexpr std::int64_t kChordStepMs = 30;
constexpr std::int64_t kRepeatWindowMs = 500;
constexpr int kRepeatMaxInterval = 12;

// Resting key of each finger in semitones from the thumb (index 0 unused).
constexpr int kFingerOffsets[6] = {0, 0, 2, 4, 5, 7};

// Signed intervals from the lower-numbered finger's key to the higher one's.
struct FingerSpan {
    int min_practical, min_comfortable, min_relaxed, max_relaxed, max_comfortable, max_practical;
};

// Needs a < b; the other cells are empty spans. stretch_cost orders the pair and carries the
// direction in the sign instead.
const FingerSpan& finger_span(int a, int b) {
    static constexpr FingerSpan kSpans[5][5] = {
        {{}, {-5, -3, 1, 5, 8, 10}, {-4, -2, 3, 7, 10, 12}, {-3, -1, 5, 9, 12, 14}, {-1, 1, 7, 10, 13, 15}},
        {{}, {}, {1, 1, 1, 2, 3, 5}, {1, 1, 3, 4, 5, 7}, {2, 2, 5, 6, 8, 10}},
        {{}, {}, {}, {1, 1, 1, 2, 2, 4}, {1, 1, 3, 4, 5, 7}},
        {{}, {}, {}, {}, {1, 1, 1, 2, 2, 4}},
        {},
    };
    return kSpans[a - 1][b - 1];
}

// The cost of stretching finger `from` to finger `to` over `d` semitones outward (from != to).
double stretch_cost(int from, int to, int d) {
    const FingerSpan& s = finger_span(std::min(from, to), std::max(from, to));
    // A move from finger 3 to finger 1 over -4 is looked up as 1 to 3 over 4, which is relaxed and
    // costs nothing.
    const int b = from < to ? d : -d;
    if (b < s.min_relaxed) {
        return 3.0 * std::max(0, s.min_comfortable - b) +
               std::max(0, std::min(s.min_relaxed - s.min_comfortable, s.min_relaxed - b)) +
               (b < s.min_practical ? 30.0 : 0.0);
    }
    // The cost rises by 1 per semitone up to the comfortable limit, by 3 beyond it, and jumps by
    // 30 past the practical one. Finger 1 to 5 over 16: 3 x (16 - 13) + 3 + 30 = 42.
    if (b > s.max_relaxed) {
        return 3.0 * std::max(0, b - s.max_comfortable) +
               std::max(0, std::min(s.max_comfortable - s.max_relaxed, b - s.max_relaxed)) +
               (b > s.max_practical ? 30.0 : 0.0);
    }
    return 0.0;
}

// Finger log-probabilities of one note for one hand, index 1..5.
using FingerLogProbs = std::array<float, 6>;

// A softmax over this hand's five logits alone. Taking the largest out before exp keeps it from
// overflowing and the sum at least 1, so the log stays finite.
FingerLogProbs finger_log_probs(const HandLogits& row, bool left) {
    const float* l = row.data() + (left ? 0 : 5);
    const float top = *std::max_element(l, l + 5);
    float sum = 0.0f;
    for (int i = 0; i < 5; ++i) sum += std::exp(l[i] - top);
    const float norm = top + std::log(sum);
    FingerLogProbs out{};
    for (int f = 1; f <= 5; ++f) out[f] = l[f - 1] - norm;
    return out;
}

struct Step {
    std::int64_t dt = 0;
    int d = 0;  // outward from the thumb side
    int a = 0;
    bool chord = false;
    bool repeat_eligible = false;
    double g = 1.0;
};

Step step_between(const Note& previous, const Note& note, bool left) {
    Step s;
    s.dt = note.time - previous.time;
    const int up = int{note.note} - int{previous.note};
    // Mirroring the left hand lets both hands share the span and transition tables: left-hand keys
    // 60 to 55 give d = 5, just as right-hand keys 55 to 60 do.
    s.d = left ? -up : up;
    s.a = std::abs(up);
    // After more than half a second the hand has time to move, so stretch and distance weigh only
    // 0.3.
    s.g = s.dt <= kRepeatWindowMs ? 1.0 : 0.3;
    s.chord = s.dt <= kChordStepMs;
    s.repeat_eligible = up != 0 && s.dt > kChordStepMs && s.dt <= kRepeatWindowMs && s.a < kRepeatMaxInterval;
    return s;
}

double step_cost(const Step& s, int from, int to, bool repeat) {
    // The table covers 24 semitones either way and is indexed unchecked; the stretch cost below
    // still uses the full distance.
    const int clamped = std::clamp(s.d, -kTransitionIntervalLimit, kTransitionIntervalLimit);
    const double t = finger_transition_cost(s.chord ? StepMode::chord : StepMode::melodic, from, to, clamped);
    if (s.chord) return 0.5 * stretch_cost(from, to, s.d) + 2.0 * t;
    // Sliding one finger to another key costs more the further it goes: two semitones give 2 x 0.3
    // + 4 = 4.6, before weighting.
    const double h = from == to ? (s.d == 0 ? 0.0 : s.a * 0.3 + 4.0) : stretch_cost(from, to, s.d);
    const double k = repeat ? 3.0 * s.g : 0.0;
    // Passing the thumb under, or a finger over the thumb, eases the distance between them.
    double m = 1.0;
    if ((from == 1 && to != 1 && s.d > 0) || (to == 1 && from != 1 && s.d < 0)) m = 0.3;
    const double l = 0.4 * s.g * std::abs(s.d - (kFingerOffsets[to] - kFingerOffsets[from])) * m;
    return 0.5 * s.g * h + 2.0 * t + k + l;
}

bool allowed(const Note& n, int finger) { return n.finger == 0 || n.finger == finger; }

struct Trellis {
    std::vector<std::array<double, kStates>> cost;
    std::vector<std::array<std::uint8_t, kStates>> back;
};

// No step leads into the first note, so its repeat states stay infinite; a finger already set
// leaves a single finite state.
void first_column(Trellis& trellis, const Note& note, const FingerLogProbs& lp) {
    auto& cost = trellis.cost.emplace_back();
    trellis.back.emplace_back().fill(0);
    cost.fill(kInfinity);
    for (int f = 1; f <= 5; ++f) {
        if (allowed(note, f)) cost[f - 1] = -lp[f];
    }
}

void next_column(Trellis& trellis, const Step& s, const Note& note, const FingerLogProbs& lp) {
    const auto previous = trellis.cost.back();
    // A step's cost depends only on the two fingers (a repeat is the same finger within reach).
    double costs[6][6];
    for (int from = 1; from <= 5; ++from) {
        for (int f = 1; f <= 5; ++f) costs[from][f] = step_cost(s, from, f, s.repeat_eligible && from == f);
    }
    std::array<double, kStates> cost;
    std::array<std::uint8_t, kStates> back;
    cost.fill(kInfinity);
    back.fill(0);
    for (int f = 1; f <= 5; ++f) {
        if (!allowed(note, f)) continue;
        for (int r = 0; r <= 1; ++r) {
            const int state = r * 5 + f - 1;
            for (int ps = 0; ps < kStates; ++ps) {
                if (!std::isfinite(previous[ps])) continue;
                const int from = ps % 5 + 1;
                const bool previous_repeat = ps >= 5;
                const bool repeat = s.repeat_eligible && from == f;
                // The step itself decides the mark of the new state, so each predecessor feeds
                // just one of the two states of finger f.
                if (int{repeat} != r) continue;
                // The same finger may not slide to another key twice in a row.
                if (repeat && previous_repeat) continue;
                // Within a chord, fingers follow the pitches outward from the thumb.
                if (s.chord && (from == f || (s.d > 0 ? from > f : from < f))) continue;
                const double candidate = previous[ps] + costs[from][f];
                // The strict comparison keeps the lowest predecessor state on ties, which makes
                // the result repeatable.
                if (candidate < cost[state]) {
                    cost[state] = candidate;
                    back[state] = static_cast<std::uint8_t>(ps);
                }
            }
            // The note's own probability is the same for all predecessors, so it is added once,
            // after the best one is found.
            cost[state] -= lp[f];
        }
    }
    trellis.cost.push_back(cost);
    trellis.back.push_back(back);
}

void finger_hand(std::vector<Note>& notes, const std::vector<HandLogits>& rows, bool left) {
    std::vector<std::size_t> hand;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i].left == left) hand.push_back(i);
    }
    if (hand.empty()) return;
    const auto log_probs = [&](std::size_t i) {
        // A note without a row gets zeros, so no finger is preferred and the step costs decide.
        return i < rows.size() ? finger_log_probs(rows[i], left) : FingerLogProbs{};
    };

    Trellis trellis;
    trellis.cost.reserve(hand.size());
    trellis.back.reserve(hand.size());
    first_column(trellis, notes[hand[0]], log_probs(hand[0]));
    for (std::size_t k = 1; k < hand.size(); ++k) {
        const Note& note = notes[hand[k]];
        next_column(trellis, step_between(notes[hand[k - 1]], note, left), note, log_probs(hand[k]));
    }

    // When no state is finite, state 0 is taken: the fallback gives finger 1.
    const auto& last = trellis.cost.back();
    int state = static_cast<int>(std::min_element(last.begin(), last.end()) - last.begin());
    if (!std::isfinite(last[state])) state = 0;
    for (std::size_t k = hand.size(); k-- > 0;) {
        Note& note = notes[hand[k]];
        if (note.finger == 0) note.finger = static_cast<std::uint8_t>(state % 5 + 1);
        // For the first note this reads the 0 stored by first_column, and the loop then ends.
        state = trellis.back[k][state];
    }
}

}  // namespace

void suggest_fingering(std::vector<Note>& notes, const std::vector<HandLogits>& rows) {
    finger_hand(notes, rows, true);
    finger_hand(notes, rows, false);
}

}  // namespace vorneth
