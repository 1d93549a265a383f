/*
 * Keeps the api_devices rows: adding, listing and deleting them, and clearing out those that were
 * never paired. A new row has neither name nor last_seen_at, and while both stay empty it counts
 * as unpaired; each insert first prunes such rows once they are too old.
 */
#include "app/library/database/api_devices.h"

#include <chrono>

#include "base/rfc3339.h"

namespace vorneth {

namespace {
constexpr std::chrono::seconds kPendingLifetime{600};
}

ApiDevice device_from_row(const Row& row) {
    return ApiDevice{
        row.text("id"),
        row.optional_text("name"),
        row.text("created_at"),
        row.optional_text("last_seen_at"),
    };
}

// With the 600 second lifetime, a call at 12:00:00 deletes unpaired rows created before 11:50:00;
// one created exactly then stays.
void prune_unpaired_devices(Database& db) {
    // RFC 3339 texts in UTC with one offset order like the times they name.
    const std::string cutoff = format_rfc3339(std::chrono::system_clock::now() - kPendingLifetime);
    auto connection = db.lock();
    connection->execute("DELETE FROM api_devices WHERE name IS NULL AND last_seen_at IS NULL AND created_at < ?1",
                        cutoff);
}

void insert_device_row(Database& db, std::string_view id, std::string_view token_hash) {
    // Takes and releases the lock by itself, so it must come before the lock below.
    prune_unpaired_devices(db);
    auto connection = db.lock();
    connection->execute("INSERT INTO api_devices (id, token_hash, created_at) VALUES (?1, ?2, ?3)", id, token_hash,
                        format_rfc3339(std::chrono::system_clock::now()));
}

std::vector<ApiDevice> list_device_rows(Database& db) {
    auto connection = db.lock();
    return connection->query<ApiDevice>(
        "SELECT id, name, created_at, last_seen_at FROM api_devices ORDER BY created_at", device_from_row);
}

// True only when a row with this id existed.
bool delete_device_row(Database& db, std::string_view id) {
    auto connection = db.lock();
    return connection->execute("DELETE FROM api_devices WHERE id = ?1", id) == 1;
}

}  // namespace vorneth
