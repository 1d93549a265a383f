#include "core/player/sample_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/error.h"
#include "base/mapped_file.h"
#include "base/sha256.h"

namespace vorneth {

namespace {

// Bumped whenever the layout or what goes into the frames (gain, floor, conversion) changes.
constexpr std::array<char, 8> kMagic = {'V', 'N', 'P', 'C', 'M', '1', '6', '\x01'};
constexpr std::size_t kStampSize = 64;  // SHA-256 in hex
constexpr std::size_t kHeaderSize = kMagic.size() + kStampSize + sizeof(std::uint64_t);

std::size_t layout_size(std::span<const std::uint64_t> frames) {
    std::size_t size = kHeaderSize + frames.size() * sizeof(std::uint64_t);
    for (std::uint64_t n : frames) size += 2 * n * sizeof(std::int16_t);
    return size;
}

class FileWriter {
public:
    FileWriter(std::filesystem::path path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw_os_error(what_, errno);
    }
    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());  // a partial temporary file is never left behind
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = ::write(fd_, bytes, size);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) throw_os_error(what_, errno);
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    // The bytes reach the disk before the rename, so a crash never leaves a torn cache in place.
    void commit_as(const std::filesystem::path& target) {
        if (::fsync(fd_) != 0) throw_os_error(what_, errno);
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) throw_os_error(what_, errno);
        if (::rename(path_.c_str(), target.c_str()) != 0) throw_os_error(what_, errno);
        committed_ = true;
    }

private:
    std::filesystem::path path_;
    std::string what_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

std::optional<std::string> sample_set_stamp(const std::filesystem::path& dir, std::string_view manifest_bytes,
                                            const Manifest& manifest) {
    std::string text = fmt::format("format {} floor {}\n", static_cast<int>(kMagic.back()), kTailFloor);
    text.append(manifest_bytes);
    std::set<std::string> seen;
    for (const Region& region : manifest.samples) {
        if (!seen.insert(region.file).second) continue;
        struct stat info {};
        if (::stat((dir / region.file).c_str(), &info) != 0) return std::nullopt;
        text += fmt::format("\n{} {} {}.{:09}", region.file, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    }
    return sha256_hex(text);
}

std::optional<Soundfont> read_sample_cache(const std::filesystem::path& file, std::string_view stamp,
                                           const Manifest& manifest) {
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) return std::nullopt;
    auto mapped = std::make_shared<const MappedFile>(file);
    const std::span<const std::byte> bytes = mapped->bytes();
    const std::size_t count = manifest.samples.size();
    if (bytes.size() < kHeaderSize + count * sizeof(std::uint64_t)) return std::nullopt;
    if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()) + kMagic.size(), kStampSize) != stamp) {
        return std::nullopt;
    }
    std::uint64_t stored_count = 0;
    std::memcpy(&stored_count, bytes.data() + kMagic.size() + kStampSize, sizeof stored_count);
    if (stored_count != count) return std::nullopt;
    std::vector<std::uint64_t> frames(count);
    std::memcpy(frames.data(), bytes.data() + kHeaderSize, count * sizeof(std::uint64_t));
    if (layout_size(frames) != bytes.size()) return std::nullopt;

    Soundfont soundfont;
    soundfont.rate = manifest.rate;
    soundfont.regions.reserve(count);
    // The header is 80 bytes plus 8 per region, so every list starts 2-byte aligned.
    const auto* at = reinterpret_cast<const std::int16_t*>(bytes.data() + kHeaderSize + count * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::size_t>(frames[i]);
        auto sample = std::make_shared<const SampleData>(SampleData{{at, n}, {at + n, n}, mapped});
        at += 2 * n;
        const Region& r = manifest.samples[i];
        soundfont.regions.push_back(RegionSample{std::move(sample), r.pitch, r.lokey, r.hikey, r.lovel, r.hivel});
    }
    return soundfont;
}

void write_sample_cache(const std::filesystem::path& file, std::string_view stamp, const Soundfont& soundfont) {
    if (stamp.size() != kStampSize) throw Error(fmt::format("sample cache stamp of {} bytes", stamp.size()));
    const std::string what = "write " + file.string();
    std::vector<std::uint64_t> frames;
    frames.reserve(soundfont.regions.size());
    for (const RegionSample& region : soundfont.regions) frames.push_back(region.sample->left.size());
    const std::uint64_t count = frames.size();

    FileWriter out(file.string() + fmt::format(".{}.tmp", ::getpid()), what);
    out.write(kMagic.data(), kMagic.size());
    out.write(stamp.data(), stamp.size());
    out.write(&count, sizeof count);
    out.write(frames.data(), frames.size() * sizeof(std::uint64_t));
    for (const RegionSample& region : soundfont.regions) {
        out.write(region.sample->left.data(), region.sample->left.size_bytes());
        out.write(region.sample->right.data(), region.sample->right.size_bytes());
    }
    out.commit_as(file);
}

}  // namespace vorneth
