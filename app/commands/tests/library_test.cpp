/*
 * Checks the library commands against a real database file and media folder, from the call to the
 * JSON the page receives. Tests put rows straight into the database and then send commands through
 * a dispatcher whose pool runs work at once, so the answer is there when the dispatch returns.
 * Effects are read back from the database, the files on disk and the events the application handle
 * recorded. A last test sends the same kind of calls to an application that has no state.
 */
#include "app/commands/library.h"

#include <gtest/gtest.h>

#include <deque>

#include "app/database/schema.h"
#include "app/library/songs.h"
#include "app/state.h"
#include "app/tests/support/fake_window.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;

// Keeps the raw text beside the parsed value, because this JSON type sorts its keys and so loses
// the order in which the fields were sent.
class AnswerResolver : public platform::Resolver {
public:
    std::optional<std::pair<bool, nlohmann::json>> answer;
    std::string text;

protected:
    void deliver(bool ok, std::string body) override {
        text = body;
        answer = {ok, nlohmann::json::parse(body)};
    }
};

// A finished upload with only the required fields set; those left out, such as the duration, reach
// the page as null.
Song song(std::string id, std::string title, std::string created_at) {
    Song s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.source_kind = "file";
    s.source = "/music/x.mp3";
    s.status = SongStatus::ready;
    s.created_at = std::move(created_at);
    return s;
}

// The commands over a real library file; blocking work runs at once on the test's thread.
class LibraryCommandsTest : public ::testing::Test {
protected:
    // The state is filled before any command can run, and the handle shares it with the fixture,
    // so a test can change it directly and the commands see the change.
    void SetUp() override {
        state_->media_dir = dir_ / "media";
        fs::create_directories(state_->media_dir);
        state_->db = open_library_database(dir_ / "vorneth.sqlite");
        state_->editor = std::make_shared<Editor>();
        app_.manage(state_);
        commands::CommandTable table;
        add_library_commands(table);
        dispatcher_.emplace(std::move(table), [](std::function<void()> work) { work(); });
    }

    // Writes the row without going through a command, so no event is emitted; exactly one row must
    // have been added.
    void insert(const Song& s) { EXPECT_EQ(insert_song_row(*state_->db->lock(), s), 1); }

    // Returns the flag and the parsed answer. If nothing was delivered, the test fails and gets a
    // rejection holding null.
    std::pair<bool, nlohmann::json> call(const std::string& name, nlohmann::json args) {
        auto resolver = std::make_shared<AnswerResolver>();
        EXPECT_TRUE(
            dispatcher_->dispatch_command(platform::InvokeCall{name, std::move(args), window_, &app_, resolver}));
        EXPECT_TRUE(resolver->answer) << name;
        return resolver->answer.value_or(std::pair{false, nlohmann::json()});
    }

    // Reduces a listing to its titles in the order answered, so one comparison checks both the
    // filter and the sorting.
    std::vector<std::string> titles(nlohmann::json args) {
        auto [ok, answer] = call("list_songs", std::move(args));
        EXPECT_TRUE(ok) << answer;
        std::vector<std::string> result;
        for (const auto& view : answer) result.push_back(view["title"]);
        return result;
    }

    // Declared first and so destroyed last, after the state whose database lies in this folder.
    testing::TempDir dir_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    platform::HeadlessAppHandle app_;
    std::shared_ptr<testing::FakeWindow> window_ = std::make_shared<testing::FakeWindow>();
    std::optional<commands::Dispatcher> dispatcher_;
};

// The rows go in oldest first, so the answers show that the list is sorted by creation time,
// newest first, and not by insertion.
TEST_F(LibraryCommandsTest, ListFiltersByTrimmedCaseInsensitiveTitleNewestFirst) {
    insert(song("a", "Piano Sonata", "2024-01-01T00:00:00+00:00"));
    insert(song("b", "ÉTUDE in C", "2024-01-02T00:00:00+00:00"));
    insert(song("c", "Grand PIANO", "2024-01-03T00:00:00+00:00"));
    using Titles = std::vector<std::string>;
    EXPECT_EQ(titles({{"filter", "  PiAnO "}}), (Titles{"Grand PIANO", "Piano Sonata"}));
    // The case is ignored beyond ASCII too: the small é finds the capital É.
    EXPECT_EQ(titles({{"filter", "étude"}}), (Titles{"ÉTUDE in C"}));
    EXPECT_EQ(titles({{"filter", ""}}), (Titles{"Grand PIANO", "ÉTUDE in C", "Piano Sonata"}));
    // No filter and a null filter give the same list.
    EXPECT_EQ(titles(nlohmann::json::object()), titles({{"filter", nullptr}}));
    EXPECT_EQ(titles({{"filter", "zzz"}}), Titles{});
}

