#include "app/database/schema.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace vorneth {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kLogTarget = "vorneth_app_lib::db";

// SQLite keeps these texts as the table definitions, so their layout is part of the schema.
constexpr const char* kCreateSongs =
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
    "                );";

constexpr const char* kAddThumbnail = "ALTER TABLE songs ADD COLUMN thumbnail_path TEXT;";

constexpr const char* kCreateBundled = "CREATE TABLE bundled (id TEXT PRIMARY KEY);";

constexpr const char* kCreateApiDevices =
    "CREATE TABLE IF NOT EXISTS api_devices (\n"
    "                    id TEXT PRIMARY KEY,\n"
    "                    name TEXT,\n"
    "                    token_hash TEXT NOT NULL UNIQUE,\n"
    "                    created_at TEXT NOT NULL,\n"
    "                    last_seen_at TEXT\n"
    "                );";

// The song list reads newest first; without this index every listing sorts the whole table. It
// is not part of the versioned schema: a file written before it existed gains it at open.
constexpr const char* kCreateListIndex = "CREATE INDEX IF NOT EXISTS songs_created_at ON songs (created_at)";

std::int64_t schema_version(Connection& connection) {
    auto version = connection.query_first<std::int64_t>("PRAGMA user_version",
                                                        [](const Row& row) { return row.integer("user_version"); });
    return version.value_or(0);
}

bool has_songs_table(Connection& connection) {
    return connection
        .query_first<bool>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'songs'",
                           [](const Row&) { return true; })
        .has_value();
}

constexpr std::string_view kDamaged = "the library database is damaged: ";

// Reads the whole file, so it runs only after a run that did not close the library.
void check_intact(Connection& connection) {
    log::info(kLogTarget, "the library was not closed at the last exit: checking it");
    auto problems =
        connection.query<std::string>("PRAGMA quick_check", [](const Row& row) { return row.text("quick_check"); });
    if (problems.size() == 1 && problems.front() == "ok") return;
    throw UnusableLibrary(LibraryProblem::damaged,
                          fmt::format("{}{}", kDamaged, problems.empty() ? "no answer" : problems.front()));
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return path.string() + std::string(suffix);
}

constexpr std::string_view kCompanions[] = {"-wal", "-shm"};

// Files written before the library was kept private lose their group and world access.
void make_private(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = with_suffix(path, suffix);
        std::error_code error;
        if (!std::filesystem::exists(file, error)) continue;
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     error);
        if (error) log::warn(kLogTarget, "could not make {} private: {}", file.string(), error.message());
    }
}

void migrate(Connection& connection, std::int64_t version) {
    Transaction transaction(connection);
    if (version <= 0) connection.execute_batch(kCreateSongs);
    if (version <= 1) connection.execute_batch(kAddThumbnail);
    if (version <= 3) connection.execute_batch(kCreateBundled);
    connection.execute_batch(kCreateApiDevices);
    set_schema_version(connection);
    transaction.commit();
}

void prepare(Connection& connection, const std::filesystem::path& path, bool unclean) {
    // Both checks come before anything is written: a damaged file or one from a newer program
    // stays exactly as it was found.
    if (unclean) check_intact(connection);
    const std::int64_t version = schema_version(connection);
    if (version > kSchemaVersion) {
        throw UnusableLibrary(
            LibraryProblem::newer,
            fmt::format("the library database was written by a newer version of vorneth (schema {}, this version "
                        "reads up to {})",
                        version, kSchemaVersion));
    }
    make_private(path);
    // A page cache that holds a large library whole: the default 2 MB rereads it from the
    // operating system on every listing.
    connection.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384;");
    if (version < kSchemaVersion) migrate(connection, version);
    if (has_songs_table(connection)) connection.execute_batch(kCreateListIndex);
}

bool is_damage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace

void set_schema_version(Connection& connection) {
    connection.execute_batch(fmt::format("PRAGMA user_version={}", kSchemaVersion));
}

SharedDatabase open_library_database(const std::filesystem::path& path) {
    // A clean exit folds the log into the file and removes it; one left behind means the last run
    // ended without closing the library.
    std::error_code error;
    const bool unclean = std::filesystem::exists(with_suffix(path, "-wal"), error);
    // Created private, so the -wal and -shm files SQLite makes beside it are private too. When
    // this fails, SQLite's own open says why.
    if (const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    auto connection = Connection::open(path, kBusyTimeoutMs);
    try {
        prepare(connection, path, unclean);
    } catch (const DatabaseError& failure) {
        // Closing would fold a log left by the last run into a file that is being refused.
        sqlite3_db_config(connection.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        if (!is_damage(failure.code())) throw;
        throw UnusableLibrary(LibraryProblem::damaged, fmt::format("{}{}", kDamaged, failure.what()));
    }
    return std::make_shared<Database>(std::move(connection));
}

std::filesystem::path keep_library_aside(const std::filesystem::path& path, std::string_view date) {
    for (int attempt = 1;; ++attempt) {
        const std::filesystem::path aside = attempt == 1
                                                ? fmt::format("{}.damaged-{}", path.string(), date)
                                                : fmt::format("{}.damaged-{}-{}", path.string(), date, attempt);
        std::error_code error;
        bool taken = std::filesystem::exists(aside, error);
        for (auto suffix : kCompanions) taken = taken || std::filesystem::exists(with_suffix(aside, suffix), error);
        if (taken) continue;
        // Never replaces a file, should one of that name appear in the meantime.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            throw_os_error(fmt::format("keeping {} aside as {}", path.string(), aside.string()), errno);
        }
        // The log goes with its file: left here, it would be read into the new library.
        for (auto suffix : kCompanions) {
            const auto from = with_suffix(path, suffix);
            const auto to = with_suffix(aside, suffix);
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT)
                throw_os_error(fmt::format("keeping {} aside as {}", from.string(), to.string()), errno);
        }
        return aside;
    }
}

}  // namespace vorneth
