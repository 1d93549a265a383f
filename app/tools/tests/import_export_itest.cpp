// The import and export tools run the real pipelines: a MIDI file imported through the tool
// becomes a ready song, and the song exported through the tool reads back as the same notes.
#include <algorithm>
#include <condition_variable>
#include <fstream>

#include "app/notes/midi.h"
#include "app/tools/tests/tool_fixture.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ImportExport : public testing::ToolFixture {
protected:
    void SetUp() override {
        ToolFixture::SetUp();
        app.listen([this](std::string_view event, const std::string&) {
            if (event != "db:invalidated") return;
            std::lock_guard lock(mutex);
            ++announcements;
            changed.notify_all();
        });
    }

    // The import job announces its end; wait for the announcement that leaves the song finished.
    Song wait_until_finished(const std::string& id) {
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const std::size_t seen = announcements;
            lock.unlock();
            Song song = get_song_row(*state->db, id).value();
            lock.lock();
            if (song.status != SongStatus::importing) return song;
            if (!changed.wait_until(lock, deadline, [&] { return announcements != seen; })) {
                ADD_FAILURE() << "the import did not finish";
                return song;
            }
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t announcements = 0;
};

std::vector<Note> by_time_and_pitch(std::vector<Note> notes) {
    sort_notes(notes);
    for (auto& n : notes) n.finger = 0, n.finger_fixed = false;
    return notes;
}

TEST_F(ImportExport, AMidiFileImportedThroughTheToolExportsBackToTheSameNotes) {
    SongNotes source;
    source.notes = {
        {0, 500, 48, true, 80}, {0, 500, 72, false, 90}, {750, 250, 76, false, 60}, {1000, 300, 50, true, 70}};
    const fs::path file = data.path() / "Little Piece.mid";
    std::ofstream(file, std::ios::binary) << song_midi_bytes(source);

    const auto started = call("import_file", nlohmann::json{{"path", file.string()}}.dump());
    ASSERT_EQ(started.kind, -1) << started.text;
    const auto answer = nlohmann::json::parse(started.text);
    EXPECT_EQ(answer["status"], "importing");
    const std::string id = answer["id"];

    const Song song = wait_until_finished(id);
    ASSERT_EQ(song.status, SongStatus::ready) << song.error.value_or("");
    EXPECT_EQ(song.title, "Little Piece");

    const fs::path exported = data.path() / "exported";  // no extension: written as named
    const auto done = call("export_midi", nlohmann::json{{"id", id}, {"path", exported.string()}}.dump());
    ASSERT_EQ(done.kind, -1) << done.text;
    EXPECT_EQ(done.text, nlohmann::json({{"path", exported.string()}}).dump());
    EXPECT_EQ(by_time_and_pitch(import_midi_notes(exported).notes), by_time_and_pitch(source.notes));
}

}  // namespace
}  // namespace vorneth
