/*
 * Executes single-precision transforms with FFTW plans that are made once, in a constructor, and
 * reused for every call. Each constructor plans both directions on scratch arrays that are freed
 * when it returns, so the plans alone live on and callers pass their own buffers each time.
 * Constructors and destructors take the shared planner lock, while execution takes none.
 */
#include "base/fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>
#include <vector>

#include "base/error.h"

namespace vorneth {

namespace {

// The static is created on first use, so a transform built during another file's static
// initialisation still finds a live mutex.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Unaligned plans so that execution may use any caller buffer, not only the planning one.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;

fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }
// FFTW's interface has no const parameters. Dropping const is sound here because out-of-place
// complex transforms planned without FFTW_DESTROY_INPUT leave their input intact.
fftwf_complex* as_fftw(const std::complex<float>* p) {
    return reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(p));
}

void require_plan(const void* plan, std::size_t n) {
    if (plan == nullptr) throw Error("fft: cannot plan a transform of " + std::to_string(n) + " points");
}

}  // namespace

struct RealFft::Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

// Planning is out of place, so callers must also pass separate input and output buffers.
// FFTW_ESTIMATE picks a plan without measuring, and n must fit in an int.
RealFft::RealFft(std::size_t n, FftBuffers buffers) : n_(n), plans_(std::make_unique<Plans>()) {
    const std::unique_ptr<float, decltype(&fftwf_free)> real(fftwf_alloc_real(n), fftwf_free);
    const std::unique_ptr<fftwf_complex, decltype(&fftwf_free)> bins(fftwf_alloc_complex(n / 2 + 1), fftwf_free);
    if (!real || !bins) throw std::bad_alloc();
    const unsigned flags = buffers == FftBuffers::aligned ? FFTW_ESTIMATE : kPlanFlags;
    std::lock_guard lock(planner_mutex());
    const int size = static_cast<int>(n);
    plans_->forward = fftwf_plan_dft_r2c_1d(size, real.get(), bins.get(), flags);
    plans_->inverse = fftwf_plan_dft_c2r_1d(size, bins.get(), real.get(), flags);
    require_plan(plans_->forward, n);
    require_plan(plans_->inverse, n);
}

RealFft::~RealFft() {
    // Destroying a plan also touches FFTW's shared planner state, hence the lock.
    std::lock_guard lock(planner_mutex());
    if (plans_->forward) fftwf_destroy_plan(plans_->forward);
    if (plans_->inverse) fftwf_destroy_plan(plans_->inverse);
}

void RealFft::forward(const float* in, std::complex<float>* out) const {
    fftwf_execute_dft_r2c(plans_->forward, const_cast<float*>(in), as_fftw(out));
}

// Nothing is scaled: with n = 4, four ones go forward to bin 0 = 4 and come back as four fours, so
// divide by n to recover the input.
void RealFft::inverse(std::complex<float>* in, float* out) const {
    fftwf_execute_dft_c2r(plans_->inverse, as_fftw(in), out);
}

struct ComplexFft::Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

ComplexFft::ComplexFft(std::size_t n, FftBuffers buffers) : n_(n), plans_(std::make_unique<Plans>()) {
    // FFTW's own allocations carry the SIMD alignment that aligned plans rely on.
    const std::unique_ptr<fftwf_complex, decltype(&fftwf_free)> a(fftwf_alloc_complex(n), fftwf_free);
    const std::unique_ptr<fftwf_complex, decltype(&fftwf_free)> b(fftwf_alloc_complex(n), fftwf_free);
    if (!a || !b) throw std::bad_alloc();
    const unsigned flags = buffers == FftBuffers::aligned ? FFTW_ESTIMATE : kPlanFlags;
    std::lock_guard lock(planner_mutex());
    const int size = static_cast<int>(n);
    plans_->forward = fftwf_plan_dft_1d(size, a.get(), b.get(), FFTW_FORWARD, flags);
    plans_->inverse = fftwf_plan_dft_1d(size, a.get(), b.get(), FFTW_BACKWARD, flags);
    require_plan(plans_->forward, n);
    require_plan(plans_->inverse, n);
}

ComplexFft::~ComplexFft() {
    std::lock_guard lock(planner_mutex());
    if (plans_->forward) fftwf_destroy_plan(plans_->forward);
    if (plans_->inverse) fftwf_destroy_plan(plans_->inverse);
}

void ComplexFft::forward(const std::complex<float>* in, std::complex<float>* out) const {
    fftwf_execute_dft(plans_->forward, as_fftw(in), as_fftw(out));
}

void ComplexFft::inverse(const std::complex<float>* in, std::complex<float>* out) const {
    fftwf_execute_dft(plans_->inverse, as_fftw(in), as_fftw(out));
}

}  // namespace vorneth
