#pragma once
// One correction of a song's notes, as the page's gestures and the remote tools send it: a JSON
// object tagged by "kind" (or an array: the kind, then the fields in order). Notes are named by
// their index in the song's list sorted by time, then pitch; an index past the end names nothing.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json_reader.h"
#include "core/notes.h"

namespace vorneth {

namespace edit {

using Ids = std::vector<std::uint64_t>;  // read as a set: order and repeats do not matter

struct Move {
    Ids ids;
    std::int64_t delta_ms = 0;
    std::int32_t delta_pitch = 0;
};
struct Resize {
    Ids ids;
    std::int64_t delta_ms = 0;
};
struct Delete {
    Ids ids;
};
struct SetHand {
    Ids ids;
    bool left = false;
};
struct SetFinger {
    Ids ids;
    std::uint8_t finger = 0;  // 0 clears and unpins
};
struct Align {
    Ids ids;
};
struct Add {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::uint8_t note = 0;
    bool left = false;
};

}  // namespace edit

struct EditOp {
    using Ids = edit::Ids;
    using Move = edit::Move;
    using Resize = edit::Resize;
    using Delete = edit::Delete;
    using SetHand = edit::SetHand;
    using SetFinger = edit::SetFinger;
    using Align = edit::Align;
    using Add = edit::Add;

    std::variant<Move, Resize, Delete, SetHand, SetFinger, Align, Add> op;
};

// The remote "edit_notes" tool's arguments.
struct Edit {
    std::string id;
    EditOp op;
};

// A move snaps its earliest note onto another note's onset this close (inclusive).
inline constexpr std::int64_t kSnapWindowMs = 50;
// No resize or added note is shorter.
inline constexpr std::int64_t kMinEditDurationMs = 50;
inline constexpr std::uint8_t kLowestKey = 21;
inline constexpr std::uint8_t kHighestKey = 108;
inline constexpr std::uint8_t kAddedVelocity = 80;

// No edit makes or moves a note that ends later than this (24 hours into the song).
inline constexpr std::int64_t kMaxNoteEndMs = 24LL * 3600 * 1000;

// The notes after `op`, unsorted; `notes` (sorted by time, then pitch) stays as it was. Arithmetic
// saturates before the clamps; a changed note that would end after `kMaxNoteEndMs` throws Error.
// A changed note that lands on another of the same key and onset replaces it (the longer
// duration kept), so an edit never makes such a pair.
std::vector<Note> apply_edit_op(const std::vector<Note>& notes, const EditOp& op);

}  // namespace vorneth

namespace vorneth::json {

template <>
struct FromJson<EditOp> {
    static EditOp read(const Value& value);
};

template <>
struct FromJson<Edit> {
    static Edit read(const Value& value);
};

}  // namespace vorneth::json
