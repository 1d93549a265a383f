/*
 * Tests logging from the bottom up: parsing and matching filter directives, the layout of one
 * line, a Logger whose own thread writes day files, and last the process-wide functions. Time
 * comes from a clock moved by hand and handed over in the Config, so stamps and file names can be
 * compared exactly. Because lines reach the disk on another thread, a test reads a file only after
 * flush() has succeeded or the logger's scope has closed. The environment variable and the
 * process-wide logger outlive a single test, so the tests that use them depend on what ran earlier
 * in the process.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log_file.h"
#include "base/log_filter.h"
#include "base/logger.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Midnight UTC on the last day of a month, so that one more day also changes the month in the file
// name: 2026-01-31 becomes 2026-02-01.
constexpr sys_days kDay = sys_days(year(2026) / January / 31);

// A clock the test moves by hand.
struct ManualClock {
    // The count sits behind a shared pointer so that copies of the clock and the functions made
    // from it all see a later set(). It is atomic because the logger has a thread of its own. It
    // starts at noon of kDay, hence the 12:00:00 in the expected lines.
    std::shared_ptr<std::atomic<system_clock::rep>> now = std::make_shared<std::atomic<system_clock::rep>>(
        system_clock::duration(hours(12) + kDay.time_since_epoch()).count());
    void set(system_clock::time_point time) { now->store(time.time_since_epoch().count()); }
    // The lambda holds its own reference to the count, so it stays valid even if it outlives the
    // ManualClock.
    std::function<system_clock::time_point()> function() const {
        return [now = now] { return system_clock::time_point(system_clock::duration(now->load())); };
    }
};

// The filter must be one that parse_filter accepts, as the result is dereferenced unchecked. The
// default "trace" lets every level through, for tests that are not about filtering.
Config config_for(const fs::path& folder, const ManualClock& clock, std::string_view filter = "trace") {
    Config config;
    config.filter = *parse_filter(filter);
    config.folder = folder;
    config.clock = clock.function();
    return config;
}

// Directory order is unspecified, so the names are sorted before they are compared. Every entry is
// listed, including subfolders and files that are not logs.
std::vector<std::string> log_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// With "vorneth=warn,vorneth_core=trace,info", the target vorneth_core::player fits two prefixes
// and the longer one gives it trace. vorneth_app_lib::state fits only "vorneth", so info is below
// its warn, and "ort" falls back to the bare info. A prefix need not end at a module boundary,
// which is why "vorneth" also covers "vornethx".
TEST(LogFilter, DirectivesTable) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        // The default: the program's modules at debug, everything else at info.
        {kDefaultFilter.data(), Level::debug, "vorneth_core::player", true},
        {kDefaultFilter.data(), Level::trace, "vorneth_core::player", false},
        {kDefaultFilter.data(), Level::debug, "vorneth_transcribe::model", true},
        {kDefaultFilter.data(), Level::info, "hyper::client", true},
        {kDefaultFilter.data(), Level::debug, "hyper::client", false},
        // A single level applies to the program's own modules too.
        {"warn", Level::info, "vorneth_app_lib::logging", false},
        {"warn", Level::warn, "vorneth_app_lib::logging", true},
        {"warn", Level::error, "webkit", true},
        // An empty piece between two commas is skipped.
        {"warn,,vorneth=debug", Level::debug, "vorneth_core::player", true},
        {"warn,,vorneth=debug", Level::info, "other", false},
        // Targets match by prefix, the longest first, whatever their order.
        {"vorneth=warn,vorneth_core=trace,info", Level::trace, "vorneth_core::player", true},
        {"vorneth=warn,vorneth_core=trace,info", Level::info, "vorneth_app_lib::state", false},
        {"vorneth=warn,vorneth_core=trace,info", Level::info, "ort", true},
        {"vorneth", Level::trace, "vornethx", true},
        {"vorneth_core", Level::error, "vorneth", false},
        // A later directive for the same target replaces the earlier one.
        {"debug,info", Level::debug, "any", false},
        {"vorneth=off,info", Level::error, "vorneth_core", false},
        {"VORNETH=Debug", Level::debug, "VORNETH", true},
        {"3", Level::info, "x", true},
        {"3", Level::debug, "x", false},
        {"0", Level::error, "x", false},
        {"vorneth=", Level::trace, "vorneth_core", true},
        // A span directive parses, but no line here is inside a span.
        {"info,[request]=trace", Level::debug, "x", false},
        // No directives: nothing at all.
        {"", Level::error, "vorneth_core", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.filter, static_cast<int>(c.level), c.target));
        auto directives = parse_filter(c.filter);
        ASSERT_TRUE(directives.has_value());
        EXPECT_EQ(Filter(*directives).enabled(c.level, c.target), c.enabled);
    }
}

// One bad directive refuses the whole text, even after a good one as in "info,vorneth=loud".
// Spaces are not trimmed, so "info " fails too, and the number 6 is refused where 3 and 0 are
// accepted above.
TEST(LogFilter, RefusesMalformedDirectives) {
    for (const char* text : {"vorneth=verbose", "=info", "vorneth=info=debug", "vor neth=info", "info ", "vorneth=6",
                             "[unclosed=info", "info,vorneth=loud"}) {
        EXPECT_EQ(parse_filter(text), std::nullopt) << text;
    }
}

// Unset and empty differ: without the variable the default filter applies, while an empty value
// parses to no directives and silences even errors.
TEST(LogFilter, EnvironmentReplacesTheDefaultOnlyWhenItParses) {
    struct Case {
        const char* value;  // nullptr: unset
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {nullptr, Level::debug, "vorneth_core::player", true},
        {nullptr, Level::debug, "hyper", false},
        {"warn", Level::info, "vorneth_core::player", false},
        {"warn,,vorneth=trace", Level::trace, "vorneth_core::player", true},
        {"warn,vorneth=loud", Level::debug, "vorneth_core::player", true},  // whole variable ignored
        {"", Level::error, "vorneth_core::player", false},                  // set but empty: nothing
        {"warn\xff", Level::debug, "vorneth_core::player", true},           // not UTF-8: default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv(kFilterVariable, c.value, 1);
        } else {
            unsetenv(kFilterVariable);
        }
        EXPECT_EQ(Filter(filter_from_environment()).enabled(c.level, c.target), c.enabled);
    }
    // The environment belongs to the whole process, so the last value is removed before other
    // tests run.
    unsetenv(kFilterVariable);
}

TEST(LogLine, LayoutHasUtcTimeLevelTargetAndMessage) {
    // The fraction has nine digits but a line shows six: 789012345 ns prints as .789012. Levels
    // are padded on the left to five characters, so INFO and WARN follow two spaces and the
    // targets line up.
    auto time = kDay + hours(12) + minutes(34) + seconds(56) + nanoseconds(789012345);
    EXPECT_EQ(format_line(time, Level::info, "vorneth_app_lib::logging", "hello"),
              "2026-01-31T12:34:56.789012Z  INFO vorneth_app_lib::logging: hello\n");
    EXPECT_EQ(format_line(kDay, Level::error, "t", "x"), "2026-01-31T00:00:00.000000Z ERROR t: x\n");
    EXPECT_EQ(format_line(kDay, Level::warn, "t", "x"), "2026-01-31T00:00:00.000000Z  WARN t: x\n");
    EXPECT_EQ(format_line(kDay, Level::debug, "t", "x"), "2026-01-31T00:00:00.000000Z DEBUG t: x\n");
    EXPECT_EQ(format_line(kDay, Level::trace, "t", "x"), "2026-01-31T00:00:00.000000Z TRACE t: x\n");
}

TEST(LogLine, StartLine) {
#ifdef NDEBUG
    // The build kind in the expected text comes from this file's NDEBUG, so the test and the
    // library must be built with the same setting.
    const std::string kind = "release";
#else
    const std::string kind = "debug";
#endif
    EXPECT_EQ(start_line(fs::path("/home/user/.local/state/app.vorneth.desktop/logs")),
              "vorneth 0.1.5 starting (" + kind + "); logs in /home/user/.local/state/app.vorneth.desktop/logs");
    EXPECT_EQ(start_line(std::nullopt), "vorneth 0.1.5 starting (" + kind + "); logs in no log file");
}

TEST(Logger, WritesFilteredLinesToTheDayFileAndAppendsOnASecondStart) {
    TempDir dir;
    ManualClock clock;
    // Neither "state" nor "logs" exists yet, so the logger has to create the whole path.
    auto folder = dir / "state" / "logs";
    {
        Logger logger(config_for(folder, clock, "info,vorneth=debug"));
        ASSERT_EQ(logger.folder(), folder);
        logger.write(Level::debug, "vorneth_core::player", "kept");
        logger.write(Level::debug, "hyper", "filtered out");
        ASSERT_TRUE(logger.flush(seconds(5)));
    }
    {
        // There is no flush here: closing the scope must itself write the queued line. The earlier
        // "kept" line survives only if the second logger appends instead of truncating.
        Logger logger(config_for(folder, clock));
        logger.write(Level::warn, "other", "second start");
    }
    EXPECT_EQ(log_files(folder), std::vector<std::string>{"vorneth.2026-01-31.log"});
    EXPECT_EQ(read_file(folder / "vorneth.2026-01-31.log"),
              "2026-01-31T12:00:00.000000Z DEBUG vorneth_core::player: kept\n"
              "2026-01-31T12:00:00.000000Z  WARN other: second start\n");
}

TEST(Logger, WithoutAFolderLinesGoNowhere) {
    TempDir dir;
    ManualClock clock;
    write_file(dir / "file", "not a folder");
    // The second folder cannot be created because its parent is a regular file. Both cases must
    // leave a logger that can still be called: it reports no folder, enables nothing and flushes
    // successfully with nothing to write.
    for (std::optional<fs::path> folder : {std::optional<fs::path>(), std::optional<fs::path>(dir / "file" / "logs")}) {
        Config config = config_for(fs::path(), clock);
        config.folder = folder;
        Logger logger(std::move(config));
        EXPECT_EQ(logger.folder(), std::nullopt);
        EXPECT_FALSE(logger.enabled(Level::error, "vorneth"));
        logger.write(Level::error, "vorneth", "nowhere");
        EXPECT_TRUE(logger.flush(seconds(1)));
    }
}

TEST(Logger, KeepsSevenFilesWhenTenOldOnesArePresent) {
    TempDir dir;
    ManualClock clock;
    std::vector<std::string> old;
    for (int day = 1; day <= 10; ++day) {
        old.push_back(daily_file_name(sys_days(year(2026) / January / day)));
        write_file(dir / old.back(), "old\n");
        // Creation times only tell the files apart at the kernel's timestamp granularity.
        std::this_thread::sleep_for(milliseconds(15));
    }
    write_file(dir / "notes.txt", "not a log");
    // A folder whose name looks like a log file's must be neither deleted nor counted towards the
    // limit.
    fs::create_directory(dir / "vorneth.folder.log");
    {
        Logger logger(config_for(dir.path(), clock));
        logger.write(Level::info, "t", "today");
    }
    // Seven files may remain and today's is one of them, so six of the ten old ones stay. The
    // first four, days 1 to 4, are the oldest and go.
    std::vector<std::string> expected(old.begin() + 4, old.end());
    expected.push_back("notes.txt");
    expected.push_back("vorneth.2026-01-31.log");
    expected.push_back("vorneth.folder.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log_files(dir.path()), expected);
}

// Six old files and the one for the 31st make seven, so nothing is removed at the start. The file
// for February 1st would be the eighth, so day 20 goes and days 21 to 25 stay.
TEST(Logger, MovesToTheNextDayFileAtMidnightAndPrunesFirst) {
    TempDir dir;
    ManualClock clock;
    std::vector<std::string> old;
    for (int day = 20; day <= 25; ++day) {
        old.push_back(daily_file_name(sys_days(year(2026) / January / day)));
        write_file(dir / old.back(), "old\n");
        std::this_thread::sleep_for(milliseconds(15));
    }
    clock.set(kDay + hours(23) + minutes(59) + seconds(59));
    Logger logger(config_for(dir.path(), clock));
    logger.write(Level::info, "t", "before midnight");
    // The first line must be on disk before the clock moves; otherwise the day it lands in could
    // depend on when the writer thread gets to it.
    ASSERT_TRUE(logger.flush(seconds(5)));
    clock.set(kDay + days(1) + seconds(1));
    logger.write(Level::info, "t", "after midnight");
    ASSERT_TRUE(logger.flush(seconds(5)));

    EXPECT_EQ(read_file(dir / "vorneth.2026-01-31.log"), "2026-01-31T23:59:59.000000Z  INFO t: before midnight\n");
    EXPECT_EQ(read_file(dir / "vorneth.2026-02-01.log"), "2026-02-01T00:00:01.000000Z  INFO t: after midnight\n");
    std::vector<std::string> expected(old.begin() + 1, old.end());
    expected.push_back("vorneth.2026-01-31.log");
    expected.push_back("vorneth.2026-02-01.log");
    EXPECT_EQ(log_files(dir.path()), expected);
}

TEST(Logger, DropsLinesWhenTheQueueIsFullWithoutBlocking) {
    TempDir dir;
    ManualClock clock;
    // The day file is a pipe nobody reads yet: the writer stalls once the pipe is full.
    auto pipe_path = dir / daily_file_name(kDay);
    ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
    // The reading end has to be open first: on a pipe without a reader, a non-blocking open for
    // writing fails and a blocking one waits. Reading stays non-blocking for now so that this open
    // does not wait for a writer.
    int reader = ::open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Fill the pipe first, so the writer blocks on its very first line.
    int filler = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    std::size_t prefilled = 0;
    const std::string chunk(4096, '#');
    // Writes until the pipe refuses more. The filler bytes are counted because the reader will
    // receive them ahead of the log lines, and they must be subtracted later.
    for (ssize_t n; (n = ::write(filler, chunk.data(), chunk.size())) > 0;) prefilled += static_cast<std::size_t>(n);
    ::close(filler);

    constexpr int kLines = 5000;
    const std::string message(100, 'x');
    std::uint64_t dropped = 0;
    std::atomic<std::size_t> received_bytes{0};
    // Declared outside the logger's scope because it must keep reading while the logger's
    // destructor writes the remaining lines. It can be joined only after that, since its loop ends
    // when the writing end closes.
    std::thread drain;
    {
        Config config = config_for(dir.path(), clock);
        // Far fewer places than the 5000 lines to come, so the queue must overflow while the
        // writer is stuck.
        config.queue_lines = 100;
        Logger logger(std::move(config));
        auto start = steady_clock::now();
        for (int i = 0; i < kLines; ++i) logger.write(Level::info, "t", message);
        // Nothing reads the pipe yet, so a write() that waited for room would hang here. The five
        // seconds only leave slack for a slow machine.
        EXPECT_LT(steady_clock::now() - start, seconds(5));
        EXPECT_FALSE(logger.flush(milliseconds(50)));  // the writer is stuck on the pipe
        // Read after the last write(), so the count is final.
        dropped = logger.dropped();
        EXPECT_GT(dropped, 0u);

        ::fcntl(reader, F_SETFL, 0);
        // The reader was made blocking just before this, because a non-blocking read of a briefly
        // empty pipe returns -1 and would end the loop too early.
        drain = std::thread([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(reader, buffer, sizeof buffer)) > 0) received_bytes += static_cast<std::size_t>(n);
        });
    }  // the logger writes what it kept, then closes the pipe
    drain.join();
    ::close(reader);
    // All lines have the same length, 138 bytes: 27 for the time, 6 for the padded level, 4 for
    // the target and its separators, 100 for the message and 1 for the newline.
    std::size_t line_bytes = format_line(kDay, Level::info, "t", message).size();
    std::size_t logged_bytes = received_bytes - prefilled;
    // Each line was either written or counted as dropped, so the two add up to 5000. A remainder
    // of zero in the next check shows that no line was cut short.
    EXPECT_EQ(logged_bytes / line_bytes + dropped, static_cast<std::uint64_t>(kLines));
    EXPECT_EQ(logged_bytes % line_bytes, 0u);
}

// Linux lists a process's threads under /proc/self/task, and each comm file holds the thread's
// name and a newline. The kernel keeps at most 15 bytes of a name, so a longer one would never
// match.
bool thread_named(std::string_view name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = read_file(task.path() / "comm");
        if (comm == std::string(name) + "\n") return true;
    }
    return false;
}

// The thread names itself once it runs.
bool thread_appears(std::string_view name) {
    // 200 tries, 5 ms apart, give the thread about a second to appear.
    for (int i = 0; i < 200; ++i) {
        if (thread_named(name)) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

TEST(Logger, WritesOnItsOwnNamedThread) {
    TempDir dir;
    ManualClock clock;
    // Holds only while no other logger is alive in the process, as its writer would carry the same
    // name. The same check after the scope shows that the destructor has ended the thread.
    EXPECT_FALSE(thread_named("log-writer"));
    {
        Logger logger(config_for(dir.path(), clock));
        EXPECT_TRUE(thread_appears("log-writer"));
    }
    EXPECT_FALSE(thread_named("log-writer"));
}

TEST(ProcessLogger, InitOnceThenStartLineReachesTheFile) {
    TempDir dir;
    ManualClock clock;
    // Before init() the process-wide functions must already be callable and report that nothing is
    // logged. This needs a process in which no earlier test has called init().
    EXPECT_FALSE(enabled(Level::error, "vorneth"));
    EXPECT_EQ(log_dir(), std::nullopt);
    auto folder = dir / "logs";
    EXPECT_EQ(init(config_for(folder, clock, kDefaultFilter)), folder);
    EXPECT_EQ(init(config_for(dir / "other", clock)), folder);  // later calls change nothing
    EXPECT_EQ(log_dir(), folder);
    write_start_line();
    debug("vorneth_core::player", "{} + {}", 1, 2);
    trace("vorneth_core::player", "not at trace");
    // This logger does not end with the test's scope, so the flush is what makes the file complete
    // before it is read.
    ASSERT_TRUE(flush(seconds(5)));
    EXPECT_EQ(read_file(folder / "vorneth.2026-01-31.log"),
              "2026-01-31T12:00:00.000000Z  INFO vorneth_app_lib::logging: " + start_line(folder) +
                  "\n2026-01-31T12:00:00.000000Z DEBUG vorneth_core::player: 1 + 2\n");
    EXPECT_FALSE(fs::exists(dir / "other"));
}

}  // namespace
}  // namespace vorneth::log
