/*
 * Checks file_filter by asking GTK itself whether a given name would be shown.
 */
#include "platform/dialogs/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace vorneth::platform {
namespace {

// GTK reads only the fields that contains declares; patterns are matched against the display name.
bool shows(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

TEST(FileFilter, ShowsItsExtensionsWhateverTheCase) {
    // Sinking the floating reference makes the test the owner, so it must unref at the end.
    GtkFileFilter* filter = g_object_ref_sink(file_filter("Audio or MIDI", {"mp3", "m4a", "wav", "mid", "midi"}));
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Audio or MIDI");
    // ".mp3" passes because "*" also matches nothing, while "mp3" lacks the dot.
    const std::pair<const char*, bool> cases[] = {
        {"song.mp3", true},  {"SONG.MP3", true}, {"Rec001.Wav", true}, {"REC001.WAV", true}, {"take.M4A", true},
        {"a.MiDi", true},    {"a.MID", true},    {".mp3", true},       {"song.mp4", false},  {"song.mp3.txt", false},
        {"song_mp3", false}, {"a.midi2", false}, {"mp3", false},       {"a.m4b", false},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(shows(filter, name), shown) << name;
    g_object_unref(filter);
}

}  // namespace
}  // namespace vorneth::platform
