/*
 * Stores a piano's 16-bit frames in one file and maps them back without decoding. The layout is a
 * fixed header (magic, stamp, region count), a table of offsets and lengths, then the frames.
 * While writing, put reserves a range under the mutex and fills it outside; commit adds header and
 * table last, syncs and renames. While reading, read_sample_cache checks size, magic, stamp, count
 * and table in that order before any frame is reached, and its samples point into the mapping.
 * Numbers are stored as they lie in memory, in the machine's own byte order.
 */
#include "core/player/sample_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/mapped_file.h"
#include "base/sha256.h"

namespace vorneth {

namespace {

// Bumped whenever the layout or what goes into the frames (gain, floor, conversion) changes.
constexpr std::array<char, 8> kMagic = {'V', 'N', 'P', 'C', 'M', '1', '6', '\x02'};
constexpr std::size_t kStampSize = 64;  // SHA-256 in hex
// 8 + 64 + 8 = 80 bytes, so the table starts at byte 80.
constexpr std::size_t kHeaderSize = kMagic.size() + kStampSize + sizeof(std::uint64_t);

// Where a region's frames lie: `frames` left ones, then as many right ones, from `offset`.
struct TableEntry {
    // In bytes from the start of the file.
    std::uint64_t offset = 0;
    // Per channel, so a region takes 4 * frames bytes.
    std::uint64_t frames = 0;
};
// The table is written and read as raw memory; padding would change the file's layout.
static_assert(sizeof(TableEntry) == 2 * sizeof(std::uint64_t));

// Three regions: 80 + 3 * 16 = 128, the first byte a frame may take.
std::size_t data_start(std::size_t regions) { return kHeaderSize + regions * sizeof(TableEntry); }

// Every region's frames lie inside the file, after the table, 2-byte aligned.
bool table_fits(std::span<const TableEntry> table, std::size_t file_size) {
    const std::size_t start = data_start(table.size());
    return std::all_of(table.begin(), table.end(), [&](const TableEntry& e) {
        // The offset is compared with file_size first, so the subtraction cannot wrap, and
        // dividing the rest avoids an overflow that multiplying a huge frame count could cause.
        // With 200 bytes and offset 128, 72 / 4 allows at most 18 frames.
        return e.offset >= start && e.offset % 2 == 0 && e.offset <= file_size &&
               e.frames <= (file_size - e.offset) / (2 * sizeof(std::int16_t));
    });
}

// pwrite takes its own offset and leaves the descriptor's position alone, so several threads can
// write through one fd. The loop carries on after a short write and repeats an interrupted one.
void write_at(int fd, const std::string& what, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw_os_error(what, errno);
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

}  // namespace

struct SampleCacheWriter::State {
    struct Slot {
        TableEntry entry;
        std::uint64_t room = 0;  // frames the slot holds at most; offset 0: not placed yet
        bool put = false;
    };

    std::filesystem::path target;
    std::filesystem::path temporary;
    std::string what;
    std::string header;  // magic, stamp and region count
    // -1 before the open and once commit has closed it.
    int fd = -1;
    bool committed = false;
    std::mutex mutex;  // guards `end` and `slots`; the writes themselves run outside it
    // First byte no slot has claimed; it only grows.
    std::uint64_t end = 0;
    std::vector<Slot> slots;

