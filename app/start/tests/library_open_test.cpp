/*
 * Runs open_library_or_ask on real files in a fresh folder for each case and compares what was
 * asked, what was thrown and what is left on disk. Each case makes its file with a writer
 * function, and the bytes read before the call are the reference for "unchanged" afterwards.
 */
#include "app/start/library_open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::TempDir;

std::vector<std::string> files_in(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare reliably.
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t schema_of(Database& db) {
    return *db.lock()->query_first<std::int64_t>("PRAGMA user_version",
                                                 [](const Row& row) { return row.integer("user_version"); });
}

// Opening creates the library; reset gives up the handle before the file is read back.
void write_healthy_library(const std::filesystem::path& file) { open_library_database(file).reset(); }

void write_not_a_database(const std::filesystem::path& file) { testing::write_file(file, std::string(4096, 'x')); }

void write_newer_library(const std::filesystem::path& file) {
    auto connection = Connection::open(file, 1000);
    // The version written must stay above kSchemaVersion, or this library no longer counts as
    // newer.
    connection.execute_batch("CREATE TABLE future (x); PRAGMA user_version = 9;");
}

struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    bool answer;  // what the user chooses when asked
    // nullopt means that the user must not be asked at all.
    std::optional<LibraryProblem> asked;
    bool kept_aside;
};

// The decision at start, on real files: only a damaged library the user lets go is moved, and a
// new library takes its place; everything else stops the start with the file as it was.
TEST(OpenLibraryOrAsk, OnlyADamagedLibraryTheUserLetsGoIsKeptAside) {
    const std::vector<Case> cases = {
        {"healthy", write_healthy_library, true, std::nullopt, false},
        {"damaged, kept aside", write_not_a_database, true, LibraryProblem::damaged, true},
        {"damaged, quit", write_not_a_database, false, LibraryProblem::damaged, false},
        {"newer, never touched", write_newer_library, true, LibraryProblem::newer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "vorneth.sqlite";
        c.make(file);
        const std::string before = testing::read_file(file);
        std::vector<LibraryProblem> asked;
        auto ask = [&](const std::filesystem::path& about, const UnusableLibrary& problem) {
            EXPECT_EQ(about, file);
            asked.push_back(problem.problem());
            return c.answer;
        };

        SharedDatabase db;
        std::string failure;
        try {
            // Only UnusableLibrary is expected; another exception fails the test.
            db = open_library_or_ask(file, ask, "2026-12-18");
        } catch (const UnusableLibrary& e) {
            failure = e.what();
        }

        EXPECT_EQ(asked.empty() ? std::nullopt : std::optional(asked.front()), c.asked);
        EXPECT_LE(asked.size(), 1u);
        const auto aside = dir / "vorneth.sqlite.damaged-2026-12-18";
        if (c.kept_aside) {
            ASSERT_TRUE(db);
            EXPECT_EQ(schema_of(*db), kSchemaVersion);
            // Comparing inside EXPECT_TRUE keeps the file's raw bytes out of a failure message.
            EXPECT_TRUE(testing::read_file(aside) == before);
        } else if (c.asked) {
            EXPECT_FALSE(db);
            EXPECT_FALSE(failure.empty());
            EXPECT_TRUE(testing::read_file(file) == before);
            // The listing also catches a stray copy or a half-made new library beside the
            // untouched file.
            EXPECT_EQ(files_in(dir), std::vector<std::string>{"vorneth.sqlite"});
        } else {
            ASSERT_TRUE(db);
        }
    }
}

}  // namespace
}  // namespace vorneth
