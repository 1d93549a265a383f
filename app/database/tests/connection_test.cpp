/*
 * Exercises Connection, its statement cache and Transaction on a database file in a temporary
 * directory, from one thread and without the Database mutex. Each test starts from a fresh table
 * of seven rows whose column v covers NULL, integer, real, blob, good text and two malformed
 * texts. The tests then check strict reads, bound values, rollback, error text and the reuse of
 * kept statements.
 */
#include "app/database/connection.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Column v has no declared type, so SQLite stores each value as given. A TEXT column would
        // turn -42 and 1.5 into text and spoil the wrong-type cases.
        connection_.execute_batch("CREATE TABLE t (k TEXT, v)");
        connection_.execute("INSERT INTO t VALUES (?1, ?2)", "text", "héllo");
        connection_.execute("INSERT INTO t VALUES (?1, ?2)", "null", std::nullopt);
        connection_.execute("INSERT INTO t VALUES (?1, ?2)", "int", std::int64_t{-42});
        // Written as SQL literals to get malformed bytes into text values, since CAST keeps the
        // bytes as they are. The byte ff cannot occur in UTF-8; eda080 has the shape of a
        // three-byte character but encodes the surrogate U+D800, which UTF-8 forbids.
        connection_.execute_batch(
            "INSERT INTO t VALUES ('real', 1.5);"
            "INSERT INTO t VALUES ('blob', x'6869');"
            "INSERT INTO t VALUES ('bad utf8', CAST(x'68ff' AS TEXT));"
            "INSERT INTO t VALUES ('surrogate', CAST(x'eda080' AS TEXT));");
    }

    // Reads column v of the row keyed `key` with `read`; the error text, or "" on success.
    std::string read_error(const std::string& key, const std::function<void(const Row&)>& read) {
        try {
            // A key without a row also ends in "", because `read` is then not called, so the keys
            // of the cases must match those of SetUp exactly. The int result only satisfies
            // query_first and is dropped.
            connection_.query_first<int>(
                "SELECT v FROM t WHERE k = ?1",
                [&](const Row& row) {
                    read(row);
                    return 0;
                },
                key);
            return "";
        } catch (const ColumnTypeError& e) {
            return e.what();
        }
    }

    testing::TempDir dir_;
    Connection connection_ = Connection::open(dir_ / "t.sqlite", 5000);
};