    // Also runs when the constructor throws after making the state, or when commit fails before
    // its rename has succeeded.
    ~State() {
        if (fd >= 0) ::close(fd);
        if (!committed) ::unlink(temporary.c_str());  // a partial cache is never left behind
    }
};

SampleCacheWriter::SampleCacheWriter(const std::filesystem::path& file, std::string_view stamp, std::size_t regions)
    : state_(std::make_unique<State>()) {
    // The header gives the stamp a fixed place, so another length would shift the count and the
    // table.
    if (stamp.size() != kStampSize) throw Error(fmt::format("sample cache stamp of {} bytes", stamp.size()));
    State& s = *state_;
    s.target = file;
    // The name stays in the target's folder, so the rename does not cross file systems; the
    // process id keeps two processes off each other's file.
    s.temporary = file.string() + fmt::format(".{}.tmp", ::getpid());
    s.what = "write " + file.string();
    // Widened to the 8 bytes the header reserves, whatever the size of size_t.
    const std::uint64_t count = regions;
    s.header.append(kMagic.data(), kMagic.size());
    s.header.append(stamp);
    s.header.append(reinterpret_cast<const char*>(&count), sizeof count);
    // Frames start after the room kept for header and table, which commit fills in.
    s.end = data_start(regions);
    s.slots.resize(regions);
    s.fd = ::open(s.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (s.fd < 0) throw_os_error(s.what, errno);
}

// Defined here because unique_ptr needs the complete State to delete it.
SampleCacheWriter::~SampleCacheWriter() = default;

void SampleCacheWriter::put(std::size_t index, std::span<const std::int16_t> left,
                            std::span<const std::int16_t> right) {
    State& s = *state_;
    if (index >= s.slots.size() || left.size() != right.size()) {
        throw Error(fmt::format("sample cache region {} of {} with {} and {} frames", index, s.slots.size(),
                                left.size(), right.size()));
    }
    const std::uint64_t frames = left.size();
    std::uint64_t offset = 0;
    {
        const std::lock_guard lock(s.mutex);
        State::Slot& slot = s.slots[index];
        // A region first put with 100 frames claims 400 bytes. Putting it again with 80 reuses
        // them and keeps the room at 100; putting 120 claims a new range at the end and leaves the
        // old bytes unused.
        if (slot.entry.offset == 0 || slot.room < frames) {
            slot.entry.offset = s.end;
            slot.room = frames;
            s.end += 2 * frames * sizeof(std::int16_t);
        }
        offset = slot.entry.offset;
    }
    // Regions with frames have separate ranges, so these writes need no lock. The same index must
    // not be put from two threads at once, as both could write the same range.
    write_at(s.fd, s.what, left.data(), left.size_bytes(), offset);
    write_at(s.fd, s.what, right.data(), right.size_bytes(), offset + left.size_bytes());
    // Marked only after both channels are written: if a region's first put fails, commit refuses
    // the cache.
    const std::lock_guard lock(s.mutex);
    s.slots[index].entry.frames = frames;
    s.slots[index].put = true;
}

// Reads the slots without the mutex, so every put must have returned. It can succeed only once,
// since it closes the file.
void SampleCacheWriter::commit() {
    State& s = *state_;
    std::string head = s.header;
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
        if (!s.slots[i].put) throw Error(fmt::format("sample cache region {} never written", i));
        head.append(reinterpret_cast<const char*>(&s.slots[i].entry), sizeof(TableEntry));
    }
    write_at(s.fd, s.what, head.data(), head.size(), 0);
    // The bytes reach the disk before the rename, so a crash never leaves a torn cache in place.
    if (::fsync(s.fd) != 0) throw_os_error(s.what, errno);
    const int closed = ::close(s.fd);
    // Cleared before the result is checked, so the destructor does not close the descriptor a
    // second time when close reports an error.
    s.fd = -1;
    if (closed != 0) throw_os_error(s.what, errno);
    if (::rename(s.temporary.c_str(), s.target.c_str()) != 0) throw_os_error(s.what, errno);
    s.committed = true;
}

std::optional<std::string> sample_set_stamp(const std::filesystem::path& dir, std::string_view manifest_bytes,
                                            const Manifest& manifest) {
    // The last magic byte serves as the format number, so changing it or kTailFloor changes the
    // stamp as well.
    std::string text = fmt::format("format {} floor {}\n", static_cast<int>(kMagic.back()), kTailFloor);
    text.append(manifest_bytes);
    std::set<std::string> seen;
    for (const Region& region : manifest.samples) {
        // Regions may share a sample file; it is examined once, where it first appears.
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
    // With an error code the check does not throw; a path that cannot be examined counts as no
    // cache.
    if (!std::filesystem::exists(file, ignored)) return std::nullopt;
    auto mapped = std::make_shared<const MappedFile>(file);
    const std::span<const std::byte> bytes = mapped->bytes();
    const std::size_t count = manifest.samples.size();
    // Must come first: it guarantees that the header and table reads below stay inside the
    // mapping.
    if (bytes.size() < data_start(count)) return std::nullopt;
    if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()) + kMagic.size(), kStampSize) != stamp) {
        return std::nullopt;
    }
    std::uint64_t stored_count = 0;
    std::memcpy(&stored_count, bytes.data() + kMagic.size() + kStampSize, sizeof stored_count);
    if (stored_count != count) return std::nullopt;
    std::vector<TableEntry> table(count);
    std::memcpy(table.data(), bytes.data() + kHeaderSize, count * sizeof(TableEntry));
    if (!table_fits(table, bytes.size())) return std::nullopt;

    Soundfont soundfont;
    soundfont.rate = manifest.rate;
    soundfont.regions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The even offset checked by table_fits keeps this pointer aligned for 16-bit reads. The
        // right channel follows the left directly, at + n. The mapping is handed to each
        // SampleData because the spans point into it.
        const auto* at = reinterpret_cast<const std::int16_t*>(bytes.data() + table[i].offset);
        const auto n = static_cast<std::size_t>(table[i].frames);
        auto sample = std::make_shared<const SampleData>(SampleData{{at, n}, {at + n, n}, mapped});
        // Table entry i belongs to manifest region i; pitch, key and velocity ranges come from the
        // manifest, not from the cache.
        const Region& r = manifest.samples[i];
        soundfont.regions.push_back(RegionSample{std::move(sample), r.pitch, r.lokey, r.hikey, r.lovel, r.hivel});
    }
    return soundfont;
}

}  // namespace vorneth
