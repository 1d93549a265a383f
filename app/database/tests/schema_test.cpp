/*
 * Exercises opening, migrating, refusing and setting aside the song library's SQLite file. Files
 * in an old or broken state are built with the sqlite3 command-line program or by writing raw
 * bytes, then handed to open_library_database. The results are mostly read back through the same
 * outside program, so what is checked is the file on disk rather than what the opening connection
 * believes. Each test works in its own TempDir, and tests that inspect the closed file drop their
 * database handle first.
 */
#include "app/database/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::TempDir;

// The table definitions SQLite must hold at version 5, byte for byte.
const std::map<std::string, std::string> kVersion5Tables = {
    {"songs",
     "CREATE TABLE songs (\n"
     "                    id TEXT PRIMARY KEY,\n"
     "                    title TEXT NOT NULL,\n"
     "                    source_kind TEXT NOT NULL,\n"
     "                    source TEXT NOT NULL,\n"
     "                    audio_path TEXT,\n"
     "                    duration_ms INTEGER,\n"
     "                    status TEXT NOT NULL,\n"
     "                    error TEXT,\n"
     "                    created_at TEXT NOT NULL\n"
     "                , thumbnail_path TEXT)"},
    {"song_notes",
     "CREATE TABLE song_notes (\n"
     "                    song_id TEXT PRIMARY KEY REFERENCES songs(id) ON DELETE CASCADE,\n"
     "                    notes TEXT NOT NULL\n"
     "                )"},
    {"bundled", "CREATE TABLE bundled (id TEXT PRIMARY KEY)"},
    // SQLite keeps the definition without its IF NOT EXISTS.
    {"api_devices",
     "CREATE TABLE api_devices (\n"
     "                    id TEXT PRIMARY KEY,\n"
     "                    name TEXT,\n"
     "                    token_hash TEXT NOT NULL UNIQUE,\n"
     "                    created_at TEXT NOT NULL,\n"
     "                    last_seen_at TEXT\n"
     "                )"},
};

// What the program wrote at version 1: both tables, in the same layout, before the thumbnail.
const std::string kVersion1Script =
    "CREATE TABLE songs (\n"
    "                    id TEXT PRIMARY KEY,\n"
    "                    title TEXT NOT NULL,\n"
    "                    source_kind TEXT NOT NULL,\n"
    "                    source TEXT NOT NULL,\n"
    "                    audio_path TEXT,\n"
    "                    duration_ms INTEGER,\n"
    "                    status TEXT NOT NULL,\n"
    "                    error TEXT,\n"
    "                    created_at TEXT NOT NULL\n"
    "                );\n"
    "                CREATE TABLE song_notes (\n"
    "                    song_id TEXT PRIMARY KEY REFERENCES songs(id) ON DELETE CASCADE,\n"
    "                    notes TEXT NOT NULL\n"
    "                );\n"
    "INSERT INTO songs VALUES ('s1', 'Old song', 'file', '/x.mp3', NULL, 1200, 'ready', NULL, "
    "'2024-01-01T00:00:00+00:00');\n"
    "INSERT INTO song_notes VALUES ('s1', '{\"notes\":[],\"pedals\":[],\"offsetMs\":0}');\n";
// SQLite's ADD COLUMN splices the new column's text into the stored definition just before the
// closing parenthesis. That is why the expected songs table ends in a line starting with ",
// thumbnail_path TEXT)", and why the layout of the version 1 script has to match it space for
// space.
const std::string kAddThumbnail = "ALTER TABLE songs ADD COLUMN thumbnail_path TEXT;\n";
const std::string kBundled = "CREATE TABLE bundled (id TEXT PRIMARY KEY);\n";
// Version 4 files are tested both with and without this table, so the step that brings a file to
// version 5 has to accept one that is already there.
const std::string kApiDevices =
    "CREATE TABLE IF NOT EXISTS api_devices (\n"
    "                    id TEXT PRIMARY KEY,\n"
    "                    name TEXT,\n"
    "                    token_hash TEXT NOT NULL UNIQUE,\n"
    "                    created_at TEXT NOT NULL,\n"
    "                    last_seen_at TEXT\n"
    "                );\n";

