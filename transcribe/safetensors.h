#pragma once
// A bounds-checked reader of the safetensors format: an unsigned 64-bit little-endian header
// length, a JSON header mapping tensor names to dtype, shape and data offsets, then the data.
// Parsing checks every offset against the file, so a tensor's bytes can be taken without further
// checks. Failures throw vorneth::Error with a description of the fault.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorneth {

struct SafetensorsEntry {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::span<const std::byte> data;  // inside the parsed file's bytes
};

class Safetensors {
public:
    // `bytes` must outlive the parsed file.
    static Safetensors parse(std::span<const std::byte> bytes);

    // nullptr when the header has no tensor of that name.
    const SafetensorsEntry* find(std::string_view name) const;

private:
    std::map<std::string, SafetensorsEntry, std::less<>> entries_;
};

}  // namespace vorneth
