/*
 * Checks that a fatal error leaves a log entry and one app_error event posted to a loopback
 * server, and that it ends only what it should. Errors on spawned threads run in this process
 * against one shared telemetry state. Errors that end the process run in a child, which is this
 * same binary started again with a filter for one PanicHookChild test. Parent and child are linked
 * by environment variables, the exit code, the log folder and the requests reaching the parent's
 * server. Without those variables the child tests skip themselves.
 */
#include "app/start/panic_hook.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <source_location>

#include "app/start/fatal_signals.h"
#include "app/telemetry/tests/telemetry_fixture.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telemetry::testing::logged_text;
using telemetry::testing::LoopbackRequest;
using telemetry::testing::LoopbackResponse;
using telemetry::testing::LoopbackServer;
using telemetry::testing::TempDir;
using telemetry::testing::wait_for_requests;

constexpr const char* kChildEndpointVariable = "VORNETH_TEST_PANIC_ENDPOINT";

// Includes the column, as expected after "panicked at"; place_of leaves it out, as expected at the
// start of the message.
std::string location_of(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

std::string place_of(const std::source_location& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

// The app_error events of a batch body.
std::vector<json> app_errors(const LoopbackRequest& request) {
    std::vector<json> found;
    // A body that is not JSON, or that has no "batch", throws and fails the test instead of
    // passing as a batch without errors.
    const json body = json::parse(request.body);
    for (const auto& event : body.at("batch")) {
        if (event.at("event") == "app_error") found.push_back(event.at("properties"));
    }
    return found;
}

// One analytics state for the whole program (it can be published only once), its endpoint a
// loopback server.
struct PublishedTelemetry {
    PublishedTelemetry()
        : server(telemetry::testing::answer_ok),
          state(telemetry::testing::state_in(data, telemetry::testing::loopback_endpoint(server))) {
        telemetry::testing::start_test_log();
        telemetry::publish_telemetry_state(state);
        install_panic_hook();
    }
    // Members are built in this order, and the initializer of state uses both data and server, so
    // state has to stay last.
    TempDir data;
    LoopbackServer server;
    std::shared_ptr<telemetry::TelemetryState> state;
};

// Built by the first test that asks and shared by the later ones, so the server's request count
// keeps growing: tests compare it with the count they took at their own start.
PublishedTelemetry& published() {
    static PublishedTelemetry instance;
    return instance;
}

TEST(PanicHookText, PlaceAndStandardDescription) {
    EXPECT_EQ(panic_place("src/f.cpp:12:5"), "src/f.cpp:12");
    // Only the last number is cut, so a colon earlier in the path survives; a text without a
    // position comes back whole.
    EXPECT_EQ(panic_place("C:dir/f.cpp:12:5"), "C:dir/f.cpp:12");
    EXPECT_EQ(panic_place("<unknown>"), "<unknown>");
    EXPECT_EQ(panic_description(FatalInfo{"boom", "F:12:5", "midi"}), "panicked at F:12:5:\nboom");
    // An empty message also drops the colon and the line break, while an empty location becomes
    // "<unknown>".
    EXPECT_EQ(panic_description(FatalInfo{"", "F:12:5", "midi"}), "panicked at F:12:5");
    EXPECT_EQ(panic_description(FatalInfo{"oops", "", "midi"}), "panicked at <unknown>:\noops");
}

TEST(PanicHook, FatalErrorOnNamedThreadIsLoggedReportedAndEndsOnlyThatThread) {
    auto& telemetry = published();
    const std::size_t before = telemetry.server.requests().size();
    std::source_location where;
    bool reached_after_fatal = false;

    auto thread = spawn_thread("midi", [&] {
        where = std::source_location::current();
        fatal("the port vanished", where);
        reached_after_fatal = true;
    });
    thread.join();

    EXPECT_FALSE(reached_after_fatal);
    // For a position F:12:5 this gives "F:12: panicked at F:12:5:", a line break, then the
    // message. The log puts "panic at " before the same text.
    const std::string expected =
        fmt::format("{}: panicked at {}:\nthe port vanished", place_of(where), location_of(where));
    EXPECT_NE(logged_text().find("panic at " + expected), std::string::npos) << logged_text();
    auto requests = telemetry.server.requests();
    // Counted straight after join without waiting, so the event must have been sent before the
    // thread ended.
    ASSERT_EQ(requests.size(), before + 1) << "the hook's flush sent the event";
    auto errors = app_errors(requests.back());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("kind"), "panic");
    EXPECT_EQ(errors[0].at("message"), expected);

    // The program goes on: threads still start and finish.
    bool ran = false;
    spawn_thread("after", [&] { ran = true; }).join();
    EXPECT_TRUE(ran);
}

TEST(PanicHook, ExceptionEscapingNamedThreadIsReportedWithoutLocation) {
    auto& telemetry = published();
    const std::size_t before = telemetry.server.requests().size();

    // A thrown Error brings no source position, so both places in the text read "<unknown>". The
    // exception must also stop at the thread's edge, or the whole test process would end.
    spawn_thread("soundfont", [] { throw Error("manifest unreadable"); }).join();

    EXPECT_NE(logged_text().find("panic at <unknown>: panicked at <unknown>:\nmanifest unreadable"), std::string::npos);
    auto requests = telemetry.server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(app_errors(requests.back()).at(0).at("message"),
              "<unknown>: panicked at <unknown>:\nmanifest unreadable");
}

TEST(PanicHook, WithAnalyticsOffOnlyTheLogLineIsWritten) {
    auto& telemetry = published();
    const std::size_t before = telemetry.server.requests().size();
    telemetry.state->set_enabled(false);

    const auto start = std::chrono::steady_clock::now();
    spawn_thread("mic", [] { fatal("analytics off"); }).join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Switched back on before the checks, because later tests share this state.
    telemetry.state->set_enabled(true);

    // A thread that waited long on sending would exceed this bound.
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_NE(logged_text().find(":\nanalytics off"), std::string::npos);
    EXPECT_EQ(telemetry.server.requests().size(), before);
    // The event must not be held back in the queue either, where it could go out once analytics
    // are on again.
    EXPECT_TRUE(telemetry.state->take_queue().empty());
}

// Runs only inside the child process started by the test below.
TEST(PanicHookChild, FatalErrorOnMainThread) {
    const char* endpoint = std::getenv(kChildEndpointVariable);
    if (endpoint == nullptr) GTEST_SKIP() << "runs as a child of MainThreadFatalEndsProcessWith101";
    // The child builds its own state rather than calling published(), whose server would live in
    // this process and be out of the parent's sight.
    TempDir data;
    telemetry::testing::start_test_log();
    telemetry::publish_telemetry_state(
        telemetry::testing::state_in(data, telemetry::TelemetryEndpoint{endpoint, telemetry::testing::kTestKey}));
    install_panic_hook();
    try {
        fatal("Failed to setup app: no window");
    } catch (...) {
        // fatal leaves by an exception here; this call has to turn it into the exit code 101 that
        // the parent expects.
        exit_after_main_thread_fatal(std::current_exception());
    }
}

TEST(PanicHook, MainThreadFatalEndsProcessWith101AfterTheFlush) {
    LoopbackServer server(telemetry::testing::answer_ok);
    // Set before the start so that the child inherits it, and removed afterwards so that the child
    // test still skips in this process.
    ASSERT_EQ(::setenv(kChildEndpointVariable, server.url("/batch/").c_str(), 1), 0);
    // The resolved path starts this same binary whatever the working directory or the name it was
    // called by.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    const int code = vorneth::testing::run_program({self, "--gtest_filter=PanicHookChild.FatalErrorOnMainThread"});
    ::unsetenv(kChildEndpointVariable);

    EXPECT_EQ(code, 101);
    auto requests = wait_for_requests(server, 1);
    ASSERT_EQ(requests.size(), 1u);
    auto errors = app_errors(requests[0]);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("kind"), "panic");
    // Only the end is compared, since the text before it holds the source position of the fatal
    // call in the child.
    EXPECT_TRUE(errors[0].at("message").get<std::string>().ends_with(":\nFailed to setup app: no window"));
}

