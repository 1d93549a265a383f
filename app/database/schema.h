#pragma once
// The library database: opening the one connection of the program and bringing an older file
// up to the current schema in a single transaction.
#include <cstdint>
#include <filesystem>

#include "app/database/connection.h"

namespace vorneth {

inline constexpr std::int64_t kSchemaVersion = 5;

// Opens (or creates) the file in WAL mode with foreign keys on, migrates it to kSchemaVersion
// and returns it behind its mutex. A file at kSchemaVersion or above is left unchanged.
SharedDatabase open_library_database(const std::filesystem::path& path);

// Inside the migration transaction: "PRAGMA user_version=5".
void set_schema_version(Connection& connection);

}  // namespace vorneth
