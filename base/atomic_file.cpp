/*
 * Replaces a file by writing a temporary one beside it, syncing and closing that, and renaming it
 * over the target. TempFile owns the descriptor and the name, so an exception at any step before
 * commit cleans up both. The order matters: the data must be on disk before the rename exposes it,
 * and the folder is synced last because it holds the new entry.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/error.h"

namespace vorneth {

namespace {

// Closes and removes the temporary file unless it was renamed into place.
class TempFile {
public:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        close_fd();
        if (!committed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Setting fd_ to -1 makes a second call, such as the destructor's, do nothing. It is cleared
    // even on failure, since Linux frees the descriptor anyway.
    int close_fd() {
        if (fd_ < 0) return 0;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void commit() { committed_ = true; }

private:
    int fd_;
    std::filesystem::path path_;
    bool committed_ = false;
};

TempFile create_temp_beside(const std::filesystem::path& path, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
        // The process id separates processes and the counter separates calls: target a.txt gives
        // ".a.txt.tmp-41-0", then "-1". A leftover name fails with EEXIST under O_EXCL, and the
        // loop tries the next number.
        auto name = fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter++);
        auto temp = path.parent_path() / name;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Built directly in the caller's variable; a copy would close and unlink the same file
        // twice.
        if (fd >= 0) return TempFile(fd, temp);
        if (errno != EEXIST) throw_os_error(fmt::format("write {}", path.string()), errno);
    }
}

// 0 when every byte was written, else the error number.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may be short: after 4 of 10 bytes the loop goes on with the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// The rename is only durable once the folder's entry reaches the disk; failing that is not
// worth failing the write for.
void sync_folder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, which means the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
    TempFile temp = create_temp_beside(path, access == FileAccess::private_ ? 0600 : 0666);
    // Always throws, so each later step runs only if the one before it succeeded.
    auto fail = [&](int errnum) { throw_os_error(fmt::format("write {}", path.string()), errnum); };
    if (int errnum = write_all(temp.fd(), bytes); errnum != 0) fail(errnum);
    if (::fsync(temp.fd()) != 0) fail(errno);
    // Checked because some file systems report a failed write only on close.
    if (temp.close_fd() != 0) fail(errno);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) fail(errno);
    // The temporary name is gone after the rename, so the destructor must no longer unlink it.
    temp.commit();
    sync_folder(path.parent_path());
}

}  // namespace vorneth
