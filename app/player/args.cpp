/*
 * Turns the JSON arguments of the player tools into typed records and throws an error with a
 * position when they do not fit. Each record reader first checks the length of an array, then lets
 * read_record fetch the fields by name; a hand inside a record goes through its own reader.
 */
#include "app/player/args.h"

#include <fmt/format.h>

namespace vorneth::json {
namespace {

Hand hand_named(std::string_view name, Position at) {
    if (name == "left") return Hand::left;
    if (name == "right") return Hand::right;
    throw ParseError(fmt::format("unknown variant `{}`, expected `left` or `right`", name), at);
}

// The array form must give every field: a wrong count names the record's whole shape.
void require_length(const Value& value, std::string_view shape, std::size_t fields) {
    // Values of other kinds pass here and are left to read_record, which accepts objects and
    // refuses the rest.
    if (value.kind() == Kind::array && value.items().size() != fields) {
        throw invalid_length(value.items().size(), shape, value.end());
    }
}

}  // namespace

Hand FromJson<Hand>::read(const Value& value) {
    if (value.kind() == Kind::string) return hand_named(value.string(), value.end());
    if (value.kind() != Kind::object) throw invalid_type(value, "enum Hand");
    // Also keeps an empty object from reaching the begin() below.
    if (value.members().size() != 1) throw invalid_value(value, "map with a single key");
    const Member member = *value.members().begin();
    // The name is checked before its value, so {"both":1} is reported as an unknown variant, at
    // the end of the key.
    const Hand hand = hand_named(member.key, member.key_end);
    if (!member.value.is_null()) throw invalid_type(member.value, "unit variant");
    return hand;
}

player_args::Seek FromJson<player_args::Seek>::read(const Value& value) {
    require_length(value, "struct Seek with 1 element", 1);
    return read_record(value, "Seek", 1, [](RecordReader& r) { return player_args::Seek{r.required<double>("ms")}; });
}

player_args::Speed FromJson<player_args::Speed>::read(const Value& value) {
    require_length(value, "struct Speed with 1 element", 1);
    return read_record(value, "Speed", 1,
                       [](RecordReader& r) { return player_args::Speed{r.required<double>("speed")}; });
}

player_args::Wait FromJson<player_args::Wait>::read(const Value& value) {
    require_length(value, "struct Wait with 2 elements", 2);
    return read_record(value, "Wait", 2, [](RecordReader& r) {
        player_args::Wait wait;
        // Hand is read before on, matching the array form ["right",true].
        wait.hand = r.required<Hand>("hand");
        wait.on = r.required<bool>("on");
        return wait;
    });
}

}  // namespace vorneth::json
