// Reading a notes-sized document through the strict JSON reader, into the program's own records.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/notes/document.h"
#include "base/json_reader.h"

namespace {

// Values cycle with the index so the text varies but is the same on every run. Note 50 gets time
// 8250, pitch 71, left true, velocity 90 and finger 2; as a multiple of 50 it also carries the
// fingerFixed key, which the others omit, so both shapes are read.
std::string notes_document(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += fmt::format(R"({{"time":{},"duration":{},"note":{},"left":{},"velocity":{},"finger":{}{}}})",
                            2000 + i * 125, 240, 21 + i % 88, i % 2 == 0 ? "true" : "false", 40 + i % 80, i % 6,
                            i % 50 == 0 ? R"(,"fingerFixed":true)" : "");
    }
    return text + "]";
}

void BM_ReadTwentyThousandNotes(benchmark::State& state) {
    const std::string text = notes_document(20000);
    for (auto _ : state) {
        auto notes = vorneth::json::parse_as<std::vector<vorneth::Note>>(text);
        benchmark::DoNotOptimize(notes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTwentyThousandNotes)->Unit(benchmark::kMillisecond);

// Parses the same text as the benchmark above but stops at the generic value, so the two can be
// compared to see what reading into Note records costs.
void BM_ParseTwentyThousandNotes(benchmark::State& state) {
    const std::string text = notes_document(20000);
    for (auto _ : state) {
        auto value = vorneth::json::parse(text);
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTwentyThousandNotes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
