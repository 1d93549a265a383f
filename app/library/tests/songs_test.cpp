/*
 * Exercises the song library on a real SQLite file: rows are inserted, listed, filtered, turned
 * into views and JSON, and deleted with their files. `LibraryTest` holds the database, and the
 * deletion tests add a media folder, an editor with edit histories and an app that records events.
 * Two results are checked against a second source: the list's JSON text against the dump of the
 * tree, and the host labels against Node's URL parser, so `node` must be installed.
 */
#include "app/library/songs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "app/database/schema.h"
#include "app/editor/edit_op.h"
#include "app/editor/editor.h"
#include "base/log.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A ready song with no audio, thumbnail, duration or error; tests set the fields they care about.
// The source is built from `s.id` because `id` has already been moved from by then.
Song song(std::string id, std::string title, std::string created_at) {
    Song s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.source_kind = "file";
    s.source = "/music/" + s.id + ".mp3";
    s.status = SongStatus::ready;
    s.created_at = std::move(created_at);
    return s;
}

class LibraryTest : public ::testing::Test {
protected:
    void insert(const Song& s) {
        auto connection = db_->lock();
        EXPECT_EQ(insert_song_row(*connection, s), 1);
    }
    void execute(const std::string& sql) { db_->lock()->execute_batch(sql); }

    // The filter goes to the walk exactly as given, without the trimming and lower-casing that
    // `list_song_views` does. `progress` is declared before the walk because the walk keeps only a
    // reference to it.
    std::vector<std::string> titles(const std::string& filter) {
        ImportProgressMap progress;
        SongWalk walk{list_songs_query(*db_), filter, progress};
        std::vector<std::string> result;
        while (auto view = next_song_view(walk)) result.push_back(view->song.title);
        return result;
    }

    TempDir dir_;
    SharedDatabase db_ = open_library_database(dir_ / "vorneth.sqlite");
};

TEST_F(LibraryTest, InsertAndReadBackEveryField) {
    Song full = song("a", "Full", "2024-05-01T10:00:00+00:00");
    full.audio_path = "/media/a.m4a";
    full.thumbnail_path = "/media/a.jpg";
    full.duration_ms = -1;
    full.status = SongStatus::failed;
    full.error = "decode: broken";
    insert(full);
    Song bare = song("b", "", "2024-05-01T10:00:00+00:00");
    bare.status = SongStatus::importing;
    insert(bare);

    EXPECT_EQ(get_song_row(*db_, "a"), full);
    EXPECT_EQ(get_song_row(*db_, "b"), bare);
    EXPECT_EQ(get_song_row(*db_, "missing"), std::nullopt);
    auto connection = db_->lock();
    // The id "b" is taken, so the second insert throws rather than replacing the row or returning
    // 0.
    EXPECT_THROW(insert_song_row(*connection, bare), DatabaseError);
}

TEST_F(LibraryTest, ListsNewestFirstKeepingDatabaseOrderForTies) {
    insert(song("old", "Old", "2023-01-01T00:00:00+00:00"));
    insert(song("tie1", "Tie 1", "2024-01-01T00:00:00+00:00"));
    insert(song("new", "New", "2025-01-01T00:00:00.500+00:00"));
    insert(song("tie2", "Tie 2", "2024-01-01T00:00:00+00:00"));
    std::vector<std::string> ids;
    for (const auto& s : list_songs_query(*db_)) ids.push_back(s.id);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], "new");
    EXPECT_EQ(ids[3], "old");
    // Ties come in whatever order SQLite returns them; both must be there.
    EXPECT_EQ((std::set<std::string>{ids[1], ids[2]}), (std::set<std::string>{"tie1", "tie2"}));
}

