#pragma once
// Which lines pass: the most specific directive whose target is a prefix of the line's target
// decides (longer targets first, then the global level); no matching directive means no line.
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vorneth::log {

class Filter {
public:
    Filter() = default;  // enables nothing
    explicit Filter(std::vector<Directive> directives);

    bool enabled(Level level, std::string_view target) const;

private:
    std::vector<Directive> directives_;  // longest target first
    int most_verbose_ = 0;               // quick refusal of levels no directive reaches
};

}  // namespace vorneth::log
