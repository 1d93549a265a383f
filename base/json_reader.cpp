/*
 * Turns JSON text into a flat array of values in document order, then reads typed records from
 * that array. The parser is a recursive descent over the caller's text: it appends a container
 * before its children and fills in the container's count and span once the closing bracket is
 * reached. Syntax errors throw at once with the current position. Record reading instead collects
 * errors while fields are taken and throws the earliest one at the end, so placeholder field
 * values never leave a record whose reader is finished.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include "base/unicode.h"

namespace vorneth::json {

namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

std::string position_suffix(Position at) {
    if (at.line == 0) return "";
    return fmt::format(" at line {} column {}", at.line, at.column);
}

// Adjusts fmt's shortest form: 1e+300 becomes "1e300" and 2.0, which fmt prints as "2", becomes
// "2.0". The letters n and i in the search keep "nan" and "inf" from gaining a ".0".
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

// Keys are short: a plain loop beats a call to memcmp.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace

// Builds a Document: the values in document order (each container followed by its subtree), and
// the strings as views into the document's own copy of the text. A string with escapes is
// unescaped in place in that copy: it never grows, so it never overwrites what follows.
class Parser {
public:
    // Parsing reads from the caller's text and writes only to the document's copy, so the caller's
    // text has to stay alive until parsing ends. The first capacity is a guess: 800 bytes of text
    // reserve room for 116 values.
    explicit Parser(std::string_view text) : text_(text) {
        document_.text_ = std::make_unique<char[]>(text.size() + 1);
        std::copy(text.begin(), text.end(), document_.text_.get());
        grow(text.size() / 8 + 16);
    }

    // Usable once, as it moves the values and the text out of the parser. Empty or blank text
    // fails in parse_value with an EOF error.
    Document document() && {
        skip_white_space();
        parse_value(0);
        skip_white_space();
        if (!at_end()) throw error_here("trailing characters");
        document_.values_ = std::move(values_);
        return std::move(document_);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Positions past 2^32 lines or columns stop counting rather than wrap.
    static std::uint32_t clamped(std::size_t n) {
        return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    }
    // The position of the character at `offset` (or of the last character, at the end).
    Position position_of(std::size_t offset) const {
        // In "[1,\n x]" the second line starts at offset 4, so the x at offset 5 gets column 5 - 4
        // + 1 = 2. At the end of the text the 1 is left out, so "[1" reports column 2, its last
        // character.
        std::size_t column = offset - line_start_ + (offset >= text_.size() ? 0 : 1);
        return Position{clamped(line_), clamped(column)};
    }
    Position here() const { return position_of(pos_); }
    // The position has already moved past the last character, so the plain difference is that
    // character's 1-based column.
    Position last() const { return Position{clamped(line_), clamped(pos_ - line_start_)}; }

    ParseError error_here(std::string_view message) const { return ParseError(std::string(message), here()); }

    // A scalar value, valid until the next one is added.
    Value& add_scalar(Kind kind, Position begin) {
        std::size_t index = add(kind, begin);
        return values_.get()[index];
    }

    // Appends a value and returns its index (values move while the tree grows).
    std::size_t add(Kind kind, Position begin) {
        // Doubling works because the constructor has already made the capacity at least 16; from
        // zero it would never grow.
        if (size_ == capacity_) grow(capacity_ * 2);
        Value* value = new (values_.get() + size_) Value();
        value->kind_ = kind;
        value->begin_ = begin;
        // A provisional end; the code that finishes the value sets the real one.
        value->end_ = begin;
        return size_++;
    }

    // Storage is left uninitialised until used: a generous first guess then costs only the
    // memory the document really fills.
    void grow(std::size_t capacity) {
        std::unique_ptr<Value, Document::FreeValues> values(
            static_cast<Value*>(::operator new(capacity * sizeof(Value))));
        // Copies just the values constructed so far. The copies stay valid because spans are
        // relative counts and string pointers lead into the document's text, not into this array.
        for (std::size_t i = 0; i < size_; ++i) new (values.get() + i) Value(values_.get()[i]);
        values_ = std::move(values);
        capacity_ = capacity;
    }

    // The one place where lines are counted. That is enough because a raw newline inside a string
    // is refused, so a line break can occur only between tokens.
    void skip_white_space() {
        const char* data = text_.data();
        std::size_t size = text_.size();
        std::size_t at = pos_;
        for (; at < size; ++at) {
            char c = data[at];
            if (c == '\n') {
                ++line_;
                line_start_ = at + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
        }
        pos_ = at;
    }

    // Expects the position on the value's first character, with white space already skipped, and
    // leaves it just past the value. The depth counts the containers around this value.
    void parse_value(int depth) {
        if (at_end()) throw error_here("EOF while parsing a value");
        switch (peek()) {
            case 'n':
                parse_literal("null", Kind::null, false);
                return;
            case 't':
                parse_literal("true", Kind::boolean, true);
                return;
            case 'f':
                parse_literal("false", Kind::boolean, false);
                return;
            case '"':
                parse_string();
                return;
            case '[':
                parse_array(depth + 1);
                return;
            case '{':
                parse_object(depth + 1);
                return;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    parse_number();
                    return;
                }
                throw error_here("expected value");
        }
    }

    // A mismatch is reported at the offending character: "nulx" fails at column 4, while "nul" is
    // an EOF error. Characters after a complete word are left for the caller to refuse.
    void parse_literal(std::string_view word, Kind kind, bool truth) {
        Position begin = here();
        for (char expected : word) {
            if (at_end()) throw error_here("EOF while parsing a value");
            if (peek() != expected) throw error_here("expected ident");
            ++pos_;
        }
        Value& value = add_scalar(kind, begin);
        value.boolean_ = truth;
        value.end_ = last();
    }

    bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    void skip_digits() {
        const char* data = text_.data();
        std::size_t size = text_.size();
        std::size_t at = pos_;
        while (at < size && data[at] >= '0' && data[at] <= '9') ++at;
        pos_ = at;
    }

    void expect_digit() {
        if (!digit_here()) throw error_here(at_end() ? "EOF while parsing a value" : "invalid number");
    }

    // Checks the JSON grammar by hand before any conversion, since from_chars would accept forms
    // that JSON forbids, such as leading zeros.
    void parse_number() {
        std::size_t start = pos_;
        Position begin = here();
        bool negative = peek() == '-';
        if (negative) ++pos_;
        expect_digit();
        // Reading the character needs no end check because expect_digit has just proved there is a
        // digit. A lone 0 passes, whereas "01" fails at column 2.
        if (peek() == '0') {
            ++pos_;
            if (digit_here()) throw error_here("invalid number");
        } else {
            skip_digits();
        }
        std::size_t integer_end = pos_;
        bool fraction_or_exponent = false;
        if (!at_end() && peek() == '.') {
            ++pos_;
            expect_digit();
            skip_digits();
            fraction_or_exponent = true;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            expect_digit();
            skip_digits();
            fraction_or_exponent = true;
        }
        std::size_t digits_start = start + (negative ? 1 : 0);
        std::string_view digits = text_.substr(digits_start, integer_end - digits_start);
        // An integer that store_integer turns down falls through and is converted as a float, from
        // the text with its sign.
        if (!fraction_or_exponent && store_integer(digits, negative, begin)) return;
        double number = parse_double(text_.substr(start, pos_ - start), begin);
        Value& value = add_scalar(Kind::floating, begin);
        value.floating_ = number;
        value.end_ = last();
    }

    // Stores the integer when it fits i64 (negative) or u64; "-0" and anything larger are floats.
    bool store_integer(std::string_view digits, bool negative, Position begin) {
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // Overflow ends here: 18446744073709551615 still fits, and one more makes from_chars
        // report an error.
        if (ec != std::errc() || end != digits.data() + digits.size()) return false;
        // This is 2^63, the magnitude of the lowest i64, which is one more than the highest i64.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (negative && (magnitude == 0 || magnitude > kMinMagnitude)) return false;
        Value& value = add_scalar(Kind::integer, begin);
        value.negative_ = negative;
        if (negative) {
            // Negating in unsigned arithmetic avoids signed overflow: for a magnitude of 2^63, 0 -
            // 2^63 wraps to 2^63, and the cast gives the lowest i64.
            value.signed_ = static_cast<std::int64_t>(0 - magnitude);
        } else {
            value.unsigned_ = magnitude;
        }
        value.end_ = last();
        return true;
    }

    static double parse_double(std::string_view text, Position begin) {
        double value = 0;
        // For example, 1e-400 gives 0.0 and -1e-400 gives -0.0, while 1e400 throws at the number's
        // first character.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc()) return value;
        // Out of range: tiny magnitudes read as zero, huge ones are refused.
        bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
        if (!tiny) throw ParseError("number out of range", begin);
        return text.front() == '-' ? -0.0 : 0.0;
    }

    // Reads exactly four digits, most significant first: "00e9" builds 0, 0, 14 and then 14 * 16 +
    // 9 = 233. The position ends just past them.
    std::uint32_t parse_hex4() {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) throw error_here("EOF while parsing a string");
            char c = peek();
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) throw error_here("invalid escape");
            code = code * 16 + static_cast<std::uint32_t>(digit);
            ++pos_;
        }
        return code;
    }

    void put(char c) { document_.text_[out_++] = c; }

    // Picks the shortest UTF-8 form and splits the code into six-bit groups: 0x20AC becomes E2 82
    // AC. The caller has already ruled out surrogates.
    void put_utf8(std::uint32_t code) {
        if (code < 0x80) {
            put(static_cast<char>(code));
        } else if (code < 0x800) {
            put(static_cast<char>(0xC0 | (code >> 6)));
            put(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            put(static_cast<char>(0xE0 | (code >> 12)));
            put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            put(static_cast<char>(0xF0 | (code >> 18)));
            put(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    void parse_unicode_escape() {
        std::uint32_t code = parse_hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) throw error_here("lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            // Near the end of the text substr returns fewer than two characters, which compare
            // unequal, so a cut-off pair fails here as well.
            if (text_.substr(pos_, 2) != "\\u") throw error_here("lone leading surrogate in hex escape");
            pos_ += 2;
            std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw error_here("lone leading surrogate in hex escape");
            // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(code);
    }

    // Starts just after the backslash and appends the decoded character at out_.
    void parse_escape() {
        if (at_end()) throw error_here("EOF while parsing a string");
        char c = peek();
        ++pos_;
        switch (c) {
            case '"':
                put('"');
                return;
            case '\\':
                put('\\');
                return;
            case '/':
                put('/');
                return;
            case 'b':
                put('\b');
                return;
            case 'f':
                put('\f');
                return;
            case 'n':
                put('\n');
                return;
            case 'r':
                put('\r');
                return;
            case 't':
                put('\t');
                return;
            case 'u':
                parse_unicode_escape();
                return;
            default:
                // Steps back so that the error points at the unknown escape letter and not at the
                // character after it.
                --pos_;
                throw error_here("invalid escape");
        }
    }

    // Skips plain characters (printable ASCII and well-formed UTF-8) up to a quote, a backslash
    // or something to complain about.
    void skip_plain() {
        const char* data = text_.data();
        std::size_t size = text_.size();
        std::size_t at = pos_;
        while (at < size) {
            auto c = static_cast<unsigned char>(data[at]);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++at;
                continue;
            }
            // What is left below 0x80 is a quote, a backslash or a control character; the caller
            // decides which of them is acceptable.
            if (c < 0x80) break;
            std::size_t length = utf8_char_length(text_.substr(at));
            if (length == 0) {
                // Stores the local position first, because error_here reports from pos_.
                pos_ = at;
                throw error_here("invalid unicode code point");
            }
            at += length;
        }
        pos_ = at;
    }

    // At the opening quote; leaves the position after the closing one. A string without escapes
    // stays in place in the copied text; one with escapes is written out unescaped.
    void parse_string() {
        Position begin = here();
        ++pos_;
        std::size_t start = pos_;
        skip_plain();
        const char* data = document_.text_.get() + start;
        std::size_t size = pos_ - start;
        if (!at_end() && peek() == '\\') {
            // The plain run before the first escape already sits in place in the copy, so writing
            // starts where the backslash stood.
            out_ = pos_;
            while (!at_end() && peek() == '\\') {
                ++pos_;
                parse_escape();
                std::size_t run = pos_;
                skip_plain();
                // Moves the plain run after an escape down to close the gap. In "a\nb" with its
                // quotes, the newline goes to offset 2 and b moves from offset 4 to 3, giving size
                // 3. The source is the caller's text, so the ranges cannot overlap.
                std::copy(text_.begin() + static_cast<std::ptrdiff_t>(run),
                          text_.begin() + static_cast<std::ptrdiff_t>(pos_), document_.text_.get() + out_);
                out_ += pos_ - run;
            }
            size = out_ - start;
        }
        if (at_end()) throw error_here("EOF while parsing a string");
        // Scanning stopped at something other than a backslash or the end, so any character but a
        // quote here is a control character.
        if (peek() != '"') throw error_here("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        Value& value = add_scalar(Kind::string, begin);
        value.text_ = data;
        value.text_size_ = size;
        value.end_ = last();
    }

    // After an item: skips to the next one ("," then white space) and tells whether there is one.
    bool next_item(char close, std::string_view eof_message, std::string_view expected_message) {
        // On false the position rests on the closing bracket, which close_container consumes; on
        // true it rests on the first character of the next item. "[1,]" fails at column 4, on the
        // bracket.
        skip_white_space();
        if (at_end()) throw error_here(eof_message);
        if (peek() == close) return false;
        if (peek() != ',') throw error_here(expected_message);
        ++pos_;
        skip_white_space();
        if (at_end()) throw error_here(eof_message);
        if (peek() == close) throw error_here("trailing comma");
        return true;
    }

    // Closes the container at `index` at the current (closing) character.
    void close_container(std::size_t index, std::uint32_t count) {
        // Looked up again by index because adding the children may have moved the array, which
        // would leave an earlier reference dangling.
        Value& container = values_.get()[index];
        container.count_ = count;
        // The subtree is everything added since the container: for [1,[2,3]] the inner array at
        // index 2 gets 5 - 2 = 3 and the outer one gets 5. Iteration uses the span to jump over
        // whole subtrees.
        container.span_ = static_cast<std::uint32_t>(size_ - index);
        container.end_ = here();
        ++pos_;
    }

    void parse_array(int depth) {
        // The outermost container has depth 1, so 128 nested levels are accepted and the next one
        // is refused before it is added.
        if (depth > kMaxDepth) throw error_here("recursion limit exceeded");
        std::size_t index = add(Kind::array, here());
        ++pos_;
        std::uint32_t count = 0;
        skip_white_space();
        if (at_end()) throw error_here("EOF while parsing a list");
        bool more = peek() != ']';
        while (more) {
            parse_value(depth);
            ++count;
            more = next_item(']', "EOF while parsing a list", "expected `,` or `]`");
        }
        close_container(index, count);
    }

    void parse_object(int depth) {
        if (depth > kMaxDepth) throw error_here("recursion limit exceeded");
        std::size_t index = add(Kind::object, here());
        ++pos_;
        std::uint32_t count = 0;
        skip_white_space();
        if (at_end()) throw error_here("EOF while parsing an object");
        bool more = peek() != '}';
        while (more) {
            if (peek() != '"') throw error_here("key must be a string");
            // The key is stored as a string value directly before its own value, and member
            // iteration relies on that pairing. {"a":1} therefore takes three values, with count 1
            // and span 3. Repeated keys are kept here and left for the record reader to judge.
            parse_string();
            skip_white_space();
            if (at_end()) throw error_here("EOF while parsing an object");
            if (peek() != ':') throw error_here("expected `:`");
            ++pos_;
            skip_white_space();
            parse_value(depth);
            ++count;
            more = next_item('}', "EOF while parsing an object", "expected `,` or `}`");
        }
        close_container(index, count);
    }

    // The caller's text, never modified; offsets in it match those in the document's copy.
    std::string_view text_;
    Document document_;
    std::size_t out_ = 0;  // where the string being unescaped continues in the document's text
    std::unique_ptr<Value, Document::FreeValues> values_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    // Offset of the first character of the current line, from which columns are measured.
    std::size_t line_start_ = 0;
};

static_assert(std::is_trivially_destructible_v<Value>, "documents free their values without destroying them");

// Pairs with the raw operator new in Parser::grow, which is why the default deleter would not do.
void Document::FreeValues::operator()(Value* values) const { ::operator delete(values); }

// The base class is initialised before the members, so the message is copied into the full text
// before it is moved from.
ParseError::ParseError(std::string message, Position at)
    : Error(message + position_suffix(at)), message_(std::move(message)), at_(at) {}

void Value::throw_invalid_type(std::string_view expected) const { throw invalid_type(*this, expected); }

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double Value::floating() const {
    if (kind_ == Kind::floating) return floating_;
    if (kind_ != Kind::integer) throw_invalid_type("f64");
    return negative_ ? static_cast<double>(signed_) : static_cast<double>(unsigned_);
}

std::string Value::unexpected() const {
    switch (kind_) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return fmt::format("boolean `{}`", boolean_);
        case Kind::integer:
            return negative_ ? fmt::format("integer `{}`", signed_) : fmt::format("integer `{}`", unsigned_);
        case Kind::floating:
            return fmt::format("floating point `{}`", float_text(floating_));
        case Kind::string:
            return "string " + quoted_text(string());
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "";
}

// The result owns its copy of the text, so the argument need not outlive this call.
Document parse(std::string_view text) { return Parser(text).document(); }

ParseError invalid_type(const Value& value, std::string_view expected) {
    return ParseError(fmt::format("invalid type: {}, expected {}", value.unexpected(), expected), value.end());
}

ParseError invalid_value(const Value& value, std::string_view expected) {
    return ParseError(fmt::format("invalid value: {}, expected {}", value.unexpected(), expected), value.end());
}

ParseError invalid_length(std::size_t length, std::string_view expected, Position at) {
    return ParseError(fmt::format("invalid length {}, expected {}", length, expected), at);
}

// Keeps a reference to the value and a view of the name, so both must outlive the reader.
RecordReader::RecordReader(const Value& value, std::string_view name, std::size_t field_count,
                           std::size_t leading_items)
    : value_(value), name_(name), field_count_(field_count), leading_items_(leading_items) {
    if (value.kind() == Kind::array) {
        next_item_ = value.items().begin();
        // Leading items count as taken, and the loop stops early when the array is shorter than
        // the leading part.
        for (; taken_ < leading_items && taken_ < value.items().size(); ++taken_) ++next_item_;
        return;
    }
    if (value.kind() != Kind::object) throw invalid_type(value, fmt::format("struct {}", name));
}

// In the array form the key is ignored and the next element is handed out, which is why the order
// of the requests matters.
const Value* RecordReader::field(std::string_view key, bool has_default) {
    if (value_.kind() == Kind::object) return object_field(key, has_default);
    std::size_t length = value_.items().size();
    if (taken_ < length) {
        ++taken_;
        return &*next_item_++;
    }
    if (!has_default) {
        // The reported length leaves out the caller's leading items: three elements with one
        // leading item read as length 2. Taking the minimum keeps the subtraction from going below
        // zero.
        note_error(invalid_length(length - std::min(length, leading_items_), struct_with_elements(name_, field_count_),
                                  value_.end()));
    }
    return nullptr;
}

// The first member with the key; repeats are found by `finish`.
const Value* RecordReader::object_field(std::string_view key, bool has_default) {
    // The key is remembered even when no member matches, so that repeats can be looked for later.
    // Ask for each key once: a second request would raise found_ again and could hide a repeated
    // member from finish.
    if (key_count_ < keys_.size()) {
        keys_[key_count_] = key;
    } else {
        more_keys_.push_back(key);
    }
    ++key_count_;
    for (const Member& member : value_.members()) {
        if (!same_key(member.key, key)) continue;
        ++found_;
        return &member.value;
    }
    if (!has_default) note_error(ParseError(fmt::format("missing field `{}`", key), value_.end()));
    return nullptr;
}

// Only needed when some member was not taken: it may repeat a key that was.
void RecordReader::note_repeated_keys() {
    std::vector<std::string_view> keys(keys_.begin(),
                                       keys_.begin() + static_cast<std::ptrdiff_t>(std::min(key_count_, keys_.size())));
    keys.insert(keys.end(), more_keys_.begin(), more_keys_.end());
    std::vector<bool> seen(keys.size(), false);
    // Walks the members in text order and marks each requested key when first met; a second
    // meeting is the error, placed at that key's closing quote. Keys that were never requested are
    // passed over.
    for (const Member& member : value_.members()) {
        auto match = std::find(keys.begin(), keys.end(), member.key);
        if (match == keys.end()) continue;
        auto index = static_cast<std::size_t>(match - keys.begin());
        if (seen[index]) {
            note_error(ParseError(fmt::format("duplicate field `{}`", member.key), member.key_end));
        }
        seen[index] = true;
    }
}

void RecordReader::note_error(const ParseError& error) {
    // Replaces the stored error only when the new one lies strictly earlier in the text, so of two
    // errors at the same position the first one noted stays.
    if (first_error_ && !(error.position() < first_error_->position())) return;
    first_error_.emplace(error);
}

// Call this after the last field has been asked for; until then, elements or members not yet
// requested would look left over or unmatched.
void RecordReader::finish() {
    if (value_.kind() == Kind::array && value_.items().size() > taken_) {
        // Cannot underflow: having more items than were taken means that all leading items were
        // passed in the constructor.
        note_error(invalid_length(value_.items().size() - leading_items_, "fewer elements in array", value_.end()));
    }
    // Equal counts mean that every member was matched by a request, so the search for repeats is
    // skipped. Unknown keys also make the counts differ, but they add no error.
    if (value_.kind() == Kind::object && value_.members().size() > found_) note_repeated_keys();
    if (first_error_) throw *first_error_;
}

}  // namespace vorneth::json
