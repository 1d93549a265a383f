#include "app/commands/path_grants.h"

namespace vorneth::commands {
namespace {

// "a/./b" and "a/b" name one file; symbolic links are not followed, the path itself is granted.
std::filesystem::path key(const std::filesystem::path& path) { return path.lexically_normal(); }

}  // namespace

void PathGrants::grant(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(key(path));
}

bool PathGrants::granted(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.count(key(path)) > 0;
}

}  // namespace vorneth::commands
