/*
 * Runs the seeding of the bundled pieces against a fresh library database. A test either takes the
 * installed library or writes its own manifest, notes and covers, seeds them, and reads back the
 * songs, the stored notes and the copied covers. The return value counts the songs added by that
 * run, so repeated runs show what is left alone, restored or copied late. Failing runs are judged
 * by their exact error text and by the rows that remain.
 */
#include "app/library/demo_pieces.h"

#include <gtest/gtest.h>

#include "app/database/schema.h"
#include "app/editor/editor.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "base/tests/support/temp_dir.h"
#include "platform/folders.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class DemoPiecesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(media_);
        fs::create_directories(library_);
    }
    std::size_t seed(const fs::path& library) { return seed_demo_pieces(*db_, library, media_); }
    // An empty string means the run succeeded, so a case that unexpectedly passes shows up as a
    // mismatch with the expected message.
    std::string seed_error() {
        try {
            seed(library_);
            return "";
        } catch (const std::exception& e) {
            return error_text(e);
        }
    }
    SongNotes notes_of(const std::string& id) { return parse_song_notes(*read_song_notes(*db_, id)); }
    std::vector<std::string> ids() {
        std::vector<std::string> result;
        for (const auto& s : list_songs_query(*db_)) result.push_back(s.id);
        return result;
    }

    // `dir_` comes first because the paths and the database below are built from it; members are
    // destroyed in reverse, so the database handle is released before the folder goes.
    TempDir dir_;
    fs::path media_ = dir_ / "media";
    fs::path library_ = dir_ / "library";
    SharedDatabase db_ = open_library_database(dir_ / "vorneth.sqlite");
};

fs::path installed_library() { return platform::resource_folder() / "library"; }

TEST_F(DemoPiecesTest, InstalledLibrarySeedsThreeReadySongsOnce) {
    EXPECT_EQ(seed(installed_library()), 3u);

    const auto songs = list_songs_query(*db_);
    ASSERT_EQ(songs.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bundled-minuet-in-g", "Christian Petzold: Minuet in G major"},
        {"bundled-ode-to-joy", "Ludwig van Beethoven: Ode to Joy"},
        {"bundled-gymnopedie-1", "Erik Satie: Gymnopédie No. 1"},
    };
    for (std::size_t i = 0; i < songs.size(); ++i) {
        const Song& s = songs[i];
        SCOPED_TRACE(s.id);
        EXPECT_EQ(s.id, expected[i].first);
        EXPECT_EQ(s.title, expected[i].second);
        EXPECT_EQ(s.source_kind, "bundled");
        EXPECT_EQ(s.status, SongStatus::ready);
        EXPECT_EQ(s.audio_path, std::nullopt);
        const fs::path cover = media_ / (s.id + ".png");
        EXPECT_EQ(s.thumbnail_path, cover.string());
        // `substr(8)` drops the eight characters of "bundled-", so "bundled-ode-to-joy" is
        // compared with the library's "ode-to-joy.png".
        EXPECT_EQ(read_file(cover), read_file(installed_library() / (s.id.substr(8) + ".png")));

        const auto doc = notes_of(s.id);
        ASSERT_FALSE(doc.notes.empty());
        EXPECT_EQ(doc.notes.front().time, 2000);
        auto sorted = doc.notes;
        sort_notes(sorted);
        EXPECT_EQ(sorted, doc.notes);
        // The duration is the latest end of all notes, not the end of the last one, since a long
        // early note can outlast those after it.
        std::int64_t end = 0;
        for (const auto& n : doc.notes) end = std::max(end, n.time + n.duration);
        EXPECT_EQ(s.duration_ms, end);
        EXPECT_TRUE(std::any_of(doc.notes.begin(), doc.notes.end(), [](const Note& n) { return n.finger_fixed; }));
        EXPECT_TRUE(std::any_of(doc.notes.begin(), doc.notes.end(), [](const Note& n) { return n.left; }));
    }

    // A second start adds nothing and leaves notes and covers alone.
    const auto notes_before = read_song_notes(*db_, "bundled-ode-to-joy");
    // The marker text would be lost if the second run copied the cover again.
    write_file(media_ / "bundled-ode-to-joy.png", "changed by hand");
    EXPECT_EQ(seed(installed_library()), 0u);
    EXPECT_EQ(read_song_notes(*db_, "bundled-ode-to-joy"), notes_before);
    EXPECT_EQ(read_file(media_ / "bundled-ode-to-joy.png"), "changed by hand");
}

