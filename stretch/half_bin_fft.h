#pragma once
// Real transform whose N/2 bins sit half a bin off the usual grid: bin k is centred on
// (k + 0.5) / N cycles per frame, so there is no DC or Nyquist bin and every bin is complex.
//   forward: X[k] = sum_n t[n] e^(-2 pi i n (k + 0.5) / N)
//   inverse: t[n] = sum_k 2 Re(X[k] e^(+2 pi i n (k + 0.5) / N))
// Neither is scaled, so inverse after forward multiplies by N. Both run one complex FFT of N/2
// points on packed even/odd samples; nothing is allocated after construction.
#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/fft.h"

namespace vorneth {

class HalfBinFft {
public:
    // `size` must be even; N/2 must be a size the FFT handles (2^k, 3 * 2^k, 5 * 2^k).
    explicit HalfBinFft(std::size_t size);

    std::size_t size() const { return size_; }
    std::size_t bin_count() const { return size_ / 2; }

    // `time` holds N samples, `bins` receives N/2.
    void forward(const float* time, std::complex<float>* bins);
    // `bins` holds N/2 bins, `time` receives N samples.
    void inverse(const std::complex<float>* bins, float* time);

private:
    struct FreeDeleter {
        void operator()(std::complex<float>* p) const;
    };
    // The FFT's buffers, aligned for its SIMD plans.
    using AlignedBuffer = std::unique_ptr<std::complex<float>[], FreeDeleter>;
    static AlignedBuffer aligned_buffer(std::size_t count);

    std::size_t size_;
    ComplexFft fft_;
    std::vector<std::complex<float>> pre_twiddle_;   // e^(-2 pi i m / N), m < N/2
    std::vector<std::complex<float>> post_twiddle_;  // e^(-2 pi i (k + 0.5) / N), k < N/2
    AlignedBuffer packed_;
    AlignedBuffer transformed_;
};

}  // namespace vorneth
