#include "app/library/database/schema.h"

#include <fmt/format.h>

namespace vorneth {

namespace {

constexpr int kBusyTimeoutMs = 5000;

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
    auto connection = Connection::open(path, kBusyTimeoutMs);
    // A page cache that holds a large library whole: the default 2 MB rereads it from the
    // operating system on every listing.
    connection.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384;");
    const std::int64_t version = schema_version(connection);
    if (version < kSchemaVersion) migrate(connection, version);
    if (version <= kSchemaVersion && has_songs_table(connection)) connection.execute_batch(kCreateListIndex);
    return std::make_shared<Database>(std::move(connection));
}

}  // namespace vorneth
