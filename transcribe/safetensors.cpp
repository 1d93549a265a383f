/*
 * Turns the bytes of a safetensors file into a map from tensor name to dtype, shape and a view of
 * its data, copying none of that data. `parse` splits the input into length, header text and data
 * section, then passes the header's members to `parse_entry`, which checks one tensor and cuts its
 * view. A malformed header or entry ends the whole parse with an Error, so no partly filled result
 * reaches the caller.
 */
#include "transcribe/safetensors.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/error.h"

namespace vorneth {

namespace {

// Real headers are a few kilobytes; a larger length is a corrupt file, not a model.
constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

std::uint64_t read_u64_le(std::span<const std::byte> bytes) {
    std::uint64_t value = 0;
    // Goes from the last byte, the most significant, down to the first, so the result doesn't
    // depend on the host's byte order: 02 01 00 ... gives 258.
    for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
}

std::uint64_t unsigned_field(const nlohmann::json& value, const std::string& what) {
    // The JSON library marks only integers without a minus sign as unsigned, so -1 and 2.0 stop
    // here instead of being converted by `get`.
    if (!value.is_number_unsigned()) throw Error(fmt::format("{} is not an unsigned integer", what));
    return value.get<std::uint64_t>();
}

SafetensorsEntry parse_entry(const std::string& name, const nlohmann::json& info, std::span<const std::byte> data) {
    if (!info.is_object()) throw Error(fmt::format("tensor {}: entry is not an object", name));
    const auto dtype = info.find("dtype");
    const auto shape = info.find("shape");
    const auto offsets = info.find("data_offsets");
    if (dtype == info.end() || !dtype->is_string()) throw Error(fmt::format("tensor {}: missing dtype", name));
    if (shape == info.end() || !shape->is_array()) throw Error(fmt::format("tensor {}: missing shape", name));
    if (offsets == info.end() || !offsets->is_array() || offsets->size() != 2) {
        throw Error(fmt::format("tensor {}: data_offsets must hold two offsets", name));
    }
    SafetensorsEntry entry;
    entry.dtype = dtype->get<std::string>();
    for (const auto& dim : *shape)
        entry.shape.push_back(unsigned_field(dim, fmt::format("tensor {}: a dimension", name)));
    const std::uint64_t begin = unsigned_field((*offsets)[0], fmt::format("tensor {}: the start offset", name));
    const std::uint64_t end = unsigned_field((*offsets)[1], fmt::format("tensor {}: the end offset", name));
    // Testing the order first keeps `end - begin` below from wrapping; equal offsets pass and give
    // an empty view.
    if (begin > end || end > data.size()) {
        throw Error(fmt::format("tensor {}: data offsets [{}, {}] lie outside the {} data bytes", name, begin, end,
                                data.size()));
    }
    entry.data = data.subspan(begin, end - begin);
    return entry;
}

}  // namespace

Safetensors Safetensors::parse(std::span<const std::byte> bytes) {
    if (bytes.size() < 8) throw Error(fmt::format("file of {} bytes is too short for a header length", bytes.size()));
    const std::uint64_t header_len = read_u64_le(bytes.first(8));
    // The subtraction can't wrap after the size check above, whereas `8 + header_len` could for a
    // huge length.
    if (header_len > kMaxHeaderBytes || header_len > bytes.size() - 8) {
        throw Error(fmt::format("header length {} exceeds the file's {} bytes", header_len, bytes.size()));
    }
    const auto header_bytes = bytes.subspan(8, header_len);
    const std::string_view header_text(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size());
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(header_text);
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("header is not valid JSON: {}", e.what()));
    }
    if (!header.is_object()) throw Error("header is not a JSON object");

    // Tensor offsets count from here: after a 100-byte header, offsets [0, 16] are file bytes 108
    // to 123.
    const auto data = bytes.subspan(8 + header_len);
    Safetensors file;
    for (const auto& [name, info] : header.items()) {
        // The format reserves this name for free-form text, which `parse_entry` would reject for
        // its missing dtype.
        if (name == "__metadata__") continue;
        file.entries_.emplace(name, parse_entry(name, info, data));
    }
    return file;
}

const SafetensorsEntry* Safetensors::find(std::string_view name) const {
    const auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace vorneth
