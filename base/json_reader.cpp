#include "base/json_reader.h"

#include <charconv>

#include "base/unicode.h"

namespace vorneth::json {

namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

std::string position_suffix(Position at) {
    if (at.line == 0) return "";
    return fmt::format(" at line {} column {}", at.line, at.column);
}

std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Value document() {
        skip_white_space();
        Value value = parse_value(0);
        skip_white_space();
        if (!at_end()) throw error_here("trailing characters");
        return value;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // The position of the character at `offset` (or of the last character, at the end).
    Position position_of(std::size_t offset) const {
        if (offset >= text_.size()) return Position{line_, offset - line_start_};
        return Position{line_, offset - line_start_ + 1};
    }
    Position here() const { return position_of(pos_); }
    Position last() const { return Position{line_, pos_ - line_start_}; }

    ParseError error_here(std::string_view message) const { return ParseError(std::string(message), here()); }

    void skip_white_space() {
        while (!at_end()) {
            char c = peek();
            if (c == '\n') {
                ++pos_;
                ++line_;
                line_start_ = pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                return;
            }
        }
    }

    Value parse_value(int depth) {
        if (at_end()) throw error_here("EOF while parsing a value");
        switch (peek()) {
            case 'n': return parse_literal("null", std::monostate{});
            case 't': return parse_literal("true", true);
            case 'f': return parse_literal("false", false);
            case '"': {
                Position begin = here();
                std::string text = parse_string();
                return Value(std::move(text), begin, last());
            }
            case '[': return parse_array(depth + 1);
            case '{': return parse_object(depth + 1);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
                throw error_here("expected value");
        }
    }

    Value parse_literal(std::string_view word, Value::Data data) {
        Position begin = here();
        for (char expected : word) {
            if (at_end()) throw error_here("EOF while parsing a value");
            if (peek() != expected) throw error_here("expected ident");
            ++pos_;
        }
        return Value(std::move(data), begin, last());
    }

    bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    void skip_digits() {
        while (digit_here()) ++pos_;
    }

    Value parse_number() {
        std::size_t start = pos_;
        Position begin = here();
        bool negative = peek() == '-';
        if (negative) ++pos_;
        if (!digit_here()) throw error_here(at_end() ? "EOF while parsing a value" : "invalid number");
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
            if (!digit_here()) throw error_here(at_end() ? "EOF while parsing a value" : "invalid number");
            skip_digits();
            fraction_or_exponent = true;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digit_here()) throw error_here(at_end() ? "EOF while parsing a value" : "invalid number");
            skip_digits();
            fraction_or_exponent = true;
        }
        std::string_view digits = text_.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
        if (!fraction_or_exponent) {
            if (auto integer = exact_integer(digits, negative)) return Value(std::move(*integer), begin, last());
        }
        return Value(parse_double(text_.substr(start, pos_ - start), begin), begin, last());
    }

    // The integer when it fits i64 (negative) or u64; "-0" and anything larger are floats.
    static std::optional<Value::Data> exact_integer(std::string_view digits, bool negative) {
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        if (!negative) return Value::Data(magnitude);
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude == 0 || magnitude > kMinMagnitude) return std::nullopt;
        return Value::Data(static_cast<std::int64_t>(0 - magnitude));
    }

    static double parse_double(std::string_view text, Position begin) {
        double value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc()) return value;
        // Out of range: tiny magnitudes read as zero, huge ones are refused.
        bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
        if (!tiny) throw ParseError("number out of range", begin);
        return text.front() == '-' ? -0.0 : 0.0;
    }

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

    void parse_unicode_escape(std::string& out) {
        std::uint32_t code = parse_hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) throw error_here("lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") throw error_here("lone leading surrogate in hex escape");
            pos_ += 2;
            std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw error_here("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
    }

    void parse_escape(std::string& out) {
        if (at_end()) throw error_here("EOF while parsing a string");
        char c = peek();
        ++pos_;
        switch (c) {
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case '/': out += '/'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'u': parse_unicode_escape(out); return;
            default: --pos_; throw error_here("invalid escape");
        }
    }

    void copy_utf8(std::string& out) {
        std::size_t length = utf8_char_length(text_.substr(pos_));
        if (length == 0) throw error_here("invalid unicode code point");
        out.append(text_.substr(pos_, length));
        pos_ += length;
    }

    // At the opening quote; leaves the position after the closing one.
    std::string parse_string() {
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) throw error_here("EOF while parsing a string");
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                parse_escape(out);
            } else if (c < 0x20) {
                throw error_here("control character (\\u0000-\\u001F) found while parsing a string");
            } else if (c < 0x80) {
                std::size_t run = pos_;
                while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
                       static_cast<unsigned char>(text_[run]) >= 0x20 && static_cast<unsigned char>(text_[run]) < 0x80) {
                    ++run;
                }
                out.append(text_.substr(pos_, run - pos_));
                pos_ = run;
            } else {
                copy_utf8(out);
            }
        }
    }

    // After an item: skips to the next one ("," then white space) and tells whether there is one.
    bool next_item(char close, std::string_view eof_message, std::string_view expected_message) {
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

    Value parse_array(int depth) {
        if (depth > kMaxDepth) throw error_here("recursion limit exceeded");
        Position begin = here();
        ++pos_;
        std::vector<Value> items;
        skip_white_space();
        if (at_end()) throw error_here("EOF while parsing a list");
        bool more = peek() != ']';
        while (more) {
            items.push_back(parse_value(depth));
            more = next_item(']', "EOF while parsing a list", "expected `,` or `]`");
        }
        Position end = here();
        ++pos_;
        return Value(std::move(items), begin, end);
    }

    Value parse_object(int depth) {
        if (depth > kMaxDepth) throw error_here("recursion limit exceeded");
        Position begin = here();
        ++pos_;
        std::vector<Member> members;
        skip_white_space();
        if (at_end()) throw error_here("EOF while parsing an object");
        bool more = peek() != '}';
        while (more) {
            if (peek() != '"') throw error_here("key must be a string");
            std::string key = parse_string();
            Position key_end = last();
            skip_white_space();
            if (at_end()) throw error_here("EOF while parsing an object");
            if (peek() != ':') throw error_here("expected `:`");
            ++pos_;
            skip_white_space();
            Value value = parse_value(depth);
            members.push_back(Member{std::move(key), key_end, std::move(value)});
            more = next_item('}', "EOF while parsing an object", "expected `,` or `}`");
        }
        Position end = here();
        ++pos_;
        return Value(std::move(members), begin, end);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

std::string struct_with_elements(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace

ParseError::ParseError(std::string message, Position at)
    : Error(message + position_suffix(at)), message_(std::move(message)), at_(at) {}

Kind Value::kind() const {
    static constexpr Kind kKinds[] = {Kind::null,     Kind::boolean, Kind::integer, Kind::integer,
                                      Kind::floating, Kind::string,  Kind::array,   Kind::object};
    return kKinds[data_.index()];
}

bool Value::boolean() const {
    if (const auto* b = std::get_if<bool>(&data_)) return *b;
    throw invalid_type(*this, "a boolean");
}

double Value::floating() const {
    if (const auto* d = std::get_if<double>(&data_)) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (const auto* s = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*s);
    throw invalid_type(*this, "f64");
}

const std::string& Value::string() const {
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    throw invalid_type(*this, "a string");
}

const std::vector<Value>& Value::items() const {
    if (const auto* items = std::get_if<std::vector<Value>>(&data_)) return *items;
    throw invalid_type(*this, "a sequence");
}

const std::vector<Member>& Value::members() const {
    if (const auto* members = std::get_if<std::vector<Member>>(&data_)) return *members;
    throw invalid_type(*this, "a map");
}

std::string Value::unexpected() const {
    switch (data_.index()) {
        case 0: return "null";
        case 1: return fmt::format("boolean `{}`", std::get<bool>(data_));
        case 2: return fmt::format("integer `{}`", std::get<std::uint64_t>(data_));
        case 3: return fmt::format("integer `{}`", std::get<std::int64_t>(data_));
        case 4: return fmt::format("floating point `{}`", float_text(std::get<double>(data_)));
        case 5: return "string " + quoted(std::get<std::string>(data_));
        case 6: return "sequence";
        default: return "map";
    }
}

Value parse(std::string_view text) { return Parser(text).document(); }

ParseError invalid_type(const Value& value, std::string_view expected) {
    return ParseError(fmt::format("invalid type: {}, expected {}", value.unexpected(), expected), value.end());
}

ParseError invalid_value(const Value& value, std::string_view expected) {
    return ParseError(fmt::format("invalid value: {}, expected {}", value.unexpected(), expected), value.end());
}

ParseError invalid_length(std::size_t length, std::string_view expected, Position at) {
    return ParseError(fmt::format("invalid length {}, expected {}", length, expected), at);
}

RecordReader::RecordReader(const Value& value, std::string_view name, std::size_t field_count)
    : value_(value), name_(name), field_count_(field_count) {
    if (value.kind() != Kind::object && value.kind() != Kind::array) {
        throw invalid_type(value, fmt::format("struct {}", name));
    }
}

const Value* RecordReader::field(std::string_view key, bool has_default) {
    if (value_.kind() == Kind::array) {
        const auto& items = value_.items();
        std::size_t index = next_index_++;
        if (index < items.size()) return &items[index];
        if (!has_default) note_error(invalid_length(items.size(), struct_with_elements(name_, field_count_), value_.end()));
        return nullptr;
    }
    const Value* found = nullptr;
    for (const Member& member : value_.members()) {
        if (member.key != key) continue;
        if (found != nullptr) {
            note_error(ParseError(fmt::format("duplicate field `{}`", key), member.key_end));
            break;
        }
        found = &member.value;
    }
    if (found == nullptr && !has_default) {
        note_error(ParseError(fmt::format("missing field `{}`", key), value_.end()));
    }
    return found;
}

void RecordReader::note_error(const ParseError& error) {
    if (first_error_ && !(error.position() < first_error_->position())) return;
    first_error_.emplace(error);
}

void RecordReader::finish() {
    if (value_.kind() == Kind::array && value_.items().size() > next_index_) {
        note_error(invalid_length(value_.items().size(), "fewer elements in array", value_.end()));
    }
    if (first_error_) throw *first_error_;
}

}  // namespace vorneth::json
