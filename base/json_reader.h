#pragma once
// The strict JSON record reader. Text is parsed into a tree that keeps what a lenient library
// throws away (member order, repeated keys, integer versus float, every integer exactly, the
// line and column of each value), and records pull typed fields out of it with the messages
// users and tools already know: "missing field `x`", "duplicate field `x`",
// "invalid type: floating point `1.5`, expected i64", "invalid value: integer `300`, expected u8",
// "invalid length 2, expected struct Note with 7 elements", "trailing characters", each followed
// by " at line L column C".
//
// A record type opts in with a `FromJson` specialisation:
//
//   template <> struct json::FromJson<Pedal> {
//       static Pedal read(const json::Value& value) {
//           return json::read_record(value, "Pedal", 4, [](json::RecordReader& r) {
//               Pedal p;
//               p.time = r.required<std::int64_t>("time");
//               ...
//               return p;
//           });
//       }
//   };
//
// and is then read with `json::parse_as<Pedal>(text)` or, inside another record, `r.required<Pedal>(key)`.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace vorneth::json {

// 1-based line and column (columns count bytes). Line 0 means "no position known".
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend auto operator<=>(const Position&, const Position&) = default;
};

// A reading or parsing failure: what() is "<message> at line L column C".
class ParseError : public Error {
public:
    ParseError(std::string message, Position at);
    const std::string& message() const { return message_; }
    Position position() const { return at_; }

private:
    std::string message_;
    Position at_;
};

enum class Kind { null, boolean, integer, floating, string, array, object };

struct Member;

class Value {
public:
    // Non-negative integers are held as u64, negative ones as i64; integers beyond both ranges
    // are floats, as any JSON reader built on 64-bit numbers has them.
    using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                              std::vector<Value>, std::vector<Member>>;

    Value() = default;
    Value(Data data, Position begin, Position end) : data_(std::move(data)), begin_(begin), end_(end) {}

    Kind kind() const;
    // Where the value's first and last characters are.
    Position begin() const { return begin_; }
    Position end() const { return end_; }

    bool is_null() const { return kind() == Kind::null; }
    // Each accessor expects the matching kind (checked: a mismatch throws the invalid-type error).
    bool boolean() const;
    double floating() const;  // integers convert
    const std::string& string() const;
    const std::vector<Value>& items() const;
    const std::vector<Member>& members() const;
    // The integer as I when it is an integer within I's range; nullopt otherwise.
    template <typename I>
    std::optional<I> integer_as() const;

    // How an unexpected value is named in errors: "floating point `1.5`", "integer `300`",
    // "string \"x\"", "boolean `true`", "null", "sequence", "map".
    std::string unexpected() const;

    const Data& data() const { return data_; }

private:
    Data data_;
    Position begin_;
    Position end_;
};

struct Member {
    std::string key;
    Position key_end;  // the closing quote of the key
    Value value;
};

// Parses one JSON value surrounded by optional white space; anything after it fails with
// "trailing characters". Text must be UTF-8.
Value parse(std::string_view text);

// The errors of typed reading, positioned at `at` (a value's end, an object's closing brace).
ParseError invalid_type(const Value& value, std::string_view expected);
ParseError invalid_value(const Value& value, std::string_view expected);
ParseError invalid_length(std::size_t length, std::string_view expected, Position at);

// Typed reading: specialise for records. Built in: bool, the integer types, double, std::string,
// std::vector<T>, std::optional<T> (null reads as nullopt).
template <typename T, typename Enable = void>
struct FromJson;

template <typename T>
T read(const Value& value) {
    return FromJson<T>::read(value);
}

template <typename T>
T parse_as(std::string_view text) {
    return read<T>(parse(text));
}

// Reads one record given as an object (fields by key, unknown keys skipped, repeated keys and
// missing required keys failing) or as an array of field values in declaration order (trailing
// fields with defaults may be left off; extra elements fail). Ask for the fields in declaration
// order. Errors do not stop the reading at once: `finish` throws the one that comes first in the
// text, so a record reports the same error whichever field it reads first.
class RecordReader {
public:
    // `name` and `field_count` make the expectation texts "struct <name>" and
    // "struct <name> with <field_count> elements". Throws the invalid-type error when `value`
    // is neither an object nor an array.
    RecordReader(const Value& value, std::string_view name, std::size_t field_count);

    template <typename T>
    T required(std::string_view key) {
        return take<T>(key, std::nullopt);
    }

    template <typename T>
    T optional(std::string_view key, T fallback) {
        return take<T>(key, std::move(fallback));
    }

    // Checks what only the whole record tells (left-over array elements) and throws the first error.
    void finish();

private:
    // The field's value, nullptr when it is absent (an error is noted unless `has_default`).
    const Value* field(std::string_view key, bool has_default);
    void note_error(const ParseError& error);

    template <typename T>
    T take(std::string_view key, std::optional<T> fallback) {
        const Value* found = field(key, fallback.has_value());
        if (found == nullptr) return fallback ? std::move(*fallback) : T{};
        try {
            return read<T>(*found);
        } catch (const ParseError& error) {
            note_error(error);
            return T{};
        }
    }

    const Value& value_;
    std::string name_;
    std::size_t field_count_;
    std::size_t next_index_ = 0;
    std::optional<ParseError> first_error_;
};

// Runs `fill(reader)` over `value` and finishes the reader; returns what `fill` returned.
template <typename Fill>
auto read_record(const Value& value, std::string_view name, std::size_t field_count, Fill&& fill) {
    RecordReader reader(value, name, field_count);
    auto record = std::forward<Fill>(fill)(reader);
    reader.finish();
    return record;
}

// ---- built-in readers ----

namespace detail {
template <typename I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else return "u64";
}
}  // namespace detail

template <typename I>
std::optional<I> Value::integer_as() const {
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
        return static_cast<I>(*u);
    }
    if (const auto* s = std::get_if<std::int64_t>(&data_)) {
        if constexpr (std::is_unsigned_v<I>) {
            return std::nullopt;
        } else {
            if (*s < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return std::nullopt;
            return static_cast<I>(*s);
        }
    }
    return std::nullopt;
}

template <typename I>
struct FromJson<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static I read(const Value& value) {
        if (value.kind() != Kind::integer) throw invalid_type(value, detail::integer_name<I>());
        auto result = value.template integer_as<I>();
        if (!result) throw invalid_value(value, detail::integer_name<I>());
        return *result;
    }
};

template <>
struct FromJson<bool> {
    static bool read(const Value& value) { return value.boolean(); }
};

template <>
struct FromJson<double> {
    static double read(const Value& value) { return value.floating(); }
};

template <>
struct FromJson<std::string> {
    static std::string read(const Value& value) { return value.string(); }
};

template <typename T>
struct FromJson<std::vector<T>> {
    static std::vector<T> read(const Value& value) {
        std::vector<T> result;
        result.reserve(value.items().size());
        for (const Value& item : value.items()) result.push_back(json::read<T>(item));
        return result;
    }
};

template <typename T>
struct FromJson<std::optional<T>> {
    static std::optional<T> read(const Value& value) {
        if (value.is_null()) return std::nullopt;
        return json::read<T>(value);
    }
};

}  // namespace vorneth::json
