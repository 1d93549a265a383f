#pragma once
// A small RAII face over SQLite's C API. Every value reaches SQL through a bound parameter, and
// columns are read by name with strict types: a NULL or non-text value in a text column, a
// non-integer in an integer column, or text that is not UTF-8 fails the read. Hot queries read
// their columns by position in the select list instead of by name. A connection keeps the
// statements it ran prepared, keyed by their text, so a query is parsed once per connection.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorneth {

// A failure reported by SQLite; the message is SQLite's own text.
class DatabaseError : public Error {
public:
    using Error::Error;
    DatabaseError(std::string message, int code) : Error(std::move(message)), code_(code) {}
    // SQLite's primary result code (SQLITE_CORRUPT, ...), 0 when SQLite did not report it.
    int code() const { return code_; }

private:
    int code_ = 0;
};

// A column holding a value of the wrong type, or text that is not UTF-8.
class ColumnTypeError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// One result row of a statement, valid until the statement steps again.
class Row {
public:
    std::string text(std::string_view column) const;
    std::optional<std::string> optional_text(std::string_view column) const;
    std::int64_t integer(std::string_view column) const;
    std::optional<std::int64_t> optional_integer(std::string_view column) const;

    std::string text(int index) const;
    std::optional<std::string> optional_text(int index) const;
    std::int64_t integer(int index) const;
    std::optional<std::int64_t> optional_integer(int index) const;

    // The text in SQLite's own memory, checked as `text` checks it: valid only while the row is.
    std::string_view text_view(int index) const;
    std::optional<std::string_view> optional_text_view(int index) const;

private:
    friend class Statement;
    Row(sqlite3_stmt* stmt, const std::vector<std::string>& names) : stmt_(stmt), names_(names) {}
    int index_of(std::string_view column) const;
    bool is_null(int index) const;

    sqlite3_stmt* stmt_;
    const std::vector<std::string>& names_;
};

using SqlNull = std::nullopt_t;

class Statement {
public:
    // `Lifetime::kept`: the statement is reused for many runs, and SQLite is told so.
    enum class Lifetime { one_run, kept };
    Statement(sqlite3* db, std::string_view sql, Lifetime lifetime = Lifetime::one_run);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, std::string_view value);
    void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
    void bind(int index, const char* value) { bind(index, std::string_view(value)); }
    void bind(int index, std::int64_t value);
    void bind(int index, SqlNull);
    template <typename T>
    void bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        bind(index, std::nullopt);
    }
    template <typename... Args>
    void bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
    }

    // Runs to the next row: true when a row is ready, false when the statement is done.
    bool step();
    Row row() const { return Row(stmt_, names_); }
    // Ready to run again: the read or write it was in ends, and every parameter is NULL again.
    void reset();

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::vector<std::string> names_;
};

class Connection {
public:
    // Opens (or creates) the file for reading and writing, without SQLite's own mutex, waiting
    // up to `busy_timeout_ms` on a locked database.
    static Connection open(const std::filesystem::path& path, int busy_timeout_ms);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;

    // Several statements in one text, no parameters.
    void execute_batch(std::string_view sql);

    // A statement for `sql` lent from the connection's cache (prepared on first use) and reset
    // when the lease ends. A text already lent out, or met once the cache is full, gets a
    // statement of its own for this run.
    class Lease {
    public:
        Statement& operator*() const { return *statement_; }
        Statement* operator->() const { return statement_; }
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        friend class Connection;
        Lease(Statement* cached, bool* lent) : statement_(cached), lent_(lent) {}
        explicit Lease(std::unique_ptr<Statement> own) : own_(std::move(own)), statement_(own_.get()) {}
        std::unique_ptr<Statement> own_;
        Statement* statement_;
        bool* lent_ = nullptr;
    };
    Lease prepare(std::string_view sql);

    // One statement with its parameters; returns the number of rows it changed.
    template <typename... Args>
    std::int64_t execute(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        stmt->bind_all(args...);
        while (stmt->step()) {
        }
        return changes();
    }

    // Hands every row of a query to `visit` in statement order; the first failing row ends it.
    template <typename Visit, typename... Args>
    void for_each_row(std::string_view sql, Visit visit, const Args&... args) {
        auto stmt = prepare(sql);
        stmt->bind_all(args...);
        while (stmt->step()) visit(stmt->row());
    }

    // Every row of a query, mapped in statement order; the first failing row ends it.
    template <typename T, typename Map, typename... Args>
    std::vector<T> query(std::string_view sql, Map map, const Args&... args) {
        std::vector<T> rows;
        for_each_row(
            sql, [&](const Row& row) { rows.push_back(map(row)); }, args...);
        return rows;
    }

    // The first row of a query, or nothing when there is none.
    template <typename T, typename Map, typename... Args>
    std::optional<T> query_first(std::string_view sql, Map map, const Args&... args) {
        auto stmt = prepare(sql);
        stmt->bind_all(args...);
        if (!stmt->step()) return std::nullopt;
        return map(stmt->row());
    }

    std::int64_t changes() const;
    sqlite3* raw() const { return db_; }

    // Folds the write-ahead log back into the file and closes the handle, which removes the
    // "-wal" and "-shm" files beside it. Throws DatabaseError when the handle cannot close.
    void checkpoint_and_close();

private:
    // The program runs a few dozen distinct texts; a text built from data would only churn it.
    static constexpr std::size_t kMaxCachedStatements = 64;

    struct Cached {
        Statement statement;
        bool lent = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    explicit Connection(sqlite3* db) : db_(db) {}
    // Statements must be finalized before their handle closes.
    void finalize_cached() { cache_.clear(); }

    sqlite3* db_;
    std::unordered_map<std::string, std::unique_ptr<Cached>, TextHash, std::equal_to<>> cache_;
};

// A transaction opened with "BEGIN DEFERRED"; rolled back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& connection_;
    bool open_ = true;
};

// The program's one connection behind its mutex; every user locks it for its statement or
// transaction.
class Database {
public:
    explicit Database(Connection connection) : connection_(std::move(connection)) {}

    class Lock {
    public:
        Connection& operator*() const { return connection_; }
        Connection* operator->() const { return &connection_; }

    private:
        friend class Database;
        Lock(std::mutex& mutex, Connection& connection) : lock_(mutex), connection_(connection) {}
        std::unique_lock<std::mutex> lock_;
        Connection& connection_;
    };

    Lock lock() { return Lock(mutex_, connection_); }

    // The exit path's last use: checkpoints and closes the connection, keeping it locked to the
    // end of the process, so that nothing reaches a closed handle in the moments left.
    void close_for_exit();

private:
    std::mutex mutex_;
    Connection connection_;
    std::unique_lock<std::mutex> closed_;
};

using SharedDatabase = std::shared_ptr<Database>;

}  // namespace vorneth
