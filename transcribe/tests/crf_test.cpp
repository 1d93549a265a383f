/*
 * Tests interval decoding in three ways: hand-made score matrices with known answers, random
 * matrices compared with a plain reference decoder, and the all-tracks call compared with the
 * single-track one. Scores are laid out by end frame, then begin frame, then track, and a cell
 * whose end equals its begin scores a one-frame event. The reference first fills in the best total
 * from each frame to the end, going backwards, then walks forwards from the first frame to read
 * the intervals off.
 */
#include "transcribe/crf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorneth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Names the end frame first, as the matrix is indexed, while Interval starts with the begin: cell
// {7, 3, 2.0f} is expected back as {3, 7}.
struct Cell {
    std::size_t end;
    std::size_t begin;
    float score;
};

struct Case {
    std::string name;
    std::size_t frames;
    float fill;
    std::vector<Cell> cells;
    std::size_t first_frame;
    std::vector<Interval> expected;
};

std::vector<float> one_track(std::size_t frames, float fill, const std::vector<Cell>& cells) {
    std::vector<float> scores(frames * frames, fill);
    for (const Cell& cell : cells) scores[cell.end * frames + cell.begin] = cell.score;
    return scores;
}

// With a fill of -1 or 0, a result can come only from the listed cells. One-frame scores add to an
// interval that starts or ends on their frame, while overlapping intervals compete by total: 2 + 2
// beats a long interval's 3 but loses to 5.
TEST(IntervalDecoding, PicksTheBestIntervalsAndOneFrameEvents) {
    const std::vector<Case> cases = {
        {"nothing positive", 12, -1.0f, {}, 0, {}},
        {"all zero", 12, 0.0f, {}, 0, {}},
        {"zero score needs a strict gain", 12, -1.0f, {{3, 2, 0.0f}}, 0, {}},
        {"one interval", 12, -1.0f, {{7, 3, 2.0f}}, 0, {{3, 7}}},
        {"one-frame event", 12, -1.0f, {{5, 5, 0.5f}}, 0, {{5, 5}}},
        {"equal totals: the shorter wins", 12, -1.0f, {{4, 2, 1.0f}, {6, 2, 1.0f}}, 0, {{2, 4}}},
        {"touching intervals", 12, -1.0f, {{5, 2, 5.0f}, {9, 5, 5.0f}}, 0, {{2, 5}, {5, 9}}},
        {"two short beat one long", 12, -1.0f, {{8, 2, 3.0f}, {4, 2, 2.0f}, {8, 5, 2.0f}}, 0, {{2, 4}, {5, 8}}},
        {"one long beats two short", 12, -1.0f, {{8, 2, 5.0f}, {4, 2, 2.0f}, {8, 5, 2.0f}}, 0, {{2, 8}}},
        {"diagonal at an interval's start comes first", 12, -1.0f, {{2, 2, 1.0f}, {5, 2, 3.0f}}, 0, {{2, 2}, {2, 5}}},
        {"diagonal inside a chosen interval is skipped", 12, -1.0f, {{3, 3, 1.0f}, {5, 2, 3.0f}}, 0, {{2, 5}}},
        {"diagonal at an interval's end", 12, -1.0f, {{5, 5, 1.0f}, {5, 2, 3.0f}}, 0, {{2, 5}, {5, 5}}},
        {"interval placed across the first frame is not reported",
         12,
         -1.0f,
         {{9, 2, 5.0f}, {6, 6, 1.0f}},
         4,
         {{6, 6}}},
        {"trace starts at the first frame", 12, -1.0f, {{3, 1, 5.0f}, {8, 6, 5.0f}}, 4, {{6, 8}}},
        {"last frame's one-frame event whatever the first frame", 12, -1.0f, {{11, 11, 0.1f}}, 11, {{11, 11}}},
        {"first frame beyond the window", 12, -1.0f, {{11, 11, 0.1f}, {5, 2, 3.0f}}, 40, {{11, 11}}},
        {"interval to the last frame, then its one-frame event",
         12,
         -1.0f,
         {{11, 3, 2.0f}, {11, 11, 1.0f}},
         0,
         {{3, 11}, {11, 11}}},
        {"NaN never wins", 12, -1.0f, {{5, 2, kNaN}, {4, 4, kNaN}}, 0, {}},
        {"NaN beside a real interval", 12, -1.0f, {{5, 2, kNaN}, {6, 2, 1.0f}}, 0, {{2, 6}}},
        {"two frames", 2, -1.0f, {{1, 0, 1.0f}, {0, 0, 1.0f}}, 0, {{0, 0}, {0, 1}}},
        {"one frame", 1, -1.0f, {{0, 0, 1.0f}}, 0, {{0, 0}}},
    };
    for (const Case& c : cases) {
        const auto scores = one_track(c.frames, c.fill, c.cells);
        const auto got = decode_intervals(ScoreMatrix{scores.data(), c.frames, 1}, 0, c.first_frame);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The decoding written plainly, one track, one start frame at a time.
std::vector<Interval> reference_decode(const std::vector<float>& scores, std::size_t frames, std::size_t stride,
                                       std::size_t track, std::size_t first_frame) {
    auto s = [&](std::size_t e, std::size_t b) { return scores[(e * frames + b) * stride + track]; };
    // `fmax` returns the other operand when one is NaN, so a NaN one-frame score counts as 0.
    auto positive = [](float x) { return std::fmax(x, 0.0f); };
    std::vector<float> v(frames);
    std::vector<std::int64_t> choice(frames, -1);
    v[frames - 1] = positive(s(frames - 1, frames - 1));
    // Runs from frames - 2 down to 0, since `v[p]` needs the totals of the later frames; a single
    // frame skips it.
    for (std::size_t p = frames - 1; p-- > 0;) {
        // Starts from leaving frame p without an interval. The strict comparison below then lets
        // NaN lose and keeps the shorter of equal totals: with cells {4, 2} and {6, 2} both at 1,
        // k = 1 raises best from 0 to 1 and k = 3 only equals it, giving {2, 4}.
        float best = v[p + 1];
        for (std::size_t k = 0; k + p + 1 < frames; ++k) {
            const float candidate = s(p + 1 + k, p) + v[p + 1 + k];
            if (candidate > best) {
                best = candidate;
                choice[p] = static_cast<std::int64_t>(k);
            }
        }
        v[p] = best + positive(s(p, p));
    }
    std::vector<Interval> out;
    // A first frame at or past the last one skips the walk, leaving only the last frame's own
    // event.
    for (std::size_t u = first_frame; u + 1 < frames;) {
        if (s(u, u) > 0) out.push_back({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u)});
        if (choice[u] < 0) {
            ++u;
            continue;
        }
        const std::size_t e = u + 1 + static_cast<std::size_t>(choice[u]);
        out.push_back({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(e)});
        // Goes on from the end frame itself, not the one after, so the next interval can touch
        // this one and a one-frame event there is still reported.
        u = e;
    }
    if (s(frames - 1, frames - 1) > 0)
        out.push_back({static_cast<std::uint32_t>(frames - 1), static_cast<std::uint32_t>(frames - 1)});
    return out;
}

TEST(IntervalDecoding, MatchesAPlainDecodingOnRandomScoresWithTies) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> level(-6, 2);
    for (const std::size_t frames :
         {std::size_t{2}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{70}}) {
        constexpr std::size_t tracks = 5;
        std::vector<float> scores(frames * frames * tracks);
        // Few distinct values make equal totals common; a few NaNs and infinities join in.
        for (float& x : scores) {
            const int l = level(rng);
            // Of nine equally likely levels only 1 and 2 are positive; -6 becomes NaN and -5 minus
            // infinity.
            x = l == -6 ? kNaN : l == -5 ? -std::numeric_limits<float>::infinity() : static_cast<float>(l);
        }
        const std::vector<std::size_t> first = {0, 1, frames / 2, frames - 1, frames + 3};
        const ScoreMatrix matrix{scores.data(), frames, tracks};
        const auto all = decode_all_tracks(matrix, first);
        for (std::size_t c = 0; c < tracks; ++c) {
            const auto expected = reference_decode(scores, frames, tracks, c, first[c]);
            EXPECT_EQ(all[c], expected) << frames << " frames, track " << c;
            EXPECT_EQ(decode_intervals(matrix, c, first[c]), expected) << frames << " frames, track " << c;
        }
    }
}

TEST(IntervalDecoding, AllTracksAtOnceMatchTrackByTrack) {
    constexpr std::size_t frames = 40;
    constexpr std::size_t tracks = 7;
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> scores(frames * frames * tracks);
    for (float& s : scores) s = noise(rng);
    const std::vector<std::size_t> first = {0, 3, 10, 39, 0, 20, 5};
    const ScoreMatrix matrix{scores.data(), frames, tracks};
    const auto all = decode_all_tracks(matrix, first);
    ASSERT_EQ(all.size(), tracks);
    std::size_t events = 0;
    for (std::size_t c = 0; c < tracks; ++c) {
        EXPECT_EQ(all[c], decode_intervals(matrix, c, first[c])) << "track " << c;
        events += all[c].size();
        // Begins may repeat, because a one-frame event and an interval can share a start, as {2,
        // 2} and {2, 5} do.
        for (std::size_t i = 1; i < all[c].size(); ++i) EXPECT_LE(all[c][i - 1].begin, all[c][i].begin);
    }
    // Keeps the comparisons from passing on nothing but empty lists.
    EXPECT_GT(events, 0u);
}

}  // namespace
}  // namespace vorneth
