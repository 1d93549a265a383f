// The cost of capturing one analytics event on the caller's thread: building the event with its
// common properties and appending it under the queue lock.
#include <benchmark/benchmark.h>

#include "app/telemetry/capture.h"
#include "app/telemetry/send.h"
#include "base/tests/support/temp_dir.h"

namespace {

using namespace vorneth::telemetry;

void BM_CaptureEvent(benchmark::State& bench) {
    vorneth::testing::TempDir dir;
    auto state = std::make_shared<TelemetryState>(dir / kSettingsFileName, new_settings(), std::nullopt);
    const nlohmann::json properties = {{"kind", "file"}, {"notes", 1234}, {"seconds", 181.5}};
    std::size_t queued = 0;
    for (auto _ : bench) {
        capture_event_into(state, "import_finished", properties);
        // Keep the queue below the immediate-send size so only the capture is measured.
        if (++queued < kEventsForImmediateSend - 1) continue;
        bench.PauseTiming();
        state->take_queue();
        queued = 0;
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_CaptureEvent);

void BM_BuildBatchBody(benchmark::State& bench) {
    vorneth::testing::TempDir dir;
    auto state = std::make_shared<TelemetryState>(dir / kSettingsFileName, new_settings(), std::nullopt);
    const TelemetrySettings settings = state->settings();
    for (auto _ : bench) {
        bench.PauseTiming();
        for (int i = 0; i < 20; ++i) {
            state->enqueue(build_event("song_loaded", settings, {{"notes", i}}, std::chrono::system_clock::now()));
        }
        bench.ResumeTiming();
        benchmark::DoNotOptimize(build_batch_body(*state));
    }
}
BENCHMARK(BM_BuildBatchBody);

}  // namespace
BENCHMARK_MAIN();