TEST_F(LibraryTest, StatusTextOtherThanReadyOrFailedReadsAsImporting) {
    // The rows are written in plain SQL because the `SongStatus` of a `Song` cannot express texts
    // such as "Ready" or an empty status.
    execute(
        "INSERT INTO songs (id, title, source_kind, source, status, created_at) VALUES "
        "('1', 't', 'file', 's', 'ready', 'x'), ('2', 't', 'file', 's', 'failed', 'x'),"
        "('3', 't', 'file', 's', 'Ready', 'x'), ('4', 't', 'file', 's', '', 'x'),"
        "('5', 't', 'file', 's', 'importing', 'x');");
    const std::map<std::string, SongStatus> expected = {{"1", SongStatus::ready},
                                                        {"2", SongStatus::failed},
                                                        {"3", SongStatus::importing},
                                                        {"4", SongStatus::importing},
                                                        {"5", SongStatus::importing}};
    for (const auto& [id, status] : expected) EXPECT_EQ(get_song_row(*db_, id)->status, status) << id;

    // Rows 3, 4 and 5 all count as running imports, whatever their text; 1 and 2 keep their
    // status, and the already failed row 2 gets no error added.
    EXPECT_EQ(mark_interrupted_imports(*db_), 3);
    for (const char* id : {"3", "4", "5"}) {
        const auto row = get_song_row(*db_, id);
        EXPECT_EQ(row->status, SongStatus::failed) << id;
        EXPECT_EQ(row->error, "interrupted") << id;
    }
    EXPECT_EQ(get_song_row(*db_, "1")->status, SongStatus::ready);
    EXPECT_EQ(get_song_row(*db_, "2")->error, std::nullopt);
}

TEST_F(LibraryTest, BadRowFailsTheWholeList) {
    insert(song("good", "Good", "2024-01-01T00:00:00+00:00"));
    // 1.5 cannot be read as an integer duration. The good row is newer and sorts first, yet the
    // query throws instead of returning the part that is readable.
    execute(
        "INSERT INTO songs (id, title, source_kind, source, status, created_at, duration_ms) VALUES "
        "('bad', 't', 'file', 's', 'ready', '2023', 1.5)");
    EXPECT_THROW(list_songs_query(*db_), ColumnTypeError);
    // The duration is cleared so that only the title can fail now: the byte c3 starts a two-byte
    // UTF-8 character whose second byte is missing.
    execute("UPDATE songs SET duration_ms = NULL, title = CAST(x'c3' AS TEXT) WHERE id = 'bad'");
    EXPECT_THROW(list_songs_query(*db_), ColumnTypeError);
}

TEST_F(LibraryTest, FilterMatchesUnicodeLowerCaseSubstring) {
    insert(song("1", "ÉTUDE in E", "2024-01-03T00:00:00+00:00"));
    insert(song("2", "Für Elise", "2024-01-02T00:00:00+00:00"));
    insert(song("3", "ΣΟΝΑΤΑ", "2024-01-01T00:00:00+00:00"));
    EXPECT_EQ(titles(""), (std::vector<std::string>{"ÉTUDE in E", "Für Elise", "ΣΟΝΑΤΑ"}));
    EXPECT_EQ(titles("étude"), std::vector<std::string>{"ÉTUDE in E"});
    EXPECT_EQ(titles("e"), (std::vector<std::string>{"ÉTUDE in E", "Für Elise"}));
    EXPECT_EQ(titles("σονατα"), std::vector<std::string>{"ΣΟΝΑΤΑ"});
    EXPECT_EQ(titles("für e"), std::vector<std::string>{"Für Elise"});
    // The walk lower-cases only the titles, so a filter in capitals matches nothing.
    EXPECT_EQ(titles("FÜR"), std::vector<std::string>{});
}