TEST_F(DemoPiecesTest, RetitledSongIsRestoredAndDeletedSongStaysDeleted) {
    seed(installed_library());
    // Title and source are put back from the manifest, but a restored row is not a new one, so the
    // run below still returns 0.
    db_->lock()->execute("UPDATE songs SET title = 'Mine', source = 'x' WHERE id = ?1", "bundled-minuet-in-g");
    platform::HeadlessAppHandle app;
    Editor editor;
    // This takes away the row and the cover; the next run must tell a deleted piece from one never
    // seeded and bring back neither.
    delete_song_and_files(app, *db_, editor, media_, "bundled-ode-to-joy");

    EXPECT_EQ(seed(installed_library()), 0u);

    const auto minuet = get_song_row(*db_, "bundled-minuet-in-g");
    EXPECT_EQ(minuet->title, "Christian Petzold: Minuet in G major");
    EXPECT_EQ(minuet->source, "Minuet in G major, BWV Anh. 114 (public domain), first strain");
    EXPECT_EQ(get_song_row(*db_, "bundled-ode-to-joy"), std::nullopt);
    EXPECT_FALSE(fs::exists(media_ / "bundled-ode-to-joy.png"));
}

TEST_F(DemoPiecesTest, ShiftsEachPieceToTheLeadIn) {
    // A piece can be an object, where a missing or null cover and unknown keys such as "extra" are
    // accepted, or an array of exactly five values: id, title, composer, cover, source.
    write_file(library_ / "manifest.json",
               R"([{"id":"early","title":"E","composer":"C","source":"s"},)"
               R"(["late","L","C",null,"s"],)"
               R"({"id":"silent","title":"S","composer":"C","cover":null,"source":"s","extra":1}])");
    // Stored out of order: the seeding sorts before shifting.
    write_file(library_ / "early.json",
               R"({"notes":[[900,100,64,false,80],[500,300,60,true,70,1,true]],"pedals":[[400,50,64,127]]})");
    write_file(library_ / "late.json", R"([[{"time":3000,"duration":10,"note":72,"left":false,"velocity":1}],[]])");
    write_file(library_ / "silent.json",
               R"({"notes":[],"pedals":[{"time":5,"duration":6,"controller":67,"value":1}]})");

    EXPECT_EQ(seed(library_), 3u);

    // The earliest note starts at 500, so all times move by 2000 - 500 = 1500: 900 becomes 2400,
    // the pedal's 400 becomes 1900, and 1500 is kept as the offset. 0 and false stand in for the
    // two values the shorter note leaves out.
    EXPECT_EQ(notes_of("bundled-early"),
              (SongNotes{{Note{2000, 300, 60, true, 70, 1, true}, Note{2400, 100, 64, false, 80, 0, false}},
                         {Pedal{1900, 50, 64, 127}},
                         1500}));
    // A first note later than the lead-in moves back: 2000 - 3000 = -1000.
    EXPECT_EQ(notes_of("bundled-late").offset_ms, -1000);
    EXPECT_EQ(notes_of("bundled-late").notes[0].time, 2000);
    // Without notes there is nothing to align, so the pedal stays at 5 and the offset is 0.
    EXPECT_EQ(notes_of("bundled-silent"), (SongNotes{{}, {Pedal{5, 6, 67, 1}}, 0}));
    // The notes end at 2000 + 300 = 2300 and 2400 + 100 = 2500; the later end counts.
    EXPECT_EQ(get_song_row(*db_, "bundled-early")->duration_ms, 2500);
    EXPECT_EQ(get_song_row(*db_, "bundled-silent")->duration_ms, 0);
    EXPECT_EQ(ids(), (std::vector<std::string>{"bundled-early", "bundled-late", "bundled-silent"}));
}