constexpr const char* kChildFaultVariable = "VORNETH_TEST_FATAL_FAULT";
constexpr const char* kChildLogVariable = "VORNETH_TEST_FATAL_LOG";

// Runs only inside the child processes started by the test below.
TEST(PanicHookChild, FatalSignalOrTerminate) {
    const char* endpoint = std::getenv(kChildEndpointVariable);
    const char* fault = std::getenv(kChildFaultVariable);
    const char* log_folder = std::getenv(kChildLogVariable);
    // All three are required: the endpoint alone is what the other child test runs on.
    if (!endpoint || !fault || !log_folder)
        GTEST_SKIP() << "runs as a child of FatalSignalsAndTerminateLeaveAPanicLine";
    TempDir data;
    ASSERT_TRUE(log::init(log::Config{*log::parse_filter("info"), log_folder}).has_value());
    telemetry::publish_telemetry_state(
        telemetry::testing::state_in(data, telemetry::TelemetryEndpoint{endpoint, telemetry::testing::kTestKey}));
    install_panic_hook();
    install_fatal_handlers();
    log::info("test", "child ready");
    // Written out before the fault, so the parent can tell a child that never got this far from a
    // fault that left no panic line.
    log::flush(2s);
    const std::string kind = fault;
    // An unknown kind would fall through and end the test normally, which the parent notices by
    // the exit code.
    if (kind == "segv") ::raise(SIGSEGV);
    if (kind == "abort") std::abort();
    if (kind == "terminate") {
        try {
            throw std::runtime_error("escaped");
        } catch (...) {
            // Called inside the handler, while the exception is still current, so its text
            // "escaped" can appear in the message.
            std::terminate();
        }
    }
}

