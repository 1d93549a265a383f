/*
 * Stores, lists, authenticates and removes paired devices, and cleans the names they give
 * themselves. A row starts pending, and a name or a first use makes it permanent; pending rows
 * expire after a fixed time. Each query takes the database lock for itself, and times are compared
 * as text.
 */
#include "app/database/api_devices.h"

#include <chrono>

#include "base/rfc3339.h"
#include "base/unicode.h"

namespace vorneth {

namespace {
// Shared by pruning and authentication, so both agree on when a pairing has expired.
constexpr std::chrono::seconds kPendingLifetime{600};
}

// Reads by column name, so a query may list the columns in any order but has to select all four.
ApiDevice device_from_row(const Row& row) {
    return ApiDevice{
        row.text("id"),
        row.optional_text("name"),
        row.text("created_at"),
        row.optional_text("last_seen_at"),
    };
}

void prune_unpaired_devices(Database& db) {
    // RFC 3339 texts in UTC with one offset order like the times they name.
    const std::string cutoff = format_rfc3339(std::chrono::system_clock::now() - kPendingLifetime);
    auto connection = db.lock();
    connection->execute("DELETE FROM api_devices WHERE name IS NULL AND last_seen_at IS NULL AND created_at < ?1",
                        cutoff);
}

void insert_device_row(Database& db, std::string_view id, std::string_view token_hash) {
    // Takes and releases the lock itself, so it runs before this function takes it.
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

std::optional<ApiDevice> touch_device_by_token(Database& db, std::string_view token_hash) {
    // A pending row that outlived its pairing window must not authenticate in the time before
    // the next prune.
    constexpr std::string_view kLive = " AND NOT (name IS NULL AND last_seen_at IS NULL AND created_at < ?2)";
    auto connection = db.lock();
    const auto now = std::chrono::system_clock::now();
    const std::string cutoff = format_rfc3339(now - kPendingLifetime);
    // Setting last_seen_at ends the pending state, so the row still matches the query below. A
    // pending row nine minutes old is updated and returned; one eleven minutes old is skipped by
    // both statements, and the result is empty. The lock is held across the two.
    connection->execute(
        std::string("UPDATE api_devices SET last_seen_at = ?3 WHERE token_hash = ?1") + std::string(kLive), token_hash,
        cutoff, format_rfc3339(now));
    return connection->query_first<ApiDevice>(
        std::string("SELECT id, name, created_at, last_seen_at FROM api_devices WHERE token_hash = ?1") +
            std::string(kLive),
        device_from_row, token_hash, cutoff);
}

namespace {

// Controls (C0, DEL, C1), and the marks, embeddings, overrides and isolates of bidirectional text.
bool is_refused_in_names(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Removes refused characters first, then trims, cuts and trims again, since each step can bring a
// space to an edge.
std::string device_display_name(std::string_view given) {
    const std::string text = to_valid_utf8(given);
    std::string kept;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's data bits: 0x1F, 0x0F or 0x07 for two, three or four
        // bytes. For E2 80 8E, 0xE2 gives 2, then 0x80, then 0x200E, which is refused. Reading
        // ahead relies on the text having been made valid UTF-8 above.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_refused_in_names(c)) kept.append(text, i, length);
        i += length;
    }
    std::string_view name = trim_white_space(kept);
    // Cut at a character boundary.
    std::size_t end = 0;
    // Counts characters, not bytes, so 64 four-byte characters keep all their 256 bytes.
    for (std::size_t chars = 0; end < name.size() && chars < kMaxDeviceNameChars; ++chars) {
        const auto lead = static_cast<unsigned char>(name[end]);
        end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return std::string(trim_white_space(name.substr(0, end)));
}

void rename_device(Database& db, std::string_view id, std::string_view name) {
    auto connection = db.lock();
    connection->execute("UPDATE api_devices SET name = ?2 WHERE id = ?1", id, name);
}

bool delete_device_row(Database& db, std::string_view id) {
    auto connection = db.lock();
    return connection->execute("DELETE FROM api_devices WHERE id = ?1", id) == 1;
}

}  // namespace vorneth
