/*
 * Builds a soundfont directory for a test. `make_soundfont` creates the directory, has sox
 * synthesise one file per region through `write_tone_ogg`, then writes the text from
 * `manifest_json` beside them. The same region list feeds both steps, so the manifest names the
 * files that were asked for.
 */
#pragma once
// A tiny soundfont made at test time: sox sine tones as Ogg files plus a manifest.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/tests/support/temp_dir.h"

namespace vorneth::testing {

// The first fields shape the sound that sox makes; `pitch` and the key and velocity limits go only
// into the manifest.
struct ToneRegion {
    std::string file;
    std::vector<double> frequencies;  // one per channel
    double amplitude = 0.5;
    double seconds = 1.0;
    int pitch = 69, lokey = 0, hikey = 127, lovel = 0, hivel = 127;
};

inline void write_tone_ogg(const std::filesystem::path& path, const ToneRegion& region, int rate) {
    std::vector<std::string> argv = {"sox",
                                     "-n",
                                     "-r",
                                     std::to_string(rate),
                                     "-c",
                                     std::to_string(region.frequencies.size()),
                                     path.string(),
                                     "synth",
                                     std::to_string(region.seconds)};
    // sox takes one `sine` and frequency pair per channel, in order, so {440, 660} makes a
    // two-channel file with 440 Hz in the first.
    for (double f : region.frequencies) {
        argv.push_back("sine");
        argv.push_back(std::to_string(f));
    }
    argv.push_back("vol");
    argv.push_back(std::to_string(region.amplitude));
    ASSERT_EQ(run_program(argv), 0) << "sox failed for " << path;
}

inline std::string manifest_json(int rate, const std::vector<ToneRegion>& regions) {
    std::string samples;
    for (const auto& r : regions) {
        // The separator goes before each entry but the first, which leaves no trailing comma.
        if (!samples.empty()) samples += ",\n";
        samples +=
            fmt::format(R"(    {{"file": "{}", "pitch": {}, "lokey": {}, "hikey": {}, "lovel": {}, "hivel": {}}})",
                        r.file, r.pitch, r.lokey, r.hikey, r.lovel, r.hivel);
    }
    return fmt::format("{{\n  \"rate\": {},\n  \"samples\": [\n{}\n  ]\n}}\n", rate, samples);
}

inline void make_soundfont(const std::filesystem::path& dir, int rate, const std::vector<ToneRegion>& regions) {
    std::filesystem::create_directories(dir);
    for (const auto& r : regions) write_tone_ogg(dir / r.file, r, rate);
    write_file(dir / "manifest.json", manifest_json(rate, regions));
}

}  // namespace vorneth::testing
