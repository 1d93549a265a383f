#pragma once
// The demo pieces installed with the program: each piece ever seen is added to the library once,
// keeps its title and source in step with the installed manifest, and gets its cover copied
// into the media folder.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/database/connection.h"
#include "base/json_reader.h"
#include "core/notes.h"

namespace vorneth {

// One entry of the library folder's "manifest.json".
struct Piece {
    std::string id;
    std::string title;
    std::string composer;
    std::optional<std::string> cover;  // file name in the library folder
    std::string source;
};

// A piece's notes file "<id>.json": notes and pedals before the lead-in shift.
struct PieceNotes {
    std::vector<Note> notes;
    std::vector<Pedal> pedals;
};

// Adds every piece not seeded before, in manifest order; returns how many were added. The first
// failure ends the run (pieces before it stay seeded).
std::size_t seed_demo_pieces(Database& db, const std::filesystem::path& library_dir,
                             const std::filesystem::path& media_dir);

}  // namespace vorneth

namespace vorneth::json {

template <>
struct FromJson<Piece> {
    static Piece read(const Value& value);
};

template <>
struct FromJson<PieceNotes> {
    static PieceNotes read(const Value& value);
};

}  // namespace vorneth::json
