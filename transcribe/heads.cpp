/*
 * Scores an interval from the context vectors of its two end frames with two small two-layer
 * networks. Heads::run joins the vectors into one input and sends it through dense_layer, gelu and
 * dense_layer for velocity, then again for refinement, reusing the member buffers, so calls on one
 * object must not overlap. refine_shift is a separate step: run returns the raw refinement numbers
 * without applying it.
 */
#include "transcribe/heads.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorneth {

void dense_layer(const DenseLayer& layer, std::span<const float> x, std::span<float> out) {
    const std::size_t rows = std::min({static_cast<std::size_t>(layer.rows), layer.bias.size(), out.size()});
    const std::size_t inputs = std::min(static_cast<std::size_t>(layer.cols), x.size());
    // Each row still sums its products in input order from -0.0; walking the inputs in the outer
    // loop only lets the rows advance side by side.
    float* __restrict sums = out.data();
    for (std::size_t r = 0; r < rows; ++r) sums[r] = -0.0f;
    for (std::size_t j = 0; j < inputs; ++j) {
        // Weights lie column by column, so the stride is layer.rows even when a shorter bias or
        // out has lowered rows.
        const float* __restrict column = layer.columns.data() + j * layer.rows;
        const float xj = x[j];
        for (std::size_t r = 0; r < rows; ++r) sums[r] += column[r] * xj;
    }
    for (std::size_t r = 0; r < rows; ++r) sums[r] += layer.bias[r];
}

float gelu(float z) { return 0.5f * z * (1.0f + std::erf(z / 1.4142135f)); }

double refine_shift(float lambda) {
    const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(lambda)));
    double r = 0.0;
    // Both fractions grow without bound and with opposite signs as p nears 0.5, so a lambda within
    // about 0.004 of zero gives 0. For lambda = 2 they are -0.5 and 1.1565, r is 0.1565 and the
    // result about 0.158.
    if (!(p > 0.499 && p <= 0.501)) r = 1.0 / (std::log1p(-p) - std::log(p)) + p / (2.0 * p - 1.0) - 0.5;
    // fmax drops a NaN operand, so a NaN output pins at the lower end like any other.
    return std::fmin(std::fmax(r / 0.99, -0.5), 0.5);
}

Heads::Heads(const Transcriber& transcriber)
    : transcriber_(transcriber),
      input_(kHeadInputs),
      hidden_(transcriber.velocity[0].rows),
      logits_(kVelocityClasses),
      refine_(kRefineOutputs) {}

void Heads::reset() {
    std::fill(hidden_.begin(), hidden_.end(), 0.0f);
    std::fill(logits_.begin(), logits_.end(), 0.0f);
    std::fill(refine_.begin(), refine_.end(), 0.0f);
}

HeadAnswer Heads::run(std::span<const float> ctx, std::size_t frames, std::size_t track, std::size_t begin,
                      std::size_t end) {
    // end is itself a frame that gets read, not one past the last. With frames 100, track 2 and
    // begin 5, at_begin starts at float 205 * 256 = 52480.
    const float* at_begin = ctx.data() + (track * frames + begin) * kContextWidth;
    const float* at_end = ctx.data() + (track * frames + end) * kContextWidth;
    for (std::size_t i = 0; i < kContextWidth; ++i) {
        input_[i] = at_begin[i];
        input_[kContextWidth + i] = at_end[i];
        input_[2 * kContextWidth + i] = at_begin[i] * at_end[i];
    }

    dense_layer(transcriber_.velocity[0], input_, hidden_);
    for (float& h : hidden_) h = gelu(h);
    dense_layer(transcriber_.velocity[1], hidden_, logits_);
    std::size_t velocity = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t v = 0; v < logits_.size(); ++v) {
        // The strict comparison gives ties to the lowest class; a NaN never wins, and with no
        // winner the class stays 0.
        if (logits_[v] > best) {
            best = logits_[v];
            velocity = v;
        }
    }

    dense_layer(transcriber_.of[0], input_, hidden_);
    for (float& h : hidden_) h = gelu(h);
    dense_layer(transcriber_.of[1], hidden_, refine_);

    HeadAnswer answer{static_cast<std::uint8_t>(velocity), {}};
    std::copy(refine_.begin(), refine_.end(), answer.refine.begin());
    return answer;
}

}  // namespace vorneth
