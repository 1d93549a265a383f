#pragma once
// Single-precision FFTs over FFTW. Plans are made under one process-wide mutex (FFTW's planner is
// not thread-safe); a made plan executes from any thread on caller buffers of its size.
#include <complex>
#include <cstddef>
#include <memory>

namespace vorneth {

// Which buffers a plan executes on: any address, or only addresses aligned to kFftAlignment bytes,
// which lets FFTW use its SIMD code (several times faster).
enum class FftBuffers { any, aligned };
inline constexpr std::size_t kFftAlignment = 64;

// Real-to-complex forward (n real in, n/2+1 bins out) and complex-to-real inverse (unnormalised).
class RealFft {
public:
    explicit RealFft(std::size_t n, FftBuffers buffers = FftBuffers::any);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const { return n_; }
    void forward(const float* in, std::complex<float>* out) const;
    // `in` is overwritten by FFTW.
    void inverse(std::complex<float>* in, float* out) const;

private:
    struct Plans;
    std::size_t n_;
    std::unique_ptr<Plans> plans_;
};

// Complex-to-complex transform of n points in both directions (unnormalised).
class ComplexFft {
public:
    explicit ComplexFft(std::size_t n, FftBuffers buffers = FftBuffers::any);
    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    std::size_t size() const { return n_; }
    void forward(const std::complex<float>* in, std::complex<float>* out) const;
    void inverse(const std::complex<float>* in, std::complex<float>* out) const;

private:
    struct Plans;
    std::size_t n_;
    std::unique_ptr<Plans> plans_;
};

}  // namespace vorneth
