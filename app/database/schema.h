#pragma once
// The library database: opening the one connection of the program and bringing an older file
// up to the current schema in a single transaction.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/database/connection.h"

namespace vorneth {

inline constexpr std::int64_t kSchemaVersion = 5;

enum class LibraryProblem { damaged, newer };

// A library the program cannot take as it is found: damaged, or written by a newer version.
class UnusableLibrary : public DatabaseError {
public:
    UnusableLibrary(LibraryProblem problem, std::string message)
        : DatabaseError(std::move(message)), problem_(problem) {}
    LibraryProblem problem() const { return problem_; }

private:
    LibraryProblem problem_;
};

// Opens (or creates) the file in WAL mode with foreign keys on, migrates it to kSchemaVersion
// and returns it behind its mutex. The file is read whole for damage only when the last run left
// its write-ahead log behind, that is when it did not close the library. A damaged or newer file
// throws UnusableLibrary, and any refused file is left as found.
SharedDatabase open_library_database(const std::filesystem::path& path);

// Moves a damaged library out of the way: the file and its "-wal" and "-shm" companions become
// "<file>.damaged-<date>" (then "-2", "-3", ... when that name is taken) with the same suffixes,
// never replacing anything. Returns the file's new path.
std::filesystem::path keep_library_aside(const std::filesystem::path& path, std::string_view date);

// Inside the migration transaction: "PRAGMA user_version=5".
void set_schema_version(Connection& connection);

}  // namespace vorneth
