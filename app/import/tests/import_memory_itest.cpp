// An import's audio half holds seconds of the recording, never all of it: a long silent FLAC of a
// few kilobytes once took gigabytes. Each transcription runs in a child process of its own, so
// its peak resident memory is measured alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/import/transcribe_audio.h"
#include "base/tests/support/temp_dir.h"
#include "core/tests/support/audio.h"
#include "transcribe/weights.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;

// The peak resident memory, in kB, of a child that loads the models and transcribes `audio`;
// -1 when the child failed.
long transcription_peak_kb(const fs::path& audio) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        long peak = -1;
        try {
            const auto transcriber = load_transcriber(testing::resources_dir() / "models");
            CandidateMap candidates;
            transcribe_audio_file(*transcriber, audio, nullptr, candidates);
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            peak = usage.ru_maxrss;
        } catch (...) {
        }
        const ssize_t written = write(pipe_ends[1], &peak, sizeof peak);
        _exit(written == sizeof peak ? 0 : 1);
    }
    close(pipe_ends[1]);
    long peak = -1;
    if (read(pipe_ends[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return peak;
}

TEST(ImportMemory, AnImportsPeakDoesNotGrowWithTheRecordingsLength) {
    testing::TempDir dir;
    // Stereo silence at 8 kHz: at the model's rate, eight minutes are 169 MB of samples.
    for (const auto& [name, seconds] : {std::pair{"short.flac", "60"}, std::pair{"long.flac", "480"}}) {
        testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=stereo", "-t", seconds, "-c:a", "flac"}, dir / name);
    }
    const long short_peak = transcription_peak_kb(dir / "short.flac");
    const long long_peak = transcription_peak_kb(dir / "long.flac");
    ASSERT_GT(short_peak, 0);
    ASSERT_GT(long_peak, 0);
    EXPECT_LT(long_peak - short_peak, 40 * 1024)
        << "1 min: " << short_peak / 1024 << " MB, 8 min: " << long_peak / 1024 << " MB";
}

}  // namespace
}  // namespace vorneth