TEST(PanicHook, FatalSignalsAndTerminateLeaveAPanicLine) {
    struct Case {
        std::string fault;
        std::string message;
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const Case& c : std::vector<Case>{
             {"segv", "fatal signal SIGSEGV"},
             {"abort", "fatal signal SIGABRT"},
             {"terminate", "terminate called after throwing: escaped"},
         }) {
        SCOPED_TRACE(c.fault);
        // A new server and log folder for each case keep the request count at one and the log
        // texts apart.
        LoopbackServer server(telemetry::testing::answer_ok);
        TempDir logs;
        ASSERT_EQ(::setenv(kChildEndpointVariable, server.url("/batch/").c_str(), 1), 0);
        ASSERT_EQ(::setenv(kChildFaultVariable, c.fault.c_str(), 1), 0);
        ASSERT_EQ(::setenv(kChildLogVariable, logs.path().c_str(), 1), 0);
        std::string out;
        const int code =
            vorneth::testing::run_program({self, "--gtest_filter=PanicHookChild.FatalSignalOrTerminate"}, &out);
        for (const char* name : {kChildEndpointVariable, kChildFaultVariable, kChildLogVariable}) ::unsetenv(name);

        // The child has to exit with a code of its own, even for a signal, rather than be killed
        // by it.
        EXPECT_EQ(code, 101) << out;
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
            text += vorneth::testing::read_file(entry.path());
        EXPECT_NE(text.find("child ready"), std::string::npos) << text;
        EXPECT_NE(
            text.find(" ERROR vorneth_app_lib::logging: panic at <unknown>: panicked at <unknown>:\n" + c.message),
            std::string::npos)
            << text;
        auto requests = wait_for_requests(server, 1);
        ASSERT_EQ(requests.size(), 1u);
        auto errors = app_errors(requests[0]);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].at("kind"), "panic");
        EXPECT_EQ(errors[0].at("message"), "<unknown>: panicked at <unknown>:\n" + c.message);
    }
}

}  // namespace
}  // namespace vorneth
