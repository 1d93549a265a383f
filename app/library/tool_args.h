#pragma once
// The arguments of the remote tools that work on the song library, read strictly from the
// tool call's JSON (an object, or an array of the fields in order).
#include <optional>
#include <string>

#include "base/json_reader.h"

namespace vorneth::tool_args {

struct Filter {
    std::optional<std::string> filter;  // missing and null both mean every song
};

struct Rename {
    std::string id;
    std::string title;
};

struct Delete {
    std::string id;
    bool confirm = false;
};

struct Url {
    std::string url;
};

// One song, by id: get_song, undo_edit, redo_edit, player_load.
struct Id {
    std::string id;
};

struct FilePath {
    std::string path;
};

struct Export {
    std::string id;
    std::string path;
};

}  // namespace vorneth::tool_args

namespace vorneth::json {

template <>
struct FromJson<tool_args::Filter> {
    static tool_args::Filter read(const Value& value);
};

template <>
struct FromJson<tool_args::Rename> {
    static tool_args::Rename read(const Value& value);
};

template <>
struct FromJson<tool_args::Delete> {
    static tool_args::Delete read(const Value& value);
};

template <>
struct FromJson<tool_args::Url> {
    static tool_args::Url read(const Value& value);
};

template <>
struct FromJson<tool_args::Id> {
    static tool_args::Id read(const Value& value);
};

template <>
struct FromJson<tool_args::FilePath> {
    static tool_args::FilePath read(const Value& value);
};

template <>
struct FromJson<tool_args::Export> {
    static tool_args::Export read(const Value& value);
};

}  // namespace vorneth::json
