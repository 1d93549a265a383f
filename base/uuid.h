#pragma once
// Random (version 4) UUIDs from the system's UUID library.
#include <array>
#include <cstdint>
#include <string>

namespace vorneth {

class Uuid {
public:
    // A new random UUID (version 4, RFC 4122 variant) from the kernel's random source.
    static Uuid random_v4();

    // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
    std::string hyphenated() const;
    // The same 32 lower-case hexadecimal digits without hyphens.
    std::string simple() const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vorneth
