#pragma once
// Whole-file rewrites that never leave a half-written file behind: the bytes go to a temporary
// file in the same folder, reach the disk, and then replace the target in one rename.
#include <filesystem>
#include <string_view>

namespace vorneth {

enum class FileAccess {
    shared,   // 0666 less the umask, like any new file: documents the user exports
    private_  // 0600 whatever the umask: everything the program keeps for itself
};

// Replaces `path` with `bytes`. Throws Error("write <path>") caused by the OS error; the old
// file is untouched and no temporary file is left when it fails.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           FileAccess access = FileAccess::private_);

}  // namespace vorneth
