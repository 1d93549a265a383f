/*
 * Checks the sync routes for the manifest, a single song and its cover through requests to a
 * running server. Tests insert song rows straight into the server's database, fetch a route and
 * compare the answer with what is stored, using the external sha256sum program as a second opinion
 * on the manifest's hashes. Fetching a song can itself change the database, because missing
 * fingers are filled in first. The hashes in both answers therefore have to be of the text stored
 * afterwards, and a count of emitted events shows whether a store took place.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/api/sync.h"
#include "app/api/tests/api_fixture.h"
#include "app/notes/document.h"

namespace vorneth::api::testing {
namespace {

using vorneth::testing::read_file;
using vorneth::testing::run_program;
using vorneth::testing::write_file;

// One fingerless note: the song route suggests a finger and stores the notes anew.
constexpr const char* kFingerless =
    R"({"notes":[{"time":0,"duration":500,"note":60,"left":false,"velocity":80,"finger":0}],"pedals":[],"offsetMs":0})";

class Sync : public LocalApiTest {
protected:
    void SetUp() override {
        LocalApiTest::SetUp();
        start();
    }

    // Without `notes` the song gets no song_notes row at all, which is the case the manifest
    // leaves out and the song route answers with 500.
    void add_song(const std::string& id, SongStatus status, std::optional<std::string> notes,
                  std::optional<std::string> cover = std::nullopt, std::string created = "2030-01-01T00:00:00+00:00") {
        Song song;
        song.id = id;
        song.title = "Song " + id;
        song.source_kind = "file";
        song.source = "/x.wav";
        song.thumbnail_path = std::move(cover);
        song.duration_ms = 1234;
        song.status = status;
        song.created_at = std::move(created);
        // The lock is held across both inserts and released on return, before the test sends its
        // request.
        auto connection = state_->db->lock();
        insert_song_row(*connection, song);
        if (notes) connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", id, *notes);
    }

    CurlResult get(const std::string& path) { return curl({"-H", owner(), url(path)}); }

    // sha256sum over the title, a line feed and the stored notes, as a client would compute it.
    std::string reference_hash(const Song& song) {
        const auto file = home_ / "hash-input";
        // Reads the notes back from the database, so the hash covers the text as stored now. The
        // song must have notes, since the optional is dereferenced unchecked.
        write_file(file, song.title + "\n" + *read_song_notes(*state_->db, song.id));
        std::string out;
        EXPECT_EQ(run_program({"sha256sum", file.string()}, &out), 0);
        // sha256sum prints the hex digest ahead of the file name, so these 16 characters are the
        // first 8 bytes of the digest.
        return out.substr(0, 16);
    }

    std::size_t song_notes_events() {
        std::size_t count = 0;
        for (const auto& event : app_.emitted()) {
            // The whole payload is compared, so an event that names further domains is not
            // counted.
            if (event.payload_json == R"({"domains":["song-notes"]})") ++count;
        }
        return count;
    }
};

TEST_F(Sync, ManifestListsReadySongsWithNotes) {
    // Only "fresh" may appear out of these four: notes do not help a song that is importing or
    // failed, and ready is not enough without notes.
    add_song("importing", SongStatus::importing, kFingerless);
    add_song("failed", SongStatus::failed, kFingerless);
    add_song("no-notes", SongStatus::ready, std::nullopt);
    add_song("fresh", SongStatus::ready, kFingerless, std::nullopt, "2031-01-01T00:00:00+00:00");

    const auto answer = get("/v1/sync/manifest");
    ASSERT_EQ(answer.status, 200);
    // Checked on the raw text because parsing would lose the key order.
    EXPECT_TRUE(
        answer.body.starts_with(R"({"protocolVersion":1,"songs":[{"durationMs":1234,"hasCover":false,"hash":")"))
        << answer.body;
    const auto manifest = nlohmann::json::parse(answer.body);
    std::vector<std::string> ids;
    for (const Song& song : list_songs_query(*state_->db)) {
        // The expected ids come from the database under the same conditions, so songs that were in
        // the library before this test are covered too.
        if (song.status == SongStatus::ready && read_song_notes(*state_->db, song.id)) ids.push_back(song.id);
    }
    // The sizes have to agree before the loop indexes both lists by position.
    ASSERT_EQ(manifest["songs"].size(), ids.size());
    ASSERT_EQ(ids.front(), "fresh");  // newest first
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& entry = manifest["songs"][i];
        const Song song = *get_song_row(*state_->db, ids[i]);
        EXPECT_EQ(entry["id"], song.id);
        EXPECT_EQ(entry["title"], song.title);
        EXPECT_EQ(entry["hash"], reference_hash(song)) << song.id;
        EXPECT_EQ(entry["hasCover"], song.thumbnail_path.has_value()) << song.id;
    }
}

TEST_F(Sync, EmptyLibrary) {
    // With no songs left the answer still has its array, empty rather than missing or null.
    state_->db->lock()->execute("DELETE FROM songs");
    EXPECT_EQ(get("/v1/sync/manifest").body, R"({"protocolVersion":1,"songs":[]})");
}

TEST_F(Sync, SongRoute) {
    add_song("fingerless", SongStatus::ready, kFingerless);
    add_song("importing", SongStatus::importing, kFingerless);
    add_song("no-notes", SongStatus::ready, std::nullopt);

    // The fingers are suggested and stored first; the hash is of the newly stored text, and the
    // next manifest agrees with it.
    const auto answer = get("/v1/sync/songs/fingerless");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string stored = *read_song_notes(*state_->db, "fingerless");
    EXPECT_NE(stored, kFingerless);
    EXPECT_EQ(song_notes_events(), 1u);
    // Compared as exact text, so the key order counts, and it differs from the manifest's. The
    // notes are expected as song_notes_json prints them, not as the raw stored text.
    EXPECT_EQ(answer.body, R"({"id":"fingerless","title":"Song fingerless","durationMs":1234,"hash":")" +
                               song_sync_hash("Song fingerless", stored) + R"(","hasCover":false,"notes":)" +
                               song_notes_json(parse_song_notes(stored)) + "}");
    const auto manifest = nlohmann::json::parse(get("/v1/sync/manifest").body);
    for (const auto& entry : manifest["songs"]) {
        if (entry["id"] == "fingerless") EXPECT_EQ(entry["hash"], nlohmann::json::parse(answer.body)["hash"]);
    }
    // Already fingered: nothing is stored again.
    EXPECT_EQ(get("/v1/sync/songs/fingerless").body, answer.body);
    // The count runs over the whole test, so a value still at 1 means the second fetch emitted no
    // further event.
    EXPECT_EQ(song_notes_events(), 1u);

    struct Case {
        std::string id;
        int status;
        std::string body;
    };
    // An importing song is answered just like an unknown id, even though it has notes. A ready
    // song without notes is found and then fails, hence 500.
    for (const Case& c : std::vector<Case>{
             {"importing", 404, R"({"error":"no ready song with that id"})"},
             {"unknown", 404, R"({"error":"no ready song with that id"})"},
             {"no-notes", 500, R"({"error":"no notes for song no-notes"})"},
         }) {
        const auto refused = get("/v1/sync/songs/" + c.id);
        EXPECT_EQ(refused.status, c.status) << c.id;
        EXPECT_EQ(refused.body, c.body) << c.id;
    }
}

TEST_F(Sync, Covers) {
    // The length 8 covers the signature and 100 zero bytes follow, 108 in all. Every cover file
    // gets these same bytes, so the differing content types below can only come from the file
    // names.
    const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
    struct Case {
        std::string id;
        std::string file;  // empty: no cover stored
        SongStatus status;
        int code;
        std::string type;
    };
    // The ending decides the type, in any letter case and after the last dot, as in a.b.webp.
    // Other endings, or none, give image/jpeg. An importing song does serve its cover, although
    // the song route refuses it.
    const std::vector<Case> cases = {
        {"png", "cover.PNG", SongStatus::ready, 200, "image/png"},
        {"webp", "a.b.webp", SongStatus::ready, 200, "image/webp"},
        {"gif", "cover.gif", SongStatus::ready, 200, "image/jpeg"},
        {"bare", "cover", SongStatus::ready, 200, "image/jpeg"},
        {"importing", "busy.png", SongStatus::importing, 200, "image/png"},
        {"none", "", SongStatus::ready, 404, "application/json"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> path;
        if (!c.file.empty()) {
            path = (home_ / c.file).string();
            write_file(*path, png_bytes);
        }
        add_song(c.id, c.status, kFingerless, path);
    }
    for (const auto& c : cases) {
        const auto answer = get("/v1/sync/songs/" + c.id + "/cover");
        EXPECT_EQ(answer.status, c.code) << c.id;
        EXPECT_EQ(header_value(answer.headers, "content-type"), c.type) << c.id;
        if (c.code == 200) {
            EXPECT_EQ(answer.body, png_bytes) << c.id;
            // 86400 seconds is one day.
            EXPECT_EQ(header_value(answer.headers, "cache-control"), "private, max-age=86400") << c.id;
        } else {
            EXPECT_EQ(answer.body, R"({"error":"no cover for that song"})");
        }
    }

    // The row still names the cover but the file is gone. That is a 500 with the system's error
    // text, unlike the 404 for a song that has no cover path.
    std::filesystem::remove(home_ / "cover.PNG");
    const auto gone = get("/v1/sync/songs/png/cover");
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(nlohmann::json::parse(gone.body)["error"], "No such file or directory (os error 2)");

    // HEAD has to announce the 108 bytes a GET would send, yet send none of them. The answer
    // therefore ends with the blank line after the headers, where a body would have ended in zero
    // bytes.
    const auto head = raw_exchange(
        api_->port, "HEAD /v1/sync/songs/webp/cover HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api_->port) +
                        "\r\n" + owner() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(header_value(head, "content-length"), std::to_string(png_bytes.size()));
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace vorneth::api::testing