TEST_F(ConnectionTest, StrictColumnReads) {
    auto text = [](const Row& row) { row.text("v"); };
    auto optional_text = [](const Row& row) { row.optional_text("v"); };
    auto integer = [](const Row& row) { row.integer("v"); };
    auto optional_integer = [](const Row& row) { row.optional_integer("v"); };
    struct Case {
        const char* key;
        std::function<void(const Row&)> read;
        const char* error;
    };
    // The optional readers forgive NULL and no other mismatch, and 1.5 is refused as an integer,
    // not rounded. The index is 0 throughout because v is the only column selected.
    const std::vector<Case> cases = {
        {"text", text, ""},
        {"null", text, "Invalid column type Null at index: 0, name: v"},
        {"null", optional_text, ""},
        {"int", text, "Invalid column type Integer at index: 0, name: v"},
        {"blob", optional_text, "Invalid column type Blob at index: 0, name: v"},
        {"bad utf8", text, "Conversion error from type Text at index: 0, invalid utf-8"},
        {"surrogate", optional_text, "Conversion error from type Text at index: 0, invalid utf-8"},
        {"int", integer, ""},
        {"null", integer, "Invalid column type Null at index: 0, name: v"},
        {"null", optional_integer, ""},
        {"real", optional_integer, "Invalid column type Real at index: 0, name: v"},
        {"text", optional_integer, "Invalid column type Text at index: 0, name: v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.key, c.read), c.error) << c.key;
    }
}

TEST_F(ConnectionTest, ValuesRoundTripThroughBoundParameters) {
    // Pasted into the SQL, the quote would end the literal and run the DROP. It is used as key and
    // value, so it passes through both the INSERT and the WHERE.
    const std::string hostile = "x'); DROP TABLE t; --";
    connection_.execute("INSERT INTO t VALUES (?1, ?2)", hostile, hostile);
    auto value = connection_.query_first<std::string>(
        "SELECT v FROM t WHERE k = ?1", [](const Row& row) { return row.text("v"); }, hostile);
    EXPECT_EQ(value, hostile);
    // The result is an optional inside an optional: the outer one is empty when no row matches,
    // the inner one when the value is NULL.
    auto negative = connection_.query_first<std::optional<std::int64_t>>(
        "SELECT v FROM t WHERE k = ?1", [](const Row& row) { return row.optional_integer("v"); }, "int");
    EXPECT_EQ(negative, std::optional<std::int64_t>(-42));
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
    // count(*) yields a row even for an empty table, so value() has something to return.
    auto count = [&] {
        return connection_
            .query_first<std::int64_t>("SELECT count(*) AS n FROM t", [](const Row& row) { return row.integer("n"); })
            .value();
    };
    const auto before = count();
    {
        // The inner block matters: the rollback happens in the destructor at its closing brace,
        // before the rows are counted again.
        Transaction transaction(connection_);
        connection_.execute("DELETE FROM t");
    }
    EXPECT_EQ(count(), before);
    {
        Transaction transaction(connection_);
        connection_.execute("DELETE FROM t WHERE k = ?1", "text");
        transaction.commit();
    }
    // The first transaction restored all seven rows, so the committed delete of one leaves six.
    EXPECT_EQ(count(), before - 1);
}

TEST_F(ConnectionTest, StatementErrorsCarrySqliteText) {
    try {
        connection_.execute("SELECT * FROM missing");
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: missing");
    }
}

TEST_F(ConnectionTest, KeptStatementsRunAgainNestedAndAfterAFailure) {
    // A NULL parameter selects the whole table and a text selects its own row, so one SQL text,
    // and thus one cache entry, serves both uses.
    const std::string select = "SELECT k FROM t WHERE k = ?1 OR ?1 IS NULL ORDER BY rowid";
    auto keys = [&](const std::optional<std::string>& key) {
        return connection_.query<std::string>(
            select, [](const Row& row) { return row.text(0); }, key);
    };
    // The same text, while its statement is in the middle of its rows, gets one of its own.
    std::vector<std::string> pairs;
    // The outer query holds the lease while its visitor calls `keys` with the same text. Sharing
    // the statement would reset the outer run in the middle of its rows.
    connection_.for_each_row(
        select, [&](const Row& row) { pairs.push_back(row.text(0) + "=" + keys(row.text(0)).at(0)); },
        std::optional<std::string>("int"));
    EXPECT_EQ(pairs, std::vector<std::string>{"int=int"});
    EXPECT_EQ(keys(std::nullopt).size(), 7u);

    // A failed step leaves the statement ready for the next run.
    connection_.execute_batch("CREATE TABLE u (k TEXT PRIMARY KEY)");
    const std::string insert = "INSERT INTO u VALUES (?1)";
    connection_.execute(insert, "a");
    // The duplicate key throws out of execute, and the lease's destructor resets the statement on
    // the way, so "b" can go through the same one.
    EXPECT_THROW(connection_.execute(insert, "a"), DatabaseError);
    EXPECT_EQ(connection_.execute(insert, "b"), 1);

    // Kept statements are finalized before the handle closes, which would refuse them.
    connection_.query_first<std::string>(
        select, [](const Row& row) { return row.text(0); }, std::nullopt);
    // Has to be the last use of the connection, whose handle is closed from here on; the fixture
    // still destroys the object afterwards.
    EXPECT_NO_THROW(connection_.checkpoint_and_close());
}

}  // namespace
}  // namespace vorneth
