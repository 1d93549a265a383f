/*
 * Loads the salamander set from the resources folder on the soundfont thread, then checks the
 * published result for its rate, region count, level and key coverage. It needs the set's manifest
 * on disk and stops with a message when that is absent.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tests/support/temp_dir.h"
#include "core/player/soundfont.h"

namespace vorneth {
namespace {

std::filesystem::path salamander_dir() { return testing::resources_dir() / "soundfonts" / "salamander"; }

TEST(SalamanderSoundfont, LoadsAndCoversThePianoAtEveryVelocity) {
    const auto dir = salamander_dir();
    ASSERT_TRUE(std::filesystem::exists(dir / "manifest.json")) << dir << " missing: run scripts/setup and build";

    auto cell = std::make_shared<SoundfontCell>();
    // The join makes the load finish before the cell is read; a null cell then means it failed.
    start_soundfont_thread(dir, cell).join();
    const Soundfont* soundfont = cell->get();
    ASSERT_NE(soundfont, nullptr);
    EXPECT_EQ(soundfont->rate, 48000u);
    EXPECT_EQ(soundfont->regions.size(), 8u * 30u);

    int loudest = 0;
    for (const auto& region : soundfont->regions) {
        ASSERT_EQ(region.sample->left.size(), region.sample->right.size());
        EXPECT_GT(region.sample->left.size(), 48000u / 2);
        for (auto x : region.sample->left) loudest = std::max(loudest, std::abs(static_cast<int>(x)));
    }
    EXPECT_GE(loudest, 29000);

    for (int key = 21; key <= 108; ++key) {
        for (int velocity = 0; velocity <= 127; ++velocity) {
            const bool covered = std::any_of(soundfont->regions.begin(), soundfont->regions.end(), [&](const auto& r) {
                return r.lokey <= key && key <= r.hikey && r.lovel <= velocity && velocity <= r.hivel;
            });
            // An assert stops at the first gap, where an expectation could report up to 88 * 128 =
            // 11264 of them.
            ASSERT_TRUE(covered) << "key " << key << " velocity " << velocity;
        }
    }
}

}  // namespace
}  // namespace vorneth
