// The local API's database routes at one keep-alive connection, side by side with a trivial node
// server that answers the same bytes, interleaved round by round: requests per second and the
// CPU each server spends per request (from /proc/PID/stat). Then listing 10,000 songs through
// the list_songs tool against `sqlite3 -json` on the same database file, and the resident memory
// around one listing of 100,000 songs (before, right after, and 30 s later).
// Usage: api_routes_bench [seconds per run] [rounds]   (default 5 and 3; needs wrk, node, sqlite3)
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/library/songs.h"
#include "base/tests/support/temp_dir.h"
#include "support/bench_app.h"

namespace {

using namespace vorneth;
using Clock = std::chrono::steady_clock;

// user + system CPU of a process, in microseconds.
double cpu_us(pid_t pid) {
    // The command name in this line stands in parentheses and may itself hold spaces or a ')', so
    // counting starts after the last ')'. Skipping two characters lands on the state letter, which
    // proc numbers as field 3; hence the loop starts at 3 and finds user time at 14 and system
    // time at 15. Time of waited-for children is kept in later fields, so wrk and curl don't add
    // to this process's figure.
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    // Both fields are in clock ticks. At 100 ticks a second, 250 ticks give 2,500,000 us, and one
    // tick is 10,000 us, so short runs give coarse figures.
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits for the piano's decoding, which the program starts on its own, to end: its CPU would
// otherwise be counted as the server's.
void wait_for_piano() {
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    for (;;) {
        bool decoding = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            // A thread that ended since the directory was listed leaves the name empty, which
            // counts as not decoding.
            std::getline(std::ifstream(task.path() / "comm"), name);
            decoding = decoding || name.starts_with("soundfont");
        }
        if (!decoding) return;
        if (Clock::now() > deadline) throw Error("the piano is still decoding after 3 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The value is in kB: stod skips the blanks after the colon and stops at the unit, so
        // "VmRSS:   204800 kB" gives 200.
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Returns the first capture group of the first match, so the pattern needs one group. An empty
// result means no match; run_wrk relies on that to test for a line's absence, while a missing
// number makes its std::stod throw.
std::string find(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

// The path is also the key under which the node server finds its answer, so it must be exactly the
// request's URL path.
struct Route {
    std::string name;
    std::string path;
    std::string body;  // empty: GET
};

// run_wrk fills the fields as named; api_list reuses the first two for milliseconds, so a reader
// of this type must know which function made it.
struct Figures {
    double requests_per_second = 0;
    double cpu_us_per_request = 0;
    std::string latency;
};

// wrk at one connection on one thread; `pid` is the server whose CPU is counted.
Figures run_wrk(const std::string& url, const Route& route, const std::string& token,
                const std::filesystem::path& scratch, int seconds, pid_t pid) {
    const auto script = scratch / "request.lua";
    {
        // The inner scope closes the script, and so flushes it, before wrk opens it. Each run
        // overwrites the same file, which works because runs follow one another.
        std::ofstream lua(script);
        lua << fmt::format("wrk.headers[\"Authorization\"] = \"Bearer {}\"\n", token);
        if (!route.body.empty()) {
            lua << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
            // Lua's long brackets take the JSON's quotes and backslashes unescaped; a body
            // containing "]]" would end the string early.
            lua << fmt::format("wrk.body = [[{}]]\n", route.body);
        }
    }
    // The two readings enclose the whole wrk process, so the server's CPU for accepting the
    // connection is included, as is anything else the process does meanwhile.
    const double cpu_before = cpu_us(pid);
    std::string out;
    const int status = testing::run_program(
        {"wrk", "-t1", "-c1", fmt::format("-d{}s", seconds), "-s", script.string(), url + route.path}, &out);
    const double cpu = cpu_us(pid) - cpu_before;
    if (status != 0) throw Error("wrk failed: " + out);
    // wrk prints this line only when there were such answers, so a match means the rate would
    // partly count errors.
    if (!find(out, R"(Non-2xx or 3xx responses: (\d+))").empty()) throw Error("failed answers: " + out);
    const double requests = std::stod(find(out, R"((\d+) requests in)"));
    // CPU is divided by the total number of requests, not by the rate: 3,000,000 us over 150,000
    // requests is 20 us each.
    return Figures{std::stod(find(out, R"(Requests/sec:\s+([0-9.]+))")), cpu / requests,
                   find(out, R"(Latency\s+([0-9.]+\w+))")};
}

std::string fetch(const std::string& url, const Route& route, const std::string& token) {
    // With -f curl exits non-zero on an HTTP error status, so an error page can't be taken for an
    // answer. Passing -d below makes the request a POST, the same choice run_wrk makes from the
    // body.
    std::vector<std::string> argv{"curl", "-sf", "-H", "Authorization: Bearer " + token};
    if (!route.body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", route.body});
    argv.push_back(url + route.path);
    std::string out;
    if (testing::run_program(argv, &out) != 0) throw Error("curl failed on " + route.path);
    return out;
}

// A node server answering each path with the given bytes, as JSON, keep-alive; returns its pid
// and port.
std::pair<pid_t, int> start_node(const std::filesystem::path& scratch,
                                 const std::map<std::string, std::string>& bodies) {
    nlohmann::json table = bodies;
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before node is started.
    std::ofstream(scratch / "bodies.json") << table.dump();
    std::ofstream(scratch / "server.js") << R"(
const fs = require('fs'), http = require('http');
const bodies = JSON.parse(fs.readFileSync(process.argv[2]));
const server = http.createServer((req, res) => {
  req.on('data', () => {});
  req.on('end', () => {
    const body = bodies[req.url];
    res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
    res.end(body);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));
)";
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw Error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe. Node listens on port 0, lets the system
        // choose a free port and prints it once it is listening, so reading that line both tells
        // the port and waits for readiness.
        dup2(pipe_ends[1], 1);
        const std::string script = (scratch / "server.js").string();
        const std::string table_path = (scratch / "bodies.json").string();
        execlp("node", "node", script.c_str(), table_path.c_str(), nullptr);
        // Reached only if exec failed. _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent must drop its own write end: otherwise a node that dies before printing would
    // never bring end of file, and the read loop would block forever.
    close(pipe_ends[1]);
    std::string line;
    char c = 0;
    while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_ends[0]);
    if (line.empty()) throw Error("node did not start");
    return {pid, std::stoi(line)};
}

// Takes a copy to sort and needs at least one value. For nine values it picks the fifth; for an
// even count, the upper of the two middle ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median wall time of `sqlite3 -json` listing the songs, in milliseconds.
double sqlite3_json_ms(const std::filesystem::path& file, int runs) {
    const std::string sql = fmt::format("SELECT {} FROM songs ORDER BY created_at DESC", kSongColumns);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // The time includes starting the sqlite3 process as well as the query and its JSON output.
        const auto start = Clock::now();
        std::string out;
        if (testing::run_program({"sqlite3", "-json", file.string(), sql}, &out) != 0) throw Error("sqlite3 failed");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(times);
}

// Time and server CPU of one list_songs call over a keep-alive connection, in milliseconds.
Figures api_list(const std::string& url, const std::string& token, const std::filesystem::path& scratch, int seconds) {
    const Route list{"list", "/v1/tools/list_songs", "{}"};
    Figures figures = run_wrk(url, list, token, scratch, seconds, getpid());
    // With one connection the calls run back to back, so the time of a call is the inverse of the
    // rate: 40 calls a second are 25 ms each. The first field now holds ms per call and the second
    // CPU ms per call.
    return Figures{1000.0 / figures.requests_per_second, figures.cpu_us_per_request / 1000.0, figures.latency};
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 5;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    testing::TempDir home;
    bench::HeadlessApi program(home.path());
    if (!program.api) return 1;
    wait_for_piano();
    const auto& api = program.api;
    const auto& state = program.state;
    const std::string url = program.url();
    // Needs at least one song in the fresh library, since front() is taken without a check.
    const std::string song = list_songs_query(*state->db).front().id;
    const std::vector<Route> routes{
        {"sync manifest", "/v1/sync/manifest", ""},
        {"tool get_song", "/v1/tools/get_song", fmt::format(R"({{"id":"{}"}})", song)},
        {"tool list_songs (3 songs)", "/v1/tools/list_songs", "{}"},
    };
    std::map<std::string, std::string> bodies;
    // The answers are recorded from the program itself, before any timing, so that node sends the
    // same bodies.
    for (const Route& route : routes) bodies[route.path] = fetch(url, route, api->token);
    const auto [node_pid, node_port] = start_node(home.path(), bodies);
    const std::string node_url = fmt::format("http://127.0.0.1:{}", node_port);

    std::cout << fmt::format("one keep-alive connection, {} s a run, {} rounds interleaved\n", seconds, rounds);
    for (int round = 0; round < rounds; ++round) {
        for (const Route& route : routes) {
            // The API runs inside this process, hence getpid(); the node run counts the child
            // instead. Alternating the two spreads slow changes in the machine's speed over both.
            const Figures ours = run_wrk(url, route, api->token, home.path(), seconds, getpid());
            const Figures node = run_wrk(node_url, route, api->token, home.path(), seconds, node_pid);
            std::cout << fmt::format(
                "{:<26} vorneth {:7.0f}/s {:5.0f} us CPU ({})  node {:7.0f}/s {:4.0f} us CPU ({})  ratio {:.2f}\n",
                route.name, ours.requests_per_second, ours.cpu_us_per_request, ours.latency, node.requests_per_second,
                node.cpu_us_per_request, node.latency, ours.requests_per_second / node.requests_per_second);
        }
    }
    // Node is stopped and reaped before the listing runs, so it takes no CPU from them.
    kill(node_pid, SIGTERM);
    waitpid(node_pid, nullptr, 0);

    const auto file = state->data_dir / "vorneth.sqlite";
    const int existing = static_cast<int>(list_songs_query(*state->db).size());
    // The songs already there count towards the total: with 3 present, 9,997 are added.
    bench::add_library_songs(*state->db, 0, 10'000 - existing);
    const Route list{"list", "/v1/tools/list_songs", "{}"};
    const std::size_t bytes = fetch(url, list, api->token).size();
    for (int round = 0; round < rounds; ++round) {
        const Figures ours = api_list(url, api->token, home.path(), seconds);
        const double sqlite = sqlite3_json_ms(file, 9);
        // Here the ratio is of times, so below 1 means the API is faster; in the table above it is
        // of rates, where above 1 means that.
        std::cout << fmt::format(
            "10,000 songs ({} bytes): list_songs {:.1f} ms a call, {:.1f} ms CPU; sqlite3 -json {:.1f} ms; ratio "
            "{:.2f}\n",
            bytes, ours.requests_per_second, ours.cpu_us_per_request, sqlite, ours.requests_per_second / sqlite);
    }

    // Numbering goes on where the first fill stopped, at 9,997 if 3 songs existed.
    bench::add_library_songs(*state->db, 10'000 - existing, 100'000 - existing);
    // Read after the fill, so memory the fill left behind belongs to the baseline and not to the
    // listing.
    const double before = resident_mb();
    const auto start = Clock::now();
    // Only the size is kept, so the answer's string is destroyed before memory is read again. The
    // time includes starting curl.
    const std::size_t all_bytes = fetch(url, list, api->token).size();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double after = resident_mb();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::cout << fmt::format(
        "100,000 songs: list_songs {:.0f} ms ({} bytes); resident {:.0f} MB before, {:.0f} MB "
        "after, {:.0f} MB 30 s later\n",
        took, all_bytes, before, after, resident_mb());
    // The server is told to stop and given up to 5 s to do so before the program and its temporary
    // directory are destroyed on return.
    api->loopback->shutdown(std::chrono::milliseconds(0));
    api->loopback->wait_stopped(std::chrono::seconds(5));
    return 0;
}
