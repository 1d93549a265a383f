#include "transcribe/crf.h"

namespace vorneth {

namespace {

// max(x, 0) that takes 0 for NaN.
inline float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

// Backward pass over tracks [first, first + count): best totals V (frames x count) and, for
// every frame p < frames - 1, the chosen interval length minus one from p, or -1.
// The tracks sit side by side in the scores, so the innermost loop walks contiguous memory.
struct Pass {
    std::vector<float> totals;
    std::vector<std::int64_t> choice;
};

Pass backward_pass(const ScoreMatrix& m, std::size_t first, std::size_t count) {
    const std::size_t frames = m.frames;
    Pass pass{std::vector<float>(frames * count), std::vector<std::int64_t>(frames > 0 ? (frames - 1) * count : 0)};
    if (frames == 0) return pass;
    auto score = [&](std::size_t e, std::size_t b) { return m.scores + (e * frames + b) * m.stride + first; };

    const float* last = score(frames - 1, frames - 1);
    for (std::size_t c = 0; c < count; ++c) pass.totals[(frames - 1) * count + c] = positive_part(last[c]);

    for (std::size_t p = frames - 1; p-- > 0;) {
        float* best = pass.totals.data() + p * count;
        std::int64_t* choice = pass.choice.data() + p * count;
        const float* next = pass.totals.data() + (p + 1) * count;
        for (std::size_t c = 0; c < count; ++c) {
            best[c] = next[c];
            choice[c] = -1;
        }
        for (std::size_t e = p + 1; e < frames; ++e) {
            const float* s = score(e, p);
            const float* v = pass.totals.data() + e * count;
            const auto k = static_cast<std::int64_t>(e - p - 1);
            for (std::size_t c = 0; c < count; ++c) {
                const float candidate = s[c] + v[c];
                // Strictly greater: equal totals keep the shorter interval (or none); NaN never wins.
                const bool better = candidate > best[c];
                best[c] = better ? candidate : best[c];
                choice[c] = better ? k : choice[c];
            }
        }
        const float* diagonal = score(p, p);
        for (std::size_t c = 0; c < count; ++c) best[c] += positive_part(diagonal[c]);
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
        const std::int64_t k = pass.choice[u * count + c];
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

std::vector<std::vector<Interval>> decode_all_tracks(const ScoreMatrix& matrix, std::span<const std::size_t> first_frames) {
    const Pass pass = backward_pass(matrix, 0, matrix.stride);
    std::vector<std::vector<Interval>> out(matrix.stride);
    for (std::size_t c = 0; c < matrix.stride; ++c) out[c] = trace(matrix, pass, 0, matrix.stride, c, first_frames[c]);
    return out;
}

}  // namespace vorneth