// The list's text answer against the views it stands for, filter by filter: which songs the
// filter keeps (trimmed, lower-cased, accents kept) and that the text is the tree's dump byte
// for byte, labels and progress included.
TEST_F(LibraryTest, ListTextKeepsWhatTheFilterMatches) {
    const std::pair<const char*, const char*> rows[] = {
        {"1", "Clair de Lune"}, {"2", "ÉTUDE in E"}, {"3", "Für Elise"}, {"4", "ΣΟΝΑΤΑ"}, {"5", "NOCTURNE Op. 9"},
    };
    // The hosts cover a plain name, capitals with a port, a text that is no link and a non-ASCII
    // name. The last source belongs to the midi song, whose label does not depend on it.
    const char* sources[] = {"https://www.youtube.com/watch?v=1", "https://WWW.Vimeo.com:443/x", "not a link",
                             "https://bücher.example/", "http://[::1]:8000/"};
    for (int i = 0; i < 5; ++i) {
        // The days run from 09 down to 05, so newest first gives the ids 1 to 5 in order. The
        // first song's duration is 0, which is a present value and not null.
        Song s = song(rows[i].first, rows[i].second, fmt::format("2024-01-0{}T00:00:00+00:00", 9 - i));
        s.source_kind = i == 4 ? "midi" : "url";
        s.source = sources[i];
        s.duration_ms = i * 1000;
        insert(s);
    }
    // Left unlocked here: both list functions lock it themselves, and one thread may not lock a
    // `std::mutex` twice.
    std::mutex progress_mutex;
    const ImportProgressMap progress = {{"3", ImportProgress{"transcribing", 2, 5}}};
    // U+3000 is a space outside ASCII, so trimming has to know Unicode. "e" drops only song 4,
    // whose title is all Greek, and "etude" finds nothing because É becomes é and not e.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"1", "2", "3", "4", "5"}},
        {"  Lune ", {"1"}},
        {"\u3000LUNE\u3000", {"1"}},
        {"op. 9", {"5"}},
        {"e", {"1", "2", "3", "5"}},
        {"ÉTUDE", {"2"}},
        {"etude", {}},
        {"σονατα", {"4"}},
        {"zzz", {}},
    };
    for (const auto& [filter, ids] : cases) {
        const std::string text = song_views_json(*db_, filter, progress_mutex, progress);
        nlohmann::ordered_json views = nlohmann::ordered_json::array();
        for (auto& view : list_song_views(*db_, filter, progress_mutex, progress)) views.push_back(song_to_json(view));
        // -1 asks for the compact form, false leaves non-ASCII text unescaped, and `replace`
        // writes U+FFFD for invalid UTF-8 where the default would throw.
        EXPECT_EQ(text, views.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << filter;
        // The remote tool's answer: the same views with their keys in byte order.
        EXPECT_EQ(song_views_json(*db_, filter, progress_mutex, progress, JsonKeyOrder::sorted),
                  nlohmann::json(views).dump())
            << filter;
        // The ids are checked as well, since the text and the views could agree with each other
        // and both be filtered wrongly.
        std::vector<std::string> kept;
        for (const auto& view : nlohmann::json::parse(text)) kept.push_back(view["id"]);
        EXPECT_EQ(kept, ids) << filter;
    }
}

// The label of each url source, as Node's URL parser gives its hostname.
std::vector<std::string> node_labels(const std::vector<std::string>& links) {
    const std::string script =
        "for (const s of JSON.parse(process.argv[1])) {"
        "  let h = ''; try { h = new URL(s).hostname; } catch {}"
        "  console.log(h === '' ? 'Link' : h.replace(/^(www\\.)+/, '')); }";
    std::string out;
    EXPECT_EQ(testing::run_program({"node", "-e", script, nlohmann::json(links).dump()}, &out), 0);
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
        labels.push_back(out.substr(start, end - start));
    }
    return labels;
}

TEST(SongSourceLabel, UrlHostsMatchNodeAndOtherKindsAreFixed) {
    const std::vector<std::string> links = {
        "https://www.youtube.com/watch?v=x",
        "https://www.www.example.com/",
        "https://WWW.Vimeo.COM:443/1",
        "https://m.www.example.com/",
        "http://[::1]:8000/a",
        "http://0x7f.0.0.1/",
        "https://bücher.example/",
        "not a link",
        "mailto:me@example.com",
        "file:///tmp/x.mp3",
        "https://exa mple.com/",
        "https://www./",
    };
    const auto expected = node_labels(links);
    // This has to stop the test, because the loop indexes `expected` by link and a failed Node run
    // would leave it too short.
    ASSERT_EQ(expected.size(), links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        Song s = song("id", "t", "x");
        s.source_kind = "url";
        s.source = links[i];
        EXPECT_EQ(song_source_label(s, std::nullopt).source_label, expected[i]) << links[i];
    }
    // The kind is compared exactly, so "MIDI" in capitals falls to "Upload". The source is a real
    // link to show that these kinds ignore it.
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"midi", "MIDI"}, {"bundled", "Bundled"}, {"file", "Upload"}, {"MIDI", "Upload"}, {"", "Upload"}};
    for (const auto& [kind, label] : kinds) {
        Song s = song("id", "t", "x");
        s.source_kind = kind;
        s.source = "https://www.example.com/";
        EXPECT_EQ(song_source_label(s, std::nullopt).source_label, label) << kind;
    }
}

