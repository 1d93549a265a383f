#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace vorneth {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const std::string what = "map " + path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(what, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw_os_error(what, error);
    }
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ > 0) {
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data_ == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw_os_error(what, error);
        }
        // Reads the file into the page cache in the background, so a first touch from a
        // real-time thread finds its page there; advice only, its failure changes nothing.
        ::madvise(data_, size_, MADV_WILLNEED);
    }
    ::close(fd);  // the mapping keeps the file
}

MappedFile::~MappedFile() {
    if (size_ > 0) ::munmap(data_, size_);
}

}  // namespace vorneth
