/*
 * Turns parsed JSON values into the tool argument records. Each reader hands read_record the
 * record's name, its field count and a lambda that pulls the fields through a RecordReader. The
 * name and count appear in length errors, such as "struct Delete with 2 elements". The array form
 * carries no keys, so the order of the calls in a lambda is the order of the elements.
 */
#include "app/library/tool_args.h"

namespace vorneth::json {

tool_args::Filter FromJson<tool_args::Filter>::read(const Value& value) {
    // A missing key means no filter, but the array form still needs its one element.
    if (value.kind() == Kind::array && value.items().empty()) {
        throw invalid_length(0, "struct Filter with 1 element", value.end());
    }
    return read_record(value, "Filter", 1, [](RecordReader& r) {
        // The outer optional call covers a missing key, the inner std::optional a null value; both
        // end as nullopt.
        return tool_args::Filter{r.optional<std::optional<std::string>>("filter", std::nullopt)};
    });
}

tool_args::Rename FromJson<tool_args::Rename>::read(const Value& value) {
    return read_record(value, "Rename", 2, [](RecordReader& r) {
        tool_args::Rename rename;
        rename.id = r.required<std::string>("id");
        rename.title = r.required<std::string>("title");
        return rename;
    });
}

tool_args::Delete FromJson<tool_args::Delete>::read(const Value& value) {
    return read_record(value, "Delete", 2, [](RecordReader& r) {
        tool_args::Delete del;
        del.id = r.required<std::string>("id");
        // Required, so the struct's default of false never stands in for a key the caller left
        // out.
        del.confirm = r.required<bool>("confirm");
        return del;
    });
}

tool_args::Url FromJson<tool_args::Url>::read(const Value& value) {
    return read_record(value, "Url", 1, [](RecordReader& r) { return tool_args::Url{r.required<std::string>("url")}; });
}

tool_args::Id FromJson<tool_args::Id>::read(const Value& value) {
    return read_record(value, "Id", 1, [](RecordReader& r) { return tool_args::Id{r.required<std::string>("id")}; });
}

tool_args::FilePath FromJson<tool_args::FilePath>::read(const Value& value) {
    return read_record(value, "FilePath", 1,
                       [](RecordReader& r) { return tool_args::FilePath{r.required<std::string>("path")}; });
}

tool_args::Export FromJson<tool_args::Export>::read(const Value& value) {
    return read_record(value, "Export", 2, [](RecordReader& r) {
        tool_args::Export exported;
        // Both fields are strings, so swapping these two reads would still compile but exchange
        // them in the array form.
        exported.id = r.required<std::string>("id");
        exported.path = r.required<std::string>("path");
        return exported;
    });
}

}  // namespace vorneth::json