TEST(SongJson, KeepsNullsAndAddsProgressAndLabel) {
    Song s = song("s1", "Title", "2024-01-01T00:00:00+00:00");
    const auto view = song_source_label(s, std::nullopt);
    EXPECT_EQ(song_to_json(view).dump(),
              R"({"id":"s1","title":"Title","sourceKind":"file","source":"/music/s1.mp3","audioPath":null,)"
              R"("thumbnailPath":null,"durationMs":null,"status":"ready","error":null,)"
              R"("createdAt":"2024-01-01T00:00:00+00:00","progress":null,"sourceLabel":"Upload"})");

    s.source_kind = "url";
    s.source = "https://www.youtube.com/watch?v=1";
    s.audio_path = "/m/s1.m4a";
    s.thumbnail_path = "/m/s1.jpg";
    s.duration_ms = 93000;
    s.status = SongStatus::importing;
    s.error = "e";
    const auto importing = song_source_label(s, ImportProgress{"transcribing", 3, 12});
    EXPECT_EQ(song_into_json(SongView(importing)).dump(),
              R"({"id":"s1","title":"Title","sourceKind":"url","source":"https://www.youtube.com/watch?v=1",)"
              R"("audioPath":"/m/s1.m4a","thumbnailPath":"/m/s1.jpg","durationMs":93000,"status":"importing",)"
              R"("error":"e","createdAt":"2024-01-01T00:00:00+00:00",)"
              R"("progress":{"stage":"transcribing","done":3,"total":12},"sourceLabel":"youtube.com"})");
    EXPECT_EQ(song_json(s).size(), 10u);
}

TEST_F(LibraryTest, WalkAttachesProgressOfEachSong) {
    insert(song("a", "A", "2024-01-02T00:00:00+00:00"));
    insert(song("b", "B", "2024-01-01T00:00:00+00:00"));
    // Progress is looked up by song id; the entry for x, which has no song, must not add a view.
    const ImportProgressMap progress = {{"b", ImportProgress{"decoding", 0, 1}},
                                        {"x", ImportProgress{"fetching", 0, 1}}};
    SongWalk walk{list_songs_query(*db_), "", progress};
    EXPECT_EQ(next_song_view(walk)->progress, std::nullopt);
    EXPECT_EQ(next_song_view(walk)->progress, (ImportProgress{"decoding", 0, 1}));
    EXPECT_EQ(next_song_view(walk), std::nullopt);
}

class DeleteSongTest : public LibraryTest {
protected:
    void SetUp() override {
        fs::create_directories(media_);
        editor_.histories["s1"] = EditHistory{{SongNotes{}}, {}};
        editor_.histories["other"] = EditHistory{};
    }
    void touch(const fs::path& path) { testing::write_file(path, "x"); }

    fs::path media_ = dir_ / "media";
    Editor editor_;
    platform::HeadlessAppHandle app_;
};

