#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata) and their order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorneth {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // identifiers after "-"
    std::vector<std::string> build;        // identifiers after "+"

    // The canonical text: "1.2.3-rc.1+abc".
    std::string text() const;
};

// Nullopt unless `text` is a semantic version (no leading "v", no leading zeros in numbers).
std::optional<SemVer> parse_semver(std::string_view text);

// Semantic Versioning 2.0.0 precedence, then build metadata as the tie-break: none ranks below
// some, identifiers compared as pre-release ones are.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vorneth
