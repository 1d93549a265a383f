/*
 * Checks what plan_file_import() derives from a path alone: title, kind and extension come from
 * the last path component, and a path without a usable name becomes "Untitled". Only the last
 * extension counts, in either case, but it is reported as written.
 */
#include "app/import/start.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

TEST(PlanFileImport, TitleKindAndExtensionFromTheFileName) {
    const struct {
        const char* path;
        const char* title;
        const char* kind;
        const char* extension;
    } cases[] = {
        {"/music/take 1.wav", "take 1", "file", "wav"},
        {"/music/Song.MID", "Song", "midi", "MID"},
        {"/music/song.tar.midi", "song.tar", "midi", "midi"},
        {"/music/song.midi.wav", "song.midi", "file", "wav"},
        {"/music/.mid", ".mid", "file", ""},  // a leading dot alone starts no extension
        {"/music/..mid", ".", "midi", "mid"},
        {"/music/README", "README", "file", ""},
        {"/music/ spaced .mp3", " spaced ", "file", "mp3"},  // not trimmed
        {"/", "Untitled", "file", ""},
        {"/music/..", "Untitled", "file", ""},
        {"/music/\xff.mp3", "\xef\xbf\xbd", "file", "mp3"},
    };
    for (const auto& c : cases) {
        const FileImportPlan plan = plan_file_import(c.path);
        EXPECT_EQ(plan.title, c.title) << c.path;
        EXPECT_EQ(plan.kind, c.kind) << c.path;
        EXPECT_EQ(plan.extension, c.extension) << c.path;
        EXPECT_EQ(plan.is_midi, plan.kind == std::string("midi")) << c.path;
    }
    // The byte 0xff is not valid UTF-8, so the source text carries U+FFFD in its place, just as
    // the title does.
    EXPECT_EQ(plan_file_import("/music/\xff.mp3").source, "/music/\xef\xbf\xbd.mp3");
}

}  // namespace
}  // namespace vorneth