TEST_F(DeleteSongTest, RemovesRowNotesHistoryAndMediaFilesThenNotifies) {
    Song s = song("s1", "T", "2024-01-01T00:00:00+00:00");
    s.audio_path = (media_ / "s1.m4a").string();
    s.thumbnail_path = (media_ / "cover-s1.png").string();
    insert(s);
    execute("INSERT INTO song_notes VALUES ('s1', '{}')");
    // A file goes if its name without the last extension is the id, or if the row names it, as
    // with "cover-s1.png". "s1.part.m4a" has the stem "s1.part" and "s10.m4a" the stem "s10", so
    // both stay.
    for (const char* name : {"s1.m4a", "cover-s1.png", "s1", "s1.webp", "s1.part.m4a", "s10.m4a"}) touch(media_ / name);

    delete_song_and_files(app_, *db_, editor_, media_, "s1");

    EXPECT_EQ(get_song_row(*db_, "s1"), std::nullopt);
    EXPECT_EQ(db_->lock()->query_first<int>("SELECT 1 AS one FROM song_notes", [](const Row&) { return 1; }),
              std::nullopt);
    EXPECT_FALSE(editor_.histories.contains("s1"));
    EXPECT_TRUE(editor_.histories.contains("other"));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(media_)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"s1.part.m4a", "s10.m4a"}));
    ASSERT_EQ(app_.emitted().size(), 1u);
    EXPECT_EQ(app_.emitted()[0].event, "db:invalidated");
    EXPECT_EQ(app_.emitted()[0].payload_json, R"({"domains":["songs","song-notes"]})");
}

TEST_F(DeleteSongTest, ALaterEditOfTheSongFindsNoNotesAndNoHistory) {
    // The editor gets the database here because the calls after the deletion look for the song's
    // notes through it.
    editor_.db = db_;
    insert(song("s1", "T", "2024-01-01T00:00:00+00:00"));
    execute("INSERT INTO song_notes VALUES ('s1', '{}')");

    delete_song_and_files(app_, *db_, editor_, media_, "s1");

    EXPECT_EQ(edit_state_for_song(editor_, "s1"), (EditState{false, false}));
    EXPECT_EQ(testing::failure_of([&] {
                  apply_edit(editor_, "s1", EditOp{EditOp::Resize{{0}, 10}});
              }),
              "no notes for song s1");
    // Neither the state query nor the refused edit may leave an empty history behind for a song
    // that is gone.
    EXPECT_EQ(editor_.histories.count("s1"), 0u);
}

TEST_F(DeleteSongTest, NeverRemovesFilesOutsideTheMediaFolder) {
    const fs::path outside = dir_ / "precious.mp3";
    touch(outside);
    fs::create_symlink(outside, media_ / "link.mp3");
    Song s = song("s1", "T", "2024-01-01T00:00:00+00:00");
    // Both paths lie in the media folder by their text alone: the first climbs out through "..",
    // the second is a link whose target is outside. The file must survive both, and the row goes
    // all the same.
    s.audio_path = (media_ / ".." / "precious.mp3").string();
    s.thumbnail_path = (media_ / "link.mp3").string();
    insert(s);

    delete_song_and_files(app_, *db_, editor_, media_, "s1");

    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(get_song_row(*db_, "s1"), std::nullopt);
}

TEST_F(DeleteSongTest, UnknownIdOrMissingFileStillSucceedsAndNotifies) {
    static TempDir logs;  // outlives the process-wide log writer's use of it
    log::init(log::Config{*log::parse_filter("warn"), logs.path()});
    Song s = song("s1", "T", "2024-01-01T00:00:00+00:00");
    // The row names a file that was never created, so its removal fails and is logged while the
    // deletion carries on.
    s.audio_path = (media_ / "gone.m4a").string();
    insert(s);

    delete_song_and_files(app_, *db_, editor_, media_, "s1");
    delete_song_and_files(app_, *db_, editor_, media_, "never-there");

    EXPECT_EQ(app_.emitted().size(), 2u);
    ASSERT_TRUE(log::flush(std::chrono::seconds(5)));
    std::string text;
    for (const auto& entry : fs::directory_iterator(logs.path())) text += testing::read_file(entry.path());
    const std::string warning = "could not remove " + *s.audio_path + ": No such file or directory (os error 2)";
    const auto first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    // The unknown id has no row and so no path to remove, which is why the second deletion adds no
    // warning.
    EXPECT_EQ(text.find("could not remove", first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace vorneth
