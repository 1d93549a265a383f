#pragma once
// Rows of the devices paired with the local network API. A row holds the SHA-256 of the device's
// token, never the token; a row with neither name nor last use is a pairing still pending.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/connection.h"

namespace vorneth {

struct ApiDevice {
    std::string id;
    std::optional<std::string> name;
    std::string created_at;
    std::optional<std::string> last_seen_at;

    bool operator==(const ApiDevice&) const = default;
};

ApiDevice device_from_row(const Row& row);

// Deletes pending pairings created more than ten minutes ago.
void prune_unpaired_devices(Database& db);
// Prunes, then inserts a pending row created now.
void insert_device_row(Database& db, std::string_view id, std::string_view token_hash);
// Every row, oldest first, pending ones included.
std::vector<ApiDevice> list_device_rows(Database& db);
// Records a use of the device whose token has this hash and returns its row, read after the
// update. A pending row older than ten minutes is treated as gone even before pruning removes it.
std::optional<ApiDevice> touch_device_by_token(Database& db, std::string_view token_hash);
// The name a device gives itself, as it may be stored and shown: valid UTF-8 without control
// characters or the bidirectional controls that could reorder what the Settings list shows,
// white space trimmed, at most `kMaxDeviceNameChars` characters. Empty when nothing is left.
inline constexpr std::size_t kMaxDeviceNameChars = 64;
std::string device_display_name(std::string_view given);
// Stores the name a device gave itself; an unknown id changes nothing and is no error.
void rename_device(Database& db, std::string_view id, std::string_view name);
// True when exactly one row was deleted; an unknown id is not an error.
bool delete_device_row(Database& db, std::string_view id);

}  // namespace vorneth