// Runs the script in a separate sqlite3 process, which must be installed, and returns what it
// printed. Every result row ends in a newline, which is why expected values look like "5\n". A
// non-zero exit is recorded with the script but does not stop the test, so later checks still run
// on whatever was printed.
std::string sqlite3_cli(const std::filesystem::path& file, const std::string& script) {
    std::string out;
    const int code = testing::run_program({"sqlite3", file.string(), script}, &out);
    EXPECT_EQ(code, 0) << script;
    return out;
}

// Maps each table's name to its stored definition. Only rows of type 'table' are asked for, so an
// index added at open does not disturb a comparison with kVersion5Tables.
std::map<std::string, std::string> tables(const std::filesystem::path& file) {
    // Definitions contain newlines themselves, so rows cannot be split by line. Character 1
    // separates name from definition and character 2 ends the entry.
    const std::string out = sqlite3_cli(file,
                                        "SELECT name || char(1) || sql || char(2) FROM sqlite_master "
                                        "WHERE type = 'table' ORDER BY name;");
    std::map<std::string, std::string> result;
    std::size_t start = 0;
    while (true) {
        const auto end = out.find('\2', start);
        // After the last entry only the row's newline remains; it holds no end mark, so the loop
        // stops there. A file without tables gives an empty map.
        if (end == std::string::npos) break;
        std::string entry = out.substr(start, end - start);
        // The newline printed after the previous row lands at the front of this entry and would
        // otherwise become part of the table's name.
        if (!entry.empty() && entry.front() == '\n') entry.erase(0, 1);
        const auto split = entry.find('\1');
        result[entry.substr(0, split)] = entry.substr(split + 1);
        start = end + 1;
    }
    return result;
}

std::string user_version(const std::filesystem::path& file) { return sqlite3_cli(file, "PRAGMA user_version;"); }

struct OldVersion {
    const char* name;
    // Run by sqlite3 to build the file before opening; an empty script means no file is made, so
    // opening has to create it.
    std::string script;
    bool has_song;
};

