#include "stretch/half_bin_fft.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>

namespace vorneth {

namespace {

std::complex<float> unit(double angle) {
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

}  // namespace

void HalfBinFft::FreeDeleter::operator()(std::complex<float>* p) const { std::free(p); }

HalfBinFft::AlignedBuffer HalfBinFft::aligned_buffer(std::size_t count) {
    const std::size_t bytes = (count * sizeof(std::complex<float>) + kFftAlignment - 1) / kFftAlignment * kFftAlignment;
    auto* data = static_cast<std::complex<float>*>(std::aligned_alloc(kFftAlignment, bytes));
    if (data == nullptr) throw std::bad_alloc();
    return AlignedBuffer(data);
}

HalfBinFft::HalfBinFft(std::size_t size)
    : size_(size),
      fft_(size / 2, FftBuffers::aligned),
      pre_twiddle_(size / 2),
      post_twiddle_(size / 2),
      packed_(aligned_buffer(size / 2)),
      transformed_(aligned_buffer(size / 2)) {
    const double step = -2.0 * std::numbers::pi / static_cast<double>(size);
    for (std::size_t k = 0; k < size / 2; ++k) {
        pre_twiddle_[k] = unit(step * static_cast<double>(k));
        post_twiddle_[k] = unit(step * (static_cast<double>(k) + 0.5));
    }
}

// With a[m] = t[2m], b[m] = t[2m+1] and M = N/2, X[k] = A[k] + e^(-2 pi i (k+0.5)/N) B[k], where A
// and B are the half-bin transforms of a and b over M points. One M-point FFT of
// (a + i b) e^(-2 pi i m / N) gives Z = A + i B, and the symmetry A[M-1-k] = conj(A[k]) (likewise
// B) separates the two.
void HalfBinFft::forward(const float* time, std::complex<float>* bins) {
    const std::size_t half = size_ / 2;
    for (std::size_t m = 0; m < half; ++m) {
        packed_[m] = std::complex<float>(time[2 * m], time[2 * m + 1]) * pre_twiddle_[m];
    }
    fft_.forward(packed_.get(), transformed_.get());
    for (std::size_t k = 0; k < half; ++k) {
        const std::complex<float> z = transformed_[k];
        const std::complex<float> mirror = std::conj(transformed_[half - 1 - k]);
        const std::complex<float> a = (z + mirror) * 0.5f;
        const std::complex<float> b = (z - mirror) * std::complex<float>(0.0f, -0.5f);
        bins[k] = a + post_twiddle_[k] * b;
    }
}

// The forward steps run backwards: X[k] and conj(X[M-1-k]) give A[k] and B[k], an unscaled inverse
// FFT gives M (a + i b) e^(-2 pi i m / N), and undoing the twiddle with a factor 2 yields N t.
void HalfBinFft::inverse(const std::complex<float>* bins, float* time) {
    const std::size_t half = size_ / 2;
    for (std::size_t k = 0; k < half; ++k) {
        const std::complex<float> x = bins[k];
        const std::complex<float> mirror = std::conj(bins[half - 1 - k]);
        const std::complex<float> a = (x + mirror) * 0.5f;
        const std::complex<float> b = (x - mirror) * std::conj(post_twiddle_[k]) * 0.5f;
        packed_[k] = a + std::complex<float>(0.0f, 1.0f) * b;
    }
    fft_.inverse(packed_.get(), transformed_.get());
    for (std::size_t m = 0; m < half; ++m) {
        const std::complex<float> u = transformed_[m] * std::conj(pre_twiddle_[m]) * 2.0f;
        time[2 * m] = u.real();
        time[2 * m + 1] = u.imag();
    }
}

}  // namespace vorneth
