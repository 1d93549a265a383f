/*
 * Reads the arguments of get_notes, where an object may leave out everything but `id`, while an
 * array of three is refused even if only `format` is missing.
 */
#include "app/tools/notes_args.h"

namespace vorneth::json {

tool_args::GetNotes FromJson<tool_args::GetNotes>::read(const Value& value) {
    constexpr std::size_t kFields = 4;
    // The array form names every field, the optional ones included.
    if (value.kind() == Kind::array && value.items().size() < kFields) {
        throw invalid_length(value.items().size(), "struct GetNotes with 4 elements", value.end());
    }
    // Keep the reads in this order, which is the order of the array form; a new field also changes
    // `kFields` and the message above.
    return read_record(value, "GetNotes", kFields, [](RecordReader& r) {
        tool_args::GetNotes args;
        args.id = r.required<std::string>("id");
        args.from_ms = r.optional<std::optional<std::int64_t>>("from_ms", std::nullopt);
        args.to_ms = r.optional<std::optional<std::int64_t>>("to_ms", std::nullopt);
        args.format = r.optional<std::optional<std::string>>("format", std::nullopt);
        return args;
    });
}

}  // namespace vorneth::json
