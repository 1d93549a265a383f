/*
 * Owns one libsoxr stream per object: the constructor creates it, process advances it and the
 * destructor frees it. Errors come back from soxr as strings and are thrown on as Error.
 */
#include "core/resampler.h"

#include <fmt/format.h>
#include <soxr.h>

#include "base/error.h"

namespace vorneth {

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t channels, ResamplerPhase phase) {
    soxr_error_t error = nullptr;
    // The _S formats are split channels: in and out are arrays with one pointer per channel, not
    // interleaved frames.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality =
        soxr_quality_spec(SOXR_HQ, phase == ResamplerPhase::minimum ? SOXR_MINIMUM_PHASE : 0);
    handle_ = soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr);
    if (error) throw Error(fmt::format("resampler: {}", error));
}

Resampler::~Resampler() { soxr_delete(static_cast<soxr_t>(handle_)); }

std::size_t Resampler::process(const float* const* in, std::size_t frames, float* const* out, std::size_t room) {
    std::size_t produced = 0;
    // soxr_out_t is a plain void pointer, so the const of the pointer array must be cast away.
    soxr_error_t error = soxr_process(static_cast<soxr_t>(handle_), in, frames, nullptr,
                                      reinterpret_cast<soxr_out_t>(const_cast<float**>(out)), room, &produced);
    if (error) throw Error(fmt::format("resampler: {}", error));
    return produced;
}

}  // namespace vorneth
