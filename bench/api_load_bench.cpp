// Load on the local API with wrk: 256 connections for 20 s on /v1/health and on the
// authenticated sync manifest of the demo library, against the real server on loopback.
// Prints requests per second, the 99th-percentile latency and any failed request.
// Usage: api_load_bench [seconds]   (default 20)
#include <fmt/format.h>

#include <iostream>
#include <regex>

#include "base/tests/support/temp_dir.h"
#include "support/bench_app.h"

namespace {

using namespace vorneth;

struct WrkFigures {
    std::string requests_per_second;
    std::string p99;
    std::string failures;  // non-2xx answers and socket errors, as wrk reports them
};

std::string find(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

WrkFigures run_wrk(const std::string& url, const std::string& header, int seconds) {
    std::vector<std::string> argv{"wrk", "-t4", "-c256", fmt::format("-d{}s", seconds), "--latency"};
    if (!header.empty()) argv.insert(argv.end(), {"-H", header});
    argv.push_back(url);
    std::string out;
    if (testing::run_program(argv, &out) != 0) throw Error("wrk failed (is it installed?)");
    WrkFigures figures{find(out, R"(Requests/sec:\s+([0-9.]+))"), find(out, R"(99%\s+([0-9.]+\w+))"), ""};
    const std::string non_2xx = find(out, R"(Non-2xx or 3xx responses: (\d+))");
    const std::string socket_errors = find(out, R"(Socket errors: ([^\n]+))");
    figures.failures = fmt::format("non-2xx {}, socket errors {}", non_2xx.empty() ? "0" : non_2xx,
                                   socket_errors.empty() ? "none" : socket_errors);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
    testing::TempDir home;
    bench::HeadlessApi program(home.path());
    if (!program.api) return 1;
    const auto& api = program.api;
    const std::string base = program.url();
    struct Run {
        std::string name;
        std::string path;
        std::string header;
    };
    for (const Run& run : {Run{"health", "/v1/health", ""},
                           Run{"sync manifest", "/v1/sync/manifest", "Authorization: Bearer " + api->token}}) {
        const WrkFigures figures = run_wrk(base + run.path, run.header, seconds);
        std::cout << fmt::format("{}: {} requests/s, p99 {}, {}\n", run.name, figures.requests_per_second, figures.p99,
                                 figures.failures);
    }
    api->loopback->shutdown(std::chrono::milliseconds(0));
    api->loopback->wait_stopped(std::chrono::seconds(5));
    return 0;
}
