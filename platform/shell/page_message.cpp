/*
 * Works in stages: parse, find the id, check the depth, pick the name, take the arguments. A stage
 * that fails returns what is known so far, so bad input ends in a result and not in an exception
 * for bad JSON.
 */
#include "platform/shell/page_message.h"

namespace vorneth::platform {

PageMessage read_page_message(const std::string& text) {
    PageMessage result;
    bool too_deep = false;
    // The parser itself keeps its own stack; the callback keeps anything past the limit out of the
    // tree, so neither the copy below nor the destructor recurses deeper than the limit.
    auto keep_shallow = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (depth > kMaxPageMessageDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                             event == nlohmann::json::parse_event_t::array_start)) {
            too_deep = true;
        }
        return depth <= kMaxPageMessageDepth;
    };
    // With exceptions off, a syntax error gives a discarded value. That is no object, so it leaves
    // by the next line, as an array or a number does.
    auto message = nlohmann::json::parse(text, keep_shallow, false);
    if (!message.is_object()) return result;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return result;
    result.id = id->get<std::uint64_t>();
    // Tested after the id is read, so that the refusal can be answered. Going on would hand over
    // arguments with their deep parts cut out.
    if (too_deep) {
        result.refusal = "message nested too deeply";
        return result;
    }
    auto field = [&](const char* key) -> const std::string* {
        auto it = message.find(key);
        return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* kind = field("kind");
    const std::string* name = nullptr;
    PageCall::Kind call_kind = PageCall::Kind::command;
    if (kind && *kind == "op") {
        call_kind = PageCall::Kind::operation;
        name = field("operation");
    } else if (kind && *kind == "invoke") {
        name = field("command");
    }
    if (!name) {
        result.refusal = "malformed call";
        return result;
    }
    auto args = message.find("args");
    // Missing arguments become an empty object; present ones pass with whatever type they have.
    // `name` points into `message`, so it is copied here.
    result.call = PageCall{call_kind, *name, args != message.end() ? std::move(*args) : nlohmann::json::object()};
    return result;
}

}  // namespace vorneth::platform
