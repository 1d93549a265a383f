/*
 * Checks the window state file by writing it, reading it back and feeding the reader damaged
 * contents. Each test works in its own TempDir. The size of the map is asserted before entries are
 * looked up, because operator[] on a missing label would insert a default entry and could hide the
 * loss.
 */
#include "platform/window_state/window_state.h"

#include <gtest/gtest.h>

#include "base/tests/support/temp_dir.h"

namespace vorneth::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(WindowState, WrittenFileReadsBack) {
    TempDir dir;
    // The config folder does not exist yet; writing has to create it.
    auto file = dir / "config" / kWindowStateFile;
    // The second window leaves out zoom and so is written with the default 1.0; its negative x
    // must survive as well.
    std::map<std::string, SavedWindow> windows{
        {"main", {{1280, 800}, {160, 100}, false, 1.5}},
        {"other", {{900, 600}, {-20, 5}, true}},
    };
    write_window_state(file, windows);
    auto read = read_window_state(file);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read["main"].size.width, 1280);
    EXPECT_EQ(read["main"].position.y, 100);
    EXPECT_FALSE(read["main"].maximized);
    EXPECT_EQ(read["other"].position.x, -20);
    EXPECT_TRUE(read["other"].maximized);
    EXPECT_DOUBLE_EQ(read["main"].zoom, 1.5);
    EXPECT_DOUBLE_EQ(read["other"].zoom, 1.0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "config"), {}), 1) << "no temporary file left";
}

TEST(WindowState, UnreadableOrDamagedStateOpensAtDefaults) {
    TempDir dir;
    auto file = dir / kWindowStateFile;
    EXPECT_TRUE(read_window_state(file).empty());
    write_file(file, "{not json");
    EXPECT_TRUE(read_window_state(file).empty());
    // main fails on its text width and odd is no object, so side alone is left.
    write_file(file, R"({"main": {"width": "wide", "height": 800, "x": 0, "y": 0, "maximized": false},
                         "side": {"width": 300, "height": 400, "x": 1, "y": 2, "maximized": true},
                         "odd": 7})");
    auto read = read_window_state(file);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read["side"].size.height, 400);
}

TEST(WindowState, ASavedZoomOutsideTheRangeOrMissingOpensAt100Percent) {
    TempDir dir;
    auto file = dir / kWindowStateFile;
    // old has no zoom, 40 is above 3.0 and "2" is a string, so these three read as 1.0. The
    // integer 2 counts as a number and is kept.
    write_file(file, R"({"old":  {"width": 900, "height": 600, "x": 0, "y": 0, "maximized": false},
                         "huge": {"width": 900, "height": 600, "x": 0, "y": 0, "maximized": false, "zoom": 40},
                         "text": {"width": 900, "height": 600, "x": 0, "y": 0, "maximized": false, "zoom": "2"},
                         "kept": {"width": 900, "height": 600, "x": 0, "y": 0, "maximized": false, "zoom": 2}})");
    auto read = read_window_state(file);
    ASSERT_EQ(read.size(), 4u) << "a bad zoom costs only the zoom";
    EXPECT_DOUBLE_EQ(read["old"].zoom, 1.0);
    EXPECT_DOUBLE_EQ(read["huge"].zoom, 1.0);
    EXPECT_DOUBLE_EQ(read["text"].zoom, 1.0);
    EXPECT_DOUBLE_EQ(read["kept"].zoom, 2.0);
}

}  // namespace
}  // namespace vorneth::platform
