#pragma once
// Paths the user handed over in this run (chosen in a dialog or dropped on the window): the
// only files the page may have the program read or write, since the page cannot be trusted to
// name paths itself.
#include <filesystem>
#include <mutex>
#include <set>

namespace vorneth::commands {

class PathGrants {
public:
    void grant(const std::filesystem::path& path);
    bool granted(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;
};

}  // namespace vorneth::commands
