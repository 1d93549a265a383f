#pragma once
// A whole file mapped read-only. Its pages come in on first touch and stay shared with the page
// cache, so a large read-only data set costs resident memory only where it is used.
#include <cstddef>
#include <filesystem>
#include <span>

namespace vorneth {

class MappedFile {
public:
    // Throws Error("map <path>") caused by the OS error.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vorneth
