// Reading a notes-sized document through the strict JSON reader.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.h"

namespace {

struct BenchNote {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::uint8_t note = 0;
    bool left = false;
    std::uint8_t velocity = 0;
    std::uint8_t finger = 0;
    bool finger_fixed = false;
};

}  // namespace

template <>
struct vorneth::json::FromJson<BenchNote> {
    static BenchNote read(const Value& value) {
        return read_record(value, "Note", 7, [](RecordReader& r) {
            BenchNote n;
            n.time = r.required<std::int64_t>("time");
            n.duration = r.required<std::int64_t>("duration");
            n.note = r.required<std::uint8_t>("note");
            n.left = r.required<bool>("left");
            n.velocity = r.required<std::uint8_t>("velocity");
            n.finger = r.optional<std::uint8_t>("finger", 0);
            n.finger_fixed = r.optional<bool>("fingerFixed", false);
            return n;
        });
    }
};

namespace {

std::string notes_document(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += fmt::format(R"({{"time":{},"duration":{},"note":{},"left":{},"velocity":{},"finger":{}{}}})", 2000 + i * 125,
                            240, 21 + i % 88, i % 2 == 0 ? "true" : "false", 40 + i % 80, i % 6,
                            i % 50 == 0 ? R"(,"fingerFixed":true)" : "");
    }
    return text + "]";
}

void BM_ReadTwentyThousandNotes(benchmark::State& state) {
    const std::string text = notes_document(20000);
    for (auto _ : state) {
        auto notes = vorneth::json::parse_as<std::vector<BenchNote>>(text);
        benchmark::DoNotOptimize(notes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTwentyThousandNotes)->Unit(benchmark::kMillisecond);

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
