#pragma once
// The piano's room and its safety net: a Freeverb-style reverb per side and a peak limiter
// that holds every frame at or under 0.63, with a fast fall and a slow recovery of its gain.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorneth {

struct Reverb {
    struct Comb {
        std::vector<float> buffer;
        std::size_t index = 0;
        float filter_store = 0;
    };
    struct AllPass {
        std::vector<float> buffer;
        std::size_t index = 0;
    };
    std::vector<Comb> combs;         // 8
    std::vector<AllPass> allpasses;  // 4
};

// `spread` samples added to every delay line decorrelate the two sides.
Reverb new_reverb(std::uint32_t rate, unsigned spread);
float reverb_process(Reverb& reverb, float x);

class Limiter {
public:
    static constexpr float kThreshold = 0.63f;

    explicit Limiter(std::uint32_t rate);
    // Scales both sides by the running gain and clamps them to ±1.
    void process(std::span<float> left, std::span<float> right);
    float gain() const { return gain_; }

private:
    float gain_ = 1.0f;
    float fall_coef_;
    float rise_coef_;
};

}  // namespace vorneth
