#include "transcribe/crf.h"

#include <algorithm>
#include <limits>

namespace vorneth {

namespace {

// max(x, 0) that takes 0 for NaN.
inline float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

// Backward pass over tracks [first, first + count): best totals V (frames x count) and, for
// every frame p < frames - 1, the chosen interval length minus one from p, or -1.
struct Pass {
    std::vector<float> totals;
    std::vector<std::int32_t> choice;  // frames fit easily; 32 bits keep the lanes as wide as the scores
};

// Start frames are taken in blocks: the candidates ending beyond a block only need totals that
// are already known, and for one end frame the block's starts (and all tracks) lie side by side
// in the scores, so the quadratic part reads memory in long runs instead of one row per frame.
constexpr std::size_t kBlock = 16;
constexpr std::int32_t kNone = -1;

// Strictly greater: equal totals keep the earlier (shorter) choice; NaN never wins.
inline void consider(float candidate, std::int32_t k, float& best, std::int32_t& choice) {
    const bool better = candidate > best;
    best = better ? candidate : best;
    choice = better ? k : choice;
}

Pass backward_pass(const ScoreMatrix& m, std::size_t first, std::size_t count) {
    const std::size_t frames = m.frames;
    Pass pass{std::vector<float>(frames * count), std::vector<std::int32_t>(frames > 0 ? (frames - 1) * count : 0)};
    if (frames == 0) return pass;
    auto score = [&](std::size_t e, std::size_t b) { return m.scores + (e * frames + b) * m.stride + first; };

    const float* last = score(frames - 1, frames - 1);
    for (std::size_t c = 0; c < count; ++c) pass.totals[(frames - 1) * count + c] = positive_part(last[c]);

    std::vector<float> far_best(kBlock * count);
    std::vector<std::int32_t> far_choice(kBlock * count);
    for (std::size_t top = frames - 1; top-- > 0;) {
        const std::size_t low = top + 1 >= kBlock ? top + 1 - kBlock : 0;
        const std::size_t starts = top - low + 1;

        // Intervals from the block's starts to ends beyond it, ends ascending.
        std::fill(far_best.begin(), far_best.end(), -std::numeric_limits<float>::infinity());
        std::fill(far_choice.begin(), far_choice.end(), kNone);
        for (std::size_t e = top + 1; e < frames; ++e) {
            const float* v = pass.totals.data() + e * count;
            const float* row = score(e, low);
            for (std::size_t i = 0; i < starts; ++i) {
                const float* s = row + i * m.stride;
                float* best = far_best.data() + i * count;
                std::int32_t* choice = far_choice.data() + i * count;
                const auto k = static_cast<std::int32_t>(e - (low + i) - 1);
                for (std::size_t c = 0; c < count; ++c) consider(s[c] + v[c], k, best[c], choice[c]);
            }
        }

        // Within the block, start by start from the top: nothing, the near ends ascending, then the
        // far ends, which are all longer.
        for (std::size_t p = top + 1; p-- > low;) {
            float* best = pass.totals.data() + p * count;
            std::int32_t* choice = pass.choice.data() + p * count;
            const float* next = pass.totals.data() + (p + 1) * count;
            for (std::size_t c = 0; c < count; ++c) {
                best[c] = next[c];
                choice[c] = kNone;
            }
            for (std::size_t e = p + 1; e <= top; ++e) {
                const float* s = score(e, p);
                const float* v = pass.totals.data() + e * count;
                const auto k = static_cast<std::int32_t>(e - p - 1);
                for (std::size_t c = 0; c < count; ++c) consider(s[c] + v[c], k, best[c], choice[c]);
            }
            const float* far = far_best.data() + (p - low) * count;
            const std::int32_t* far_k = far_choice.data() + (p - low) * count;
            for (std::size_t c = 0; c < count; ++c) consider(far[c], far_k[c], best[c], choice[c]);
            const float* diagonal = score(p, p);
            for (std::size_t c = 0; c < count; ++c) best[c] += positive_part(diagonal[c]);
        }
        top = low;
    }
    return pass;
}

std::vector<Interval> trace(const ScoreMatrix& m, const Pass& pass, std::size_t first, std::size_t count, std::size_t c,
                            std::size_t first_frame) {
    const std::size_t frames = m.frames;
    auto diagonal = [&](std::size_t u) { return m.scores[(u * frames + u) * m.stride + first + c]; };
    std::vector<Interval> out;
    if (frames == 0) return out;
    std::size_t u = first_frame;
    while (u < frames - 1) {
        if (diagonal(u) > 0.0f) out.push_back({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u)});
        const std::int32_t k = pass.choice[u * count + c];
        if (k < 0) {
            ++u;
            continue;
        }
        const std::size_t e = u + 1 + static_cast<std::size_t>(k);
        out.push_back({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(e)});
        u = e;
    }
    if (diagonal(frames - 1) > 0.0f) {
        out.push_back({static_cast<std::uint32_t>(frames - 1), static_cast<std::uint32_t>(frames - 1)});
    }
    return out;
}

}  // namespace

std::vector<Interval> decode_intervals(const ScoreMatrix& matrix, std::size_t track, std::size_t first_frame) {
    const Pass pass = backward_pass(matrix, track, 1);
    return trace(matrix, pass, track, 1, 0, first_frame);
}

std::vector<std::vector<Interval>> decode_all_tracks(const ScoreMatrix& matrix,
                                                     std::span<const std::size_t> first_frames) {
    const Pass pass = backward_pass(matrix, 0, matrix.stride);
    std::vector<std::vector<Interval>> out(matrix.stride);
    for (std::size_t c = 0; c < matrix.stride; ++c) out[c] = trace(matrix, pass, 0, matrix.stride, c, first_frames[c]);
    return out;
}

}  // namespace vorneth
