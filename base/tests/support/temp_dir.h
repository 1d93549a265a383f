#pragma once
// Test helpers shared by every folder's tests.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorneth::testing {

// A fresh folder under the system temporary folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The source tree, the build tree and the build's resource folder (the environment variables
// VORNETH_SOURCE_DIR, VORNETH_BUILD_DIR and VORNETH_RESOURCES_DIR override them).
std::filesystem::path source_dir();
std::filesystem::path build_dir();
std::filesystem::path resources_dir();

// Runs a program with arguments (no shell); returns its exit code, stdout into `out` when given.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

void write_file(const std::filesystem::path& path, const std::string& text);

// The error text (with causes) of what `f` throws, or "(no failure)".
std::string failure_of(const std::function<void()>& f);
std::string read_file(const std::filesystem::path& path);

}  // namespace vorneth::testing