// Progress is kept in memory under the song's id and joined to the row when listing. This song is
// already marked ready, so the join does not depend on the status.
TEST_F(LibraryCommandsTest, ListJoinsRunningImportProgressAndSourceLabel) {
    insert(song("a", "A", "2024-01-01T00:00:00+00:00"));
    state_->import_progress["a"] = ImportProgress{"transcribing", 2, 5};
    auto [ok, answer] = call("list_songs", nlohmann::json::object());
    ASSERT_TRUE(ok);
    EXPECT_EQ(answer[0]["progress"], (nlohmann::json{{"stage", "transcribing"}, {"done", 2}, {"total", 5}}));
    EXPECT_EQ(answer[0]["sourceLabel"], "Upload");
    EXPECT_EQ(answer[0]["durationMs"], nullptr);
}

// The exact text the page receives: escapes, non-ASCII, nulls, progress and labels.
TEST_F(LibraryCommandsTest, ListAnswerTextIsExact) {
    // The title mixes quotes, a backslash, control characters, accents, an emoji and a closing
    // tag. Of these only the quotes, the backslash and the characters below 0x20 are escaped; 0x7f
    // goes out as it is.
    Song odd = song("a", "Say \"hi\" \\ back\n\t\x01\x1f\x7f Für Élise 🎹 </script>", "2024-01-03T00:00:00+00:00");
    odd.source_kind = "url";
    odd.source = "https://www.youtube.com/watch?v=x&y=\"1\"";
    odd.audio_path = "/media/a.m4a";
    odd.thumbnail_path = "/media/a b/ä.jpg";
    // The smallest 64-bit value, written as a subtraction because its magnitude alone does not fit
    // a signed 64-bit literal.
    odd.duration_ms = -9223372036854775807 - 1;
    odd.status = SongStatus::importing;
    odd.error = "\b\f\r";
    insert(odd);
    // An empty title and a duration of 0 are real values and must not turn into null.
    Song midi = song("b", "", "2024-01-02T00:00:00+00:00");
    midi.source_kind = "midi";
    midi.duration_ms = 0;
    midi.status = SongStatus::failed;
    insert(midi);
    Song bare = song("c", "Plain", "2024-01-01T00:00:00+00:00");
    bare.source_kind = "url";
    bare.source = "not a link";
    insert(bare);
    // The largest unsigned 64-bit count must come out with all its digits, neither negative nor
    // rounded. A total of 0 is passed on as it is.
    state_->import_progress["a"] = ImportProgress{"transcribing", 18446744073709551615u, 0};

    // Dispatched by hand because the helper returns only the parsed value, and this test needs the
    // text.
    auto resolver = std::make_shared<AnswerResolver>();
    ASSERT_TRUE(dispatcher_->dispatch_command(
        platform::InvokeCall{"list_songs", nlohmann::json::object(), window_, &app_, resolver}));
    EXPECT_EQ(
        resolver->text,
        "[{\"id\":\"a\",\"title\":\"Say \\\"hi\\\" \\\\ back\\n\\t\\u0001\\u001f\x7f F\u00fcr \u00c9lise "
        "\U0001F3B9 </script>\",\"sourceKind\":\"url\",\"source\":\"https://www.youtube.com/watch?v=x&y=\\\"1\\\"\","
        "\"audioPath\":\"/media/a.m4a\",\"thumbnailPath\":\"/media/a b/\u00e4.jpg\","
        "\"durationMs\":-9223372036854775808,\"status\":\"importing\",\"error\":\"\\b\\f\\r\","
        "\"createdAt\":\"2024-01-03T00:00:00+00:00\","
        "\"progress\":{\"stage\":\"transcribing\",\"done\":18446744073709551615,\"total\":0},"
        "\"sourceLabel\":\"youtube.com\"},"
        "{\"id\":\"b\",\"title\":\"\",\"sourceKind\":\"midi\",\"source\":\"/music/x.mp3\",\"audioPath\":null,"
        "\"thumbnailPath\":null,\"durationMs\":0,\"status\":\"failed\",\"error\":null,"
        "\"createdAt\":\"2024-01-02T00:00:00+00:00\",\"progress\":null,\"sourceLabel\":\"MIDI\"},"
        "{\"id\":\"c\",\"title\":\"Plain\",\"sourceKind\":\"url\",\"source\":\"not a link\",\"audioPath\":null,"
        "\"thumbnailPath\":null,\"durationMs\":null,\"status\":\"ready\",\"error\":null,"
        "\"createdAt\":\"2024-01-01T00:00:00+00:00\",\"progress\":null,\"sourceLabel\":\"Link\"}]");

    // A new resolver, so the text checked next cannot be left over from the first call. No match
    // answers an empty array and not null.
    resolver = std::make_shared<AnswerResolver>();
    ASSERT_TRUE(dispatcher_->dispatch_command(
        platform::InvokeCall{"list_songs", {{"filter", "zzz"}}, window_, &app_, resolver}));
    EXPECT_EQ(resolver->text, "[]");
}