TEST_F(DemoPiecesTest, CoverGetsItsExtensionOrJpgAndAMissingCoverIsSkipped) {
    write_file(library_ / "manifest.json",
               R"([{"id":"a","title":"A","composer":"C","cover":"art","source":"s"},)"
               R"({"id":"b","title":"B","composer":"C","cover":"missing.png","source":"s"},)"
               R"({"id":"c","title":"C","composer":"C","cover":"pic.webp","source":"s"}])");
    for (const char* id : {"a", "b", "c"})
        write_file(library_ / (std::string(id) + ".json"), R"({"notes":[],"pedals":[]})");
    write_file(library_ / "art", "jpeg bytes");
    write_file(library_ / "pic.webp", "webp bytes");
    // A file already lies where the cover of c belongs, so the copy has to replace it.
    write_file(media_ / "bundled-c.webp", "stale");

    EXPECT_EQ(seed(library_), 3u);

    EXPECT_EQ(read_file(media_ / "bundled-a.jpg"), "jpeg bytes");
    // The installed cover is readable by all; the library's copy is the user's alone.
    EXPECT_EQ(std::filesystem::status(media_ / "bundled-a.jpg").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(get_song_row(*db_, "bundled-a")->thumbnail_path, (media_ / "bundled-a.jpg").string());
    EXPECT_EQ(get_song_row(*db_, "bundled-b")->thumbnail_path, std::nullopt);
    EXPECT_EQ(read_file(media_ / "bundled-c.webp"), "webp bytes");

    // The cover is copied again only once the song has lost its thumbnail.
    write_file(library_ / "missing.png", "late cover");
    // Song b is already in the library, so the run returns 0 even though it copies a cover.
    EXPECT_EQ(seed(library_), 0u);
    EXPECT_EQ(read_file(media_ / "bundled-b.png"), "late cover");
}

TEST_F(DemoPiecesTest, FirstFailureStopsTheRunKeepingEarlierPieces) {
    write_file(library_ / "manifest.json", R"([{"id":"ok","title":"O","composer":"C","source":"s"},)"
                                           R"({"id":"absent","title":"A","composer":"C","source":"s"},)"
                                           R"({"id":"later","title":"L","composer":"C","source":"s"}])");
    write_file(library_ / "ok.json", R"({"notes":[],"pedals":[]})");
    write_file(library_ / "later.json", R"({"notes":[],"pedals":[]})");

    // Pieces are seeded in manifest order: "ok" is stored before "absent" fails, and "later" is
    // not reached although its notes file is valid.
    EXPECT_EQ(seed_error(), "read " + (library_ / "absent.json").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(ids(), std::vector<std::string>{"bundled-ok"});
}

TEST_F(DemoPiecesTest, BrokenManifestOrNotesFailWithTheReaderError) {
    struct Case {
        std::string manifest;
        std::string notes;
        std::string error;
    };
    const std::string good_notes = R"({"notes":[],"pedals":[]})";
    // The first five cases break the manifest, the last three the notes. Columns count from 1 and
    // point at the character where reading stopped: in the second case the object's closing brace
    // is character 38, and in the last the "o" of "not" is character 2, where "null" would need a
    // "u".
    const std::vector<Case> cases = {
        {R"({"id":"p"})", good_notes, "invalid type: map, expected a sequence at line 1 column 10"},
        {R"([{"id":"p","title":"T","composer":"C"}])", good_notes, "missing field `source` at line 1 column 38"},
        {R"([{"id":"p","id":"q"}])", good_notes, "duplicate field `id` at line 1 column 15"},
        {R"([["p","T","C","s"]])", good_notes,
         "invalid length 4, expected struct Piece with 5 elements at line 1 column 18"},
        {R"([{"id":"p","title":"T","composer":"C","source":"s"}] x)", good_notes,
         "trailing characters at line 1 column 54"},
        {R"([{"id":"p","title":"T","composer":"C","source":"s"}])", R"({"notes":[]})",
         "missing field `pedals` at line 1 column 12"},
        {R"([{"id":"p","title":"T","composer":"C","source":"s"}])", R"({"notes":[[0,1,60,false,1.5]],"pedals":[]})",
         "invalid type: floating point `1.5`, expected u8 at line 1 column 27"},
        {R"([{"id":"p","title":"T","composer":"C","source":"s"}])", "not json", "expected ident at line 1 column 2"},
    };
    // Each case overwrites both files but shares one database, so a row left behind by one would
    // still be there for the next.
    for (const auto& c : cases) {
        write_file(library_ / "manifest.json", c.manifest);
        write_file(library_ / "p.json", c.notes);
        EXPECT_EQ(seed_error(), c.error) << c.manifest << " " << c.notes;
    }
    EXPECT_EQ(ids(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorneth
