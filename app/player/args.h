#pragma once
// The arguments of the remote player tools, read strictly from the tool call's JSON (an object,
// or an array of the fields in order).
#include "base/json_reader.h"
#include "core/player/score.h"

namespace vorneth::player_args {

struct Seek {
    double ms = 0;
};

struct Speed {
    double speed = 0;
};

struct Wait {
    Hand hand = Hand::left;
    bool on = false;
};

}  // namespace vorneth::player_args

namespace vorneth::json {

// "left" or "right", or the tagged form {"left": null}.
template <>
struct FromJson<Hand> {
    static Hand read(const Value& value);
};

template <>
struct FromJson<player_args::Seek> {
    static player_args::Seek read(const Value& value);
};

template <>
struct FromJson<player_args::Speed> {
    static player_args::Speed read(const Value& value);
};

template <>
struct FromJson<player_args::Wait> {
    static player_args::Wait read(const Value& value);
};

}  // namespace vorneth::json
