#include "app/database/schema.h"

#include <fcntl.h>
#include <fmt/format.h>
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

void check_intact(Connection& connection) {
    std::vector<std::string> problems;
    try {
        problems =
            connection.query<std::string>("PRAGMA quick_check", [](const Row& row) { return row.text("quick_check"); });
    } catch (const std::exception&) {
        throw_with_context("the library database is damaged");
    }
    if (problems.size() == 1 && problems.front() == "ok") return;
    throw DatabaseError(
        fmt::format("the library database is damaged: {}", problems.empty() ? "no answer" : problems.front()));
}

// Files written before the library was kept private lose their group and world access.
void make_private(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = path.string() + suffix;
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

}  // namespace

void set_schema_version(Connection& connection) {
    connection.execute_batch(fmt::format("PRAGMA user_version={}", kSchemaVersion));
}

SharedDatabase open_library_database(const std::filesystem::path& path) {
    // Created private, so the -wal and -shm files SQLite makes beside it are private too. When
    // this fails, SQLite's own open says why.
    if (const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    auto connection = Connection::open(path, kBusyTimeoutMs);
    // Both checks come before anything is written: a damaged file or one from a newer program
    // stays exactly as it was found.
    check_intact(connection);
    const std::int64_t version = schema_version(connection);
    if (version > kSchemaVersion) {
        throw DatabaseError(fmt::format(
            "the library database was written by a newer version of vorneth (schema {}, this version reads up to {})",
            version, kSchemaVersion));
    }
    make_private(path);
    // A page cache that holds a large library whole: the default 2 MB rereads it from the
    // operating system on every listing.
    connection.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384;");
    if (version < kSchemaVersion) migrate(connection, version);
    if (has_songs_table(connection)) connection.execute_batch(kCreateListIndex);
    return std::make_shared<Database>(std::move(connection));
}

}  // namespace vorneth
