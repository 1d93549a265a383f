/*
 * Checks how the updater notices a version change between launches and how it reports its status.
 * record_running_version compares the running version with the marker file last_seen_version and
 * notes an update in the status behind lock_updater_state; emit_updater_state then sends that note
 * along with each phase. The status is shared by the whole process, so what one test leaves there
 * is seen by the next.
 */
#include "app/updater/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class VersionMarker : public ::testing::Test {
protected:
    // Clears only updated_to; the phase carries over from earlier tests in the same process.
    void SetUp() override { lock_updater_state().status.updated_to.reset(); }
    // Returns a copy, so no test holds on to the shared status while it calls the updater.
    std::optional<std::string> updated_to() { return lock_updater_state().status.updated_to; }
    TempDir dir;
};

// True means first launch; there is no earlier version, so no update is announced.
TEST_F(VersionMarker, MissingMarkerIsAFirstLaunchAndIsCreated) {
    EXPECT_TRUE(record_running_version(dir.path(), "0.1.5"));
    EXPECT_EQ(updated_to(), std::nullopt);
    EXPECT_EQ(read_file(dir / "last_seen_version"), "0.1.5");
}

TEST_F(VersionMarker, SameVersionWithBlanksIsNoChange) {
    // Blanks around the stored version do not count as a change, and the marker is rewritten
    // without them.
    write_file(dir / "last_seen_version", "  0.1.5\n");
    EXPECT_FALSE(record_running_version(dir.path(), "0.1.5"));
    EXPECT_EQ(updated_to(), std::nullopt);
    EXPECT_EQ(read_file(dir / "last_seen_version"), "0.1.5");
}

TEST_F(VersionMarker, OtherOrEmptyVersionAnnouncesTheUpdate) {
    // An empty marker is not a missing one: it counts as another version, so the update is
    // announced.
    for (const std::string old : {"0.1.4", ""}) {
        // Without this the first pass would leave "0.1.5" behind and the second would pass
        // whatever the call did.
        lock_updater_state().status.updated_to.reset();
        write_file(dir / "last_seen_version", old);
        EXPECT_FALSE(record_running_version(dir.path(), "0.1.5")) << old;
        EXPECT_EQ(updated_to(), "0.1.5") << old;
    }
}

TEST_F(VersionMarker, UnwritableFolderIsAFirstLaunchEveryTime) {
    // No marker can be stored here, so the second call finds none either, and neither call throws.
    const auto missing = dir / "no-such-folder";
    EXPECT_TRUE(record_running_version(missing, "0.1.5"));
    EXPECT_TRUE(record_running_version(missing, "0.1.5"));
}

TEST(UpdaterStatusJson, EveryPhaseKeepsItsKeyOrder) {
    struct Case {
        UpdatePhase phase;
        std::optional<std::string> updated_to;
        std::string json;
    };
    // Comparing whole strings fixes the key order, the null for an absent updatedTo, and the extra
    // fields of failed, downloading and ready.
    for (const Case& c : std::vector<Case>{
             {UpdatePhase::idle(), std::nullopt, R"({"phase":{"kind":"idle"},"updatedTo":null})"},
             {UpdatePhase::checking(), std::nullopt, R"({"phase":{"kind":"checking"},"updatedTo":null})"},
             {UpdatePhase::up_to_date(), "0.1.5", R"({"phase":{"kind":"upToDate"},"updatedTo":"0.1.5"})"},
             {UpdatePhase::failed("Could not reach the update server"), std::nullopt,
              R"({"phase":{"kind":"failed","message":"Could not reach the update server"},"updatedTo":null})"},
             {UpdatePhase::downloading("1.2.0"), std::nullopt,
              R"({"phase":{"kind":"downloading","version":"1.2.0"},"updatedTo":null})"},
             {UpdatePhase::ready("1.2.0"), std::nullopt,
              R"({"phase":{"kind":"ready","version":"1.2.0","canInstallSilently":true},"updatedTo":null})"},
         }) {
        EXPECT_EQ(updater_state_json(UpdaterStatus{c.phase, c.updated_to}), c.json);
    }
}

TEST_F(VersionMarker, EveryEmittedStatusCarriesTheUpdateAndAFailedEmitIsSilent) {
    // The older marker makes the next call set updated_to to "0.1.5", which the emitted payload
    // must then carry.
    write_file(dir / "last_seen_version", "0.1.4");
    record_running_version(dir.path(), "0.1.5");
    platform::HeadlessAppHandle app;
    emit_updater_state(app, UpdatePhase::checking());
    emit_updater_state(app, UpdatePhase::up_to_date());
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(app.emitted().size(), 2u);
    EXPECT_EQ(app.emitted()[0].event, "updater:state");
    EXPECT_EQ(app.emitted()[1].payload_json, R"({"phase":{"kind":"upToDate"},"updatedTo":"0.1.5"})");

    // From here emitting fails; the new phase must still be stored, so the status stays right
    // without a listener.
    app.fail_emits("window gone");
    EXPECT_NO_THROW(emit_updater_state(app, UpdatePhase::downloading("0.2.0")));
    EXPECT_EQ(lock_updater_state().status.phase, UpdatePhase::downloading("0.2.0")) << "the phase is kept";
}

}  // namespace
}  // namespace vorneth