// A single song is answered as the bare row, without the progress that a listing adds. An unknown
// id is not an error but a successful null.
TEST_F(LibraryCommandsTest, GetSongAnswersTheRowOrNull) {
    insert(song("a", "A", "2024-01-01T00:00:00+00:00"));
    auto [ok, answer] = call("get_song", {{"id", "a"}});
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer["title"], "A");
    EXPECT_FALSE(answer.contains("progress"));
    EXPECT_EQ(call("get_song", {{"id", "missing"}}), (std::pair{true, nlohmann::json()}));
}

// The page gets records with their fields in the record's order, not sorted.
TEST_F(LibraryCommandsTest, AnswersKeepTheRecordsFieldOrder) {
    insert(song("a", "A", "2024-01-01T00:00:00+00:00"));
    auto resolver = std::make_shared<AnswerResolver>();
    ASSERT_TRUE(
        dispatcher_->dispatch_command(platform::InvokeCall{"get_song", {{"id", "a"}}, window_, &app_, resolver}));
    // Sorted keys would put "audioPath" first, so the start of the text is enough to tell the two
    // orders apart.
    EXPECT_TRUE(resolver->text.starts_with(R"({"id":"a","title":"A",)")) << resolver->text;
}

TEST_F(LibraryCommandsTest, OnlyChosenOrDroppedFilesCanBeImported) {
    auto file = dir_ / "never chosen.mid";
    // The file really exists, so the refusal can only be about the missing permission. It is
    // checked before the drop, as a path once granted stays granted.
    testing::write_file(file, "MThd");
    auto [ok, answer] = call("import_file", {{"path", file.string()}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "Only a file chosen in the open dialog or dropped on the window can be imported");
    EXPECT_TRUE(list_songs_query(*state_->db).empty());

    // From here on the application's drag events are listened to. Merely dragging a file over the
    // window grants nothing; only the drop does.
    grant_dropped_paths(app_);
    app_.emit("shell:drag-drop", nlohmann::json{{"type", "over"}, {"paths", {file.string()}}}.dump());
    EXPECT_FALSE(path_granted(file));
    app_.emit("shell:drag-drop", nlohmann::json{{"type", "drop"}, {"paths", {file.string()}}}.dump());
    EXPECT_TRUE(path_granted(file));
    // The path is normalised before it is compared, so an extra "." still names the granted file.
    // A neighbour in the same folder gains nothing.
    EXPECT_TRUE(path_granted(dir_ / "." / "never chosen.mid"));
    EXPECT_FALSE(path_granted(dir_ / "other.mid"));
}

// The second song and its file are there to show that only files belonging to the deleted id are
// removed.
TEST_F(LibraryCommandsTest, DeleteRemovesTheRowAndItsFilesAndAnnouncesIt) {
    insert(song("gone", "Gone", "2024-01-01T00:00:00+00:00"));
    insert(song("kept", "Kept", "2024-01-02T00:00:00+00:00"));
    testing::write_file(state_->media_dir / "gone.m4a", "audio");
    testing::write_file(state_->media_dir / "kept.m4a", "audio");
    EXPECT_EQ(call("delete_song", {{"id", "gone"}}), (std::pair{true, nlohmann::json()}));
    EXPECT_EQ(titles(nlohmann::json::object()), std::vector<std::string>{"Kept"});
    EXPECT_FALSE(fs::exists(state_->media_dir / "gone.m4a"));
    EXPECT_TRUE(fs::exists(state_->media_dir / "kept.m4a"));
    // Listing emits nothing, so the last event still belongs to the deletion.
    auto emitted = app_.emitted();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().event, "db:invalidated");
    // Deleting an id that is not there succeeds, so a repeated request does no harm.
    EXPECT_EQ(call("delete_song", {{"id", "never was"}}), (std::pair{true, nlohmann::json()}));
}

// Nothing is managed here, as when the page calls before the setup is done. Each command must
// answer with a rejection that says so, and not crash or stay silent.
TEST(LibraryCommandsWithoutState, AnswerStateNotManaged) {
    platform::HeadlessAppHandle app;
    commands::CommandTable table;
    add_library_commands(table);
    commands::Dispatcher dispatcher(std::move(table), [](std::function<void()> work) { work(); });
    for (const char* name : {"list_songs", "get_song", "delete_song"}) {
        auto resolver = std::make_shared<AnswerResolver>();
        // All three calls get the same arguments; the id is there for the commands that read one,
        // so that they can fail only on the state.
        dispatcher.dispatch_command(platform::InvokeCall{name, {{"id", "x"}}, nullptr, &app, resolver});
        ASSERT_TRUE(resolver->answer) << name;
        EXPECT_FALSE(resolver->answer->first);
        EXPECT_NE(resolver->answer->second.get<std::string>().find("state not managed"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace vorneth
