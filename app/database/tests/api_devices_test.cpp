/*
 * Runs the device functions against a real library database that open_library_database creates in
 * a temporary directory. Rows are planted by direct SQL with a creation time in the past, so
 * expiry is tested without waiting, and the results are read back through list_device_rows. The
 * last test needs no database: it feeds hostile and oversized names to device_display_name.
 */
#include "app/database/api_devices.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/database/schema.h"
#include "base/rfc3339.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;

class ApiDevicesTest : public ::testing::Test {
protected:
    // Goes around insert_device_row, which stamps the current time and prunes. The token hash is
    // "hash-" plus the id, so distinct ids satisfy the UNIQUE column and a test can look up
    // "hash-fresh" directly.
    void add(const char* id, std::chrono::seconds age, std::optional<std::string> name,
             std::optional<std::string> last_seen) {
        const auto created = format_rfc3339(std::chrono::system_clock::now() - age);
        // The temporary lock lasts to the end of this statement, so the mutex, which is not
        // recursive, is free before the next call on the database. An empty optional is bound as
        // NULL.
        db_->lock()->execute(
            "INSERT INTO api_devices (id, name, token_hash, created_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
            name, std::string("hash-") + id, created, last_seen);
    }
    std::vector<std::string> ids() {
        std::vector<std::string> result;
        for (const auto& device : list_device_rows(*db_)) result.push_back(device.id);
        return result;
    }

    // Must stay above db_, whose initializer uses it; members are destroyed in reverse order, so
    // the database is released first.
    testing::TempDir dir_;
    SharedDatabase db_ = open_library_database(dir_ / "vorneth.sqlite");
};

TEST_F(ApiDevicesTest, PruneDeletesOnlyOldPendingPairings) {
    // The two pending ages, 599 and 601 seconds, lie on either side of ten minutes, which leaves
    // the younger row about a second of slack.
    add("young-pending", 599s, std::nullopt, std::nullopt);
    add("old-pending", 601s, std::nullopt, std::nullopt);
    // A name alone, or a last use alone, spares a row a day old.
    add("old-named", 86400s, "Phone", std::nullopt);
    add("old-seen", 86400s, std::nullopt, "2020-01-01T00:00:00+00:00");

    prune_unpaired_devices(*db_);

    EXPECT_EQ(ids(), (std::vector<std::string>{"old-named", "old-seen", "young-pending"}));
}

TEST_F(ApiDevicesTest, InsertListAndDelete) {
    add("stale", 700s, std::nullopt, std::nullopt);
    insert_device_row(*db_, "d1", "aaaa");
    insert_device_row(*db_, "d2", "bbbb");

    const auto devices = list_device_rows(*db_);
    ASSERT_EQ(devices.size(), 2u);  // the stale pending row was pruned by the insertion
    EXPECT_EQ(devices[0].id, "d1");
    EXPECT_EQ(devices[1].id, "d2");
    EXPECT_EQ(devices[0].name, std::nullopt);
    EXPECT_EQ(devices[0].last_seen_at, std::nullopt);
    const auto created = parse_rfc3339(devices[0].created_at);
    ASSERT_TRUE(created.has_value());
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *created), 60s);
    EXPECT_TRUE(devices[0].created_at.ends_with("+00:00"));

    EXPECT_THROW(insert_device_row(*db_, "d3", "aaaa"), DatabaseError);  // token hash is unique
    EXPECT_FALSE(delete_device_row(*db_, "unknown"));
    EXPECT_TRUE(delete_device_row(*db_, "d1"));
    // The rejected "d3" left no row behind either.
    EXPECT_EQ(ids(), std::vector<std::string>{"d2"});
}

TEST_F(ApiDevicesTest, RowWithNullCreatedAtFailsTheList) {
    // The real schema declares created_at NOT NULL, so the table is rebuilt without constraints to
    // let such a row in. One bad row fails the whole list instead of being skipped.
    db_->lock()->execute_batch(
        "DROP TABLE api_devices;"
        "CREATE TABLE api_devices (id TEXT, name TEXT, token_hash TEXT, created_at TEXT,"
        " last_seen_at TEXT); INSERT INTO api_devices (id, token_hash) VALUES ('d', 'h');");
    EXPECT_THROW(list_device_rows(*db_), ColumnTypeError);
}

TEST_F(ApiDevicesTest, TouchRecordsUseAndIgnoresExpiredPairings) {
    add("fresh", 5s, std::nullopt, std::nullopt);
    add("expired", 601s, std::nullopt, std::nullopt);
    add("old-in-use", 86400s, "Phone", "2020-01-01T00:00:00+00:00");

    // The second of slack allows for a stored time coarser than the clock: 12:00:00.7 cut to
    // 12:00:00 still passes.
    const auto before = std::chrono::system_clock::now() - 1s;
    const auto fresh = touch_device_by_token(*db_, "hash-fresh");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->id, "fresh");
    ASSERT_TRUE(fresh->last_seen_at.has_value());
    EXPECT_GE(*parse_rfc3339(*fresh->last_seen_at), before);

    EXPECT_EQ(touch_device_by_token(*db_, "hash-expired"), std::nullopt);
    EXPECT_EQ(touch_device_by_token(*db_, "hash-unknown"), std::nullopt);
    const auto in_use = touch_device_by_token(*db_, "hash-old-in-use");
    ASSERT_TRUE(in_use.has_value());
    EXPECT_NE(in_use->last_seen_at, "2020-01-01T00:00:00+00:00");
    for (const auto& device : list_device_rows(*db_)) {
        if (device.id == "expired") EXPECT_EQ(device.last_seen_at, std::nullopt);
    }
}

// What a device calls itself ends up in the Settings list.
TEST(DeviceDisplayName, KeepsTextDropsControlsAndBounds) {
    using namespace std::string_literals;
    struct Case {
        std::string given;
        std::string shown;
    };
    const std::string long_name(100 * 1024, 'x');
    const std::string pianos = "\u00e9\U0001F3B9";  // two characters, five bytes
    // 33 pairs make 66 characters in 165 bytes; the expected 32 pairs are 64 characters in 160
    // bytes, so the bound counts characters and cuts none in half.
    std::string sixty_six;
    for (int i = 0; i < 33; ++i) sixty_six += pianos;
    for (const Case& c : std::vector<Case>{
             {"Anna's iPad", "Anna's iPad"},
             {"  Tablet \t", "Tablet"},
             {long_name, std::string(kMaxDeviceNameChars, 'x')},
             {"Pho\0ne"s, "Phone"},
             {"\x1b[2J\x1b[31mred", "[2J[31mred"},
             {"abc\u202Egnp.exe", "abcgnp.exe"},
             {"\u2066x\u2069\u200F\u061C", "x"},
             {"tab\tin\nside\x7f\u0085", "tabinside"},
             {"bad \xff byte", "bad \uFFFD byte"},
             {sixty_six, sixty_six.substr(0, 32 * pianos.size())},
             {"\x1b\u202E  ", ""},
         }) {
        // Prints at most 40 bytes of the input, so a failure of the 100 KB case stays readable.
        EXPECT_EQ(device_display_name(c.given), c.shown) << c.given.substr(0, 40);
    }
}

}  // namespace
}  // namespace vorneth