// Whatever the starting version, the outcome has to be identical: version 5, the same table text
// and WAL mode. A negative version counts as a file with nothing in it yet, like version 0.
TEST(OpenLibraryDatabase, MigratesEveryEarlierVersionToExactTables) {
    const std::vector<OldVersion> cases = {
        {"new file", "", false},
        {"version 0 with pragma only", "PRAGMA user_version=0;", false},
        {"negative version", "PRAGMA user_version=-3;", false},
        {"version 1", kVersion1Script + "PRAGMA user_version=1;", true},
        {"version 3", kVersion1Script + kAddThumbnail + "PRAGMA user_version=3;", true},
        {"version 4 without devices", kVersion1Script + kAddThumbnail + kBundled + "PRAGMA user_version=4;", true},
        {"version 4 with devices", kVersion1Script + kAddThumbnail + kBundled + kApiDevices + "PRAGMA user_version=4;",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "vorneth.sqlite";
        if (!c.script.empty()) sqlite3_cli(file, c.script);

        auto db = open_library_database(file);
        // Drops this test's handle before the sqlite3 process looks at the file.
        db.reset();

        EXPECT_EQ(user_version(file), "5\n");
        EXPECT_EQ(tables(file), kVersion5Tables);
        // WAL mode is recorded in the database file itself, so another process sees it too; the
        // other journal modes are not remembered that way.
        EXPECT_EQ(sqlite3_cli(file, "PRAGMA journal_mode;"), "wal\n");
        // The third column prints 1 when the thumbnail is NULL, which is what a row written before
        // that column existed must hold after the migration.
        const std::string songs = sqlite3_cli(file, "SELECT id, title, thumbnail_path IS NULL FROM songs;");
        const std::string notes = sqlite3_cli(file, "SELECT notes FROM song_notes;");
        if (c.has_song) {
            EXPECT_EQ(songs, "s1|Old song|1\n");
            EXPECT_EQ(notes, "{\"notes\":[],\"pedals\":[],\"offsetMs\":0}\n");
        } else {
            EXPECT_EQ(songs, "");
        }
    }
}

TEST(OpenLibraryDatabase, LeavesACurrentFileUnchanged) {
    // No tables at all: a migration would create them, so their absence proves none ran.
    TempDir dir;
    const auto file = dir / "vorneth.sqlite";
    // Version 5 on a file with none of the library's tables: the number alone decides whether a
    // migration runs, not the tables present.
    sqlite3_cli(file, "CREATE TABLE other (x);PRAGMA user_version=5;");

    open_library_database(file).reset();

    EXPECT_EQ(user_version(file), "5\n");
    EXPECT_EQ(tables(file), (std::map<std::string, std::string>{{"other", "CREATE TABLE other (x)"}}));
}

// A file the program must not take: refused as `problem` with `message`, and not one byte of it
// changed; a log left beside it stays there too.
void expect_refused_untouched(const std::filesystem::path& file, LibraryProblem problem, const std::string& message) {
    // Both the bytes and the presence of a log are recorded before opening, since the attempt
    // itself is what might alter them.
    const std::string before = testing::read_file(file);
    const auto log = file.string() + "-wal";
    const bool had_log = std::filesystem::exists(log);
    try {
        open_library_database(file);
        // Records the failure without leaving the function, so the file is still compared below.
        // An exception of another type is not caught here and fails the calling test.
        ADD_FAILURE() << "opening should fail";
    } catch (const UnusableLibrary& e) {
        EXPECT_EQ(e.problem(), problem);
        EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(testing::read_file(file) == before);
    // Compares in both directions: a log that was there must remain, and one that was not must not
    // have been created by the attempt.
    EXPECT_EQ(std::filesystem::exists(log), had_log);
}

TEST(OpenLibraryDatabase, ANewerVersionsFileIsRefusedUnwritten) {
    TempDir dir;
    const auto file = dir / "vorneth.sqlite";
    // One above the version this program writes, the smallest number that has to be refused.
    sqlite3_cli(file, "CREATE TABLE other (x);PRAGMA user_version=6;");
    expect_refused_untouched(
        file, LibraryProblem::newer,
        "the library database was written by a newer version of vorneth (schema 6, this version reads up to 5)");
}

// A library of 2000 songs with a page in the middle of its tables scribbled over; the header and
// the schema stay valid, so only a whole read finds the damage.
std::filesystem::path damaged_library(const TempDir& dir) {
    const auto file = dir / "vorneth.sqlite";
    open_library_database(file).reset();
    // Leaving WAL mode first puts the 2000 rows straight into the main file. With a log beside it,
    // the damage written below could be hidden by newer copies of the pages, and the file would
    // look like one left by an unclean exit.
    sqlite3_cli(file,
                "PRAGMA journal_mode=DELETE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                "2000) INSERT INTO songs SELECT 's' || i, 't' || i, 'file', 'x', NULL, 1, 'ready', NULL, 'now', NULL "
                "FROM n;");
    std::string bytes = testing::read_file(file);
    // The overwritten range starts at byte 24576 and ends before 24776, so a file above 32768
    // bytes is sure to contain it.
    EXPECT_GT(bytes.size(), 8u * 4096);
    std::fill(bytes.begin() + 6 * 4096, bytes.begin() + 6 * 4096 + 200, '\x7f');
    testing::write_file(file, bytes);
    return file;
}

// The last run ended without closing the library: its write-ahead log is still there.
void leave_log_behind(const std::filesystem::path& file) { testing::write_file(file.string() + "-wal", ""); }

TEST(OpenLibraryDatabase, ADamagedFileIsFoundAfterAnUncleanExitAndRefusedUnwritten) {
    TempDir dir;
    const auto file = damaged_library(dir);
    leave_log_behind(file);
    // The text after the prefix comes from the check that found the damage, so it is captured here
    // rather than spelled out. The second attempt below must then fail with exactly the same
    // message, which also requires the log to have survived the first refusal.
    const std::string failure = testing::failure_of([&] { open_library_database(file); });
    EXPECT_EQ(failure.rfind("the library database is damaged: ", 0), 0u) << failure;
    expect_refused_untouched(file, LibraryProblem::damaged, failure);
}

// After a clean exit the file is not read whole at start: damage in a page the start does not
// touch goes unseen there.
TEST(OpenLibraryDatabase, AfterACleanExitTheFileIsNotReadWhole) {
    TempDir dir;
    const auto file = damaged_library(dir);
    // The same damaged file as in the test above, but with no log beside it, so opening succeeds
    // and an ordinary query works.
    auto db = open_library_database(file);
    EXPECT_EQ(db->lock()->query_first<std::int64_t>("PRAGMA user_version",
                                                    [](const Row& row) { return row.integer("user_version"); }),
              kSchemaVersion);
}

TEST(OpenLibraryDatabase, FilesArePrivate) {
    TempDir dir;
    const auto fresh = dir / "fresh.sqlite";
    // This handle stays open until the end of the test: SQLite removes the -wal and -shm files
    // when the last connection closes, and their permissions are checked too.
    auto db = open_library_database(fresh);
    db->lock()->execute("INSERT INTO bundled VALUES ('a')");
    const auto old = dir / "old.sqlite";
    sqlite3_cli(old, "PRAGMA user_version=5;");
    // Readable by group and others, so the check below proves that opening tightens an existing
    // file and not only one it creates.
    std::filesystem::permissions(old, std::filesystem::perms(0644));
    auto old_db = open_library_database(old);
    for (const std::string file : {fresh.string(), fresh.string() + "-wal", fresh.string() + "-shm", old.string()}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(std::filesystem::status(file).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

// The first case is already at version 5, so no migration step runs for it; the index has to be
// added by the open itself, without raising the version or changing a table definition.
TEST(OpenLibraryDatabase, NewestFirstListingReadsAnIndexAddedAtOpen) {
    struct Case {
        const char* name;
        std::string script;
    };
    // A file the program wrote before the index existed, and a fresh one.
    const std::vector<Case> cases = {
        {"version 5 without the index",
         kVersion1Script + kAddThumbnail + kBundled + kApiDevices + "PRAGMA user_version=5;"},
        {"new file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "vorneth.sqlite";
        if (!c.script.empty()) sqlite3_cli(file, c.script);

        open_library_database(file).reset();
        open_library_database(file).reset();  // a second open finds it in place

        EXPECT_EQ(user_version(file), "5\n");
        EXPECT_EQ(tables(file), kVersion5Tables);
        const std::string plan = sqlite3_cli(file, "EXPLAIN QUERY PLAN SELECT id FROM songs ORDER BY created_at DESC;");
        // A plan that reads the rows in index order names the index and needs no sort, while a
        // sort would show as a temporary B-tree. An index that also held id would be reported as
        // "USING COVERING INDEX", which this search does not match.
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

// The thumbnail column is added before the bundled table is created, so by the time the chain
// fails songs has already been altered. Finding the old definitions and version 1 afterwards shows
// that the steps share one transaction.
TEST(OpenLibraryDatabase, FailedMigrationRollsBackEverything) {
    TempDir dir;
    const auto file = dir / "vorneth.sqlite";
    // A version-1 file that somehow already has `bundled`: the chain stops on that table.
    sqlite3_cli(file, kVersion1Script + kBundled + "PRAGMA user_version=1;");
    const auto before = tables(file);

    try {
        open_library_database(file);
        FAIL() << "migration should fail";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "table bundled already exists");
    }
    EXPECT_EQ(user_version(file), "1\n");
    EXPECT_EQ(tables(file), before);
}

// A damaged header is found by any read, with or without a whole check.
TEST(OpenLibraryDatabase, NotADatabaseIsRefusedAsDamagedWithSqliteText) {
    for (const bool unclean : {false, true}) {
        SCOPED_TRACE(unclean ? "after an unclean exit" : "after a clean exit");
        TempDir dir;
        const auto file = dir / "vorneth.sqlite";
        // A full 4096 bytes without SQLite's header text, so the first read fails whether or not a
        // log is present.
        testing::write_file(file, std::string(4096, 'x'));
        if (unclean) leave_log_behind(file);
        expect_refused_untouched(file, LibraryProblem::damaged,
                                 "the library database is damaged: file is not a database");
    }
}

TEST(KeepLibraryAside, MovesTheFileWithItsLogUnderTheDateAndNeverReplacesOne) {
    TempDir dir;
    const auto file = dir / "vorneth.sqlite";
    const auto aside = dir / "vorneth.sqlite.damaged-2026-12-18";
    // An earlier file kept aside the same day, and a stray log that makes the "-2" name taken.
    testing::write_file(aside, "earlier");
    // A candidate name is free only if its companion files are free as well: SQLite pairs a log
    // with a database by name, so a stray log could be read as part of the file moved there. The
    // plain name and "-2" are both taken, which leaves "-3".
    testing::write_file(aside.string() + "-2-wal", "stray");
    testing::write_file(file, "damaged");
    testing::write_file(file.string() + "-wal", "log");
    testing::write_file(file.string() + "-shm", "shm");

    const auto kept = keep_library_aside(file, "2026-12-18");

    EXPECT_EQ(kept, dir / "vorneth.sqlite.damaged-2026-12-18-3");
    EXPECT_EQ(testing::read_file(kept), "damaged");
    EXPECT_EQ(testing::read_file(kept.string() + "-wal"), "log");
    EXPECT_EQ(testing::read_file(kept.string() + "-shm"), "shm");
    EXPECT_EQ(testing::read_file(aside), "earlier");
    EXPECT_EQ(testing::read_file(aside.string() + "-2-wal"), "stray");
    // All three files must be gone from the old name, so that a new library can start there
    // without inheriting an old log.
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
}

TEST(OpenLibraryDatabase, MissingFolderFailsWithSqliteText) {
    TempDir dir;
    try {
        // SQLite creates a missing file but not a missing folder, and its own message comes
        // through without a prefix.
        open_library_database(dir / "absent" / "vorneth.sqlite");
        FAIL() << "opening should fail";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "unable to open database file");
    }
}

// SQLite ignores foreign keys unless a connection turns them on, so the cascade in the table
// definition works only because opening enables them.
TEST(OpenLibraryDatabase, DeletingASongCascadesToItsNotes) {
    TempDir dir;
    auto db = open_library_database(dir / "vorneth.sqlite");
    auto connection = db->lock();
    connection->execute(
        "INSERT INTO songs (id, title, source_kind, source, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", "a",
        "A", "file", "/a", "ready", "2024-01-01T00:00:00+00:00");
    connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", "a", "{}");

    // The count covers the songs row alone; SQLite does not include rows removed by a cascade.
    EXPECT_EQ(connection->execute("DELETE FROM songs WHERE id = ?1", "a"), 1);
    auto count = connection->query_first<std::int64_t>("SELECT count(*) AS n FROM song_notes",
                                                       [](const Row& row) { return row.integer("n"); });
    EXPECT_EQ(count, 0);
}

// A clean exit leaves the library as one file, its write-ahead log folded in.
TEST(LibraryAtExit, ClosingFoldsTheLogInAndLeavesOnlyTheFile) {
    TempDir dir;
    const auto path = dir / "vorneth.sqlite";
    {
        SharedDatabase db = open_library_database(path);
        db->lock()->execute("INSERT INTO bundled (id) VALUES (?1)", std::string("kept"));
        // Shows there is a log to fold in; without this the check after closing would prove
        // nothing.
        ASSERT_TRUE(std::filesystem::exists(dir / "vorneth.sqlite-wal"));
        // The handle is still in scope when the folder is listed, so the folding has to come from
        // this call and not from destroying the handle.
        db->close_for_exit();
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"vorneth.sqlite"});
    }
    // With no log beside it, the row can only be in the file itself.
    auto connection = Connection::open(path, 1000);
    EXPECT_EQ(connection.query_first<std::string>("SELECT id FROM bundled WHERE id = 'kept'",
                                                  [](const Row& row) { return row.text(0); }),
              std::optional<std::string>("kept"));
}

}  // namespace
}  // namespace vorneth
