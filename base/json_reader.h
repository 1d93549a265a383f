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
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorneth::json {

// 1-based line and column (columns count bytes). Line 0 means "no position known".
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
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

class Value;
class Parser;

struct Member {
    std::string_view key;
    Position key_end;  // the closing quote of the key
    const Value& value;
};

// One value of a parsed Document. Values live inside their Document (a container's children
// follow it in memory), so they are only ever handled by reference.
class Value {
public:
    class Items;
    class Members;

    Kind kind() const { return kind_; }
    // Where the value's first and last characters are.
    Position begin() const { return begin_; }
    Position end() const { return end_; }

    bool is_null() const { return kind_ == Kind::null; }
    // Each accessor expects the matching kind (checked: a mismatch throws the invalid-type error).
    bool boolean() const;
    double floating() const;  // integers convert
    std::string_view string() const;
    Items items() const;
    Members members() const;
    // The integer as I when it is an integer within I's range; nullopt otherwise. Integers are
    // exact over the whole i64 and u64 ranges; larger ones are floats, as in any JSON reader
    // built on 64-bit numbers.
    template <typename I>
    std::optional<I> integer_as() const;

    // How an unexpected value is named in errors: "floating point `1.5`", "integer `300`",
    // "string \"x\"", "boolean `true`", "null", "sequence", "map".
    std::string unexpected() const;

private:
    friend class Parser;
    Value() = default;
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;

    // The next sibling: past this value's whole subtree.
    const Value* next() const { return this + span_; }
    std::string_view text() const { return std::string_view(text_, text_size_); }
    [[noreturn]] void throw_invalid_type(std::string_view expected) const;

    Kind kind_ = Kind::null;
    bool negative_ = false;    // an integer held in signed_
    std::uint32_t count_ = 0;  // items of an array, members of an object
    std::uint32_t span_ = 1;   // values in this subtree, itself included
    Position begin_;
    Position end_;
    union {
        bool boolean_;
        std::uint64_t unsigned_;
        std::int64_t signed_;
        double floating_;
    };
    const char* text_ = nullptr;
    std::size_t text_size_ = 0;
};

class Value::Items {
public:
    class iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(const Value* at) : at_(at) {}
        const Value& operator*() const { return *at_; }
        const Value* operator->() const { return at_; }
        iterator& operator++() {
            at_ = at_->next();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator&) const = default;

    private:
        const Value* at_ = nullptr;
    };

    explicit Items(const Value& array) : array_(array) {}
    iterator begin() const { return iterator(&array_ + 1); }
    iterator end() const { return iterator(array_.next()); }
    std::size_t size() const { return array_.count_; }
    bool empty() const { return array_.count_ == 0; }

private:
    const Value& array_;
};

class Value::Members {
public:
    class iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(const Value* key) : key_(key) {}
        Member operator*() const { return Member{key_->text(), key_->end_, *(key_ + 1)}; }
        iterator& operator++() {
            key_ = (key_ + 1)->next();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator&) const = default;

    private:
        const Value* key_ = nullptr;
    };

    explicit Members(const Value& object) : object_(object) {}
    iterator begin() const { return iterator(&object_ + 1); }
    iterator end() const { return iterator(object_.next()); }
    std::size_t size() const { return object_.count_; }
    bool empty() const { return object_.count_ == 0; }

private:
    const Value& object_;
};

inline bool Value::boolean() const {
    if (kind_ != Kind::boolean) throw_invalid_type("a boolean");
    return boolean_;
}

inline std::string_view Value::string() const {
    if (kind_ != Kind::string) throw_invalid_type("a string");
    return text();
}

inline Value::Items Value::items() const {
    if (kind_ != Kind::array) throw_invalid_type("a sequence");
    return Items(*this);
}

inline Value::Members Value::members() const {
    if (kind_ != Kind::object) throw_invalid_type("a map");
    return Members(*this);
}

// A parsed text: its values and the text they point into.
class Document {
public:
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    const Value& root() const { return *values_; }

private:
    friend class Parser;
    struct FreeValues {
        void operator()(Value* values) const;
    };
    Document() = default;
    std::unique_ptr<char[]> text_;  // the text and the unescaped strings; never moves
    std::unique_ptr<Value, FreeValues> values_;
};

// Parses one JSON value surrounded by optional white space; anything after it fails with
// "trailing characters". Text must be UTF-8.
Document parse(std::string_view text);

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
    Document document = parse(text);
    return read<T>(document.root());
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
    // is neither an object nor an array. In the array form the first `leading_items` elements
    // belong to the caller (a tag, say) and the fields follow them.
    RecordReader(const Value& value, std::string_view name, std::size_t field_count, std::size_t leading_items = 0);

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
    const Value* object_field(std::string_view key, bool has_default);
    void note_repeated_keys();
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
    std::string_view name_;
    std::size_t field_count_;
    std::size_t leading_items_;
    Value::Items::iterator next_item_;  // the array form's next field
    std::size_t taken_ = 0;
    // The object form: the keys asked for (the first few without allocating) and how many of
    // them were found, so that `finish` only looks for repeated keys when some member was not used.
    std::array<std::string_view, 16> keys_;
    std::vector<std::string_view> more_keys_;
    std::size_t key_count_ = 0;
    std::size_t found_ = 0;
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
    if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>)
        return "i64";
    else if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else
        return "u64";
}
}  // namespace detail

template <typename I>
std::optional<I> Value::integer_as() const {
    if (kind_ != Kind::integer) return std::nullopt;
    if (!negative_) {
        if (unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
        return static_cast<I>(unsigned_);
    }
    if constexpr (std::is_unsigned_v<I>) {
        return std::nullopt;
    } else {
        if (signed_ < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return std::nullopt;
        return static_cast<I>(signed_);
    }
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
    static std::string read(const Value& value) { return std::string(value.string()); }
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
