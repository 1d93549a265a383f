/*
 * Wraps SQLite so that failures become exceptions and handles are released by destructors. A
 * connection lends out prepared statements from a cache; a lease binds to one, steps it, and
 * resets it when it ends, while Row reads the current result with strict types. Transaction rolls
 * back unless it was committed. Database guards its connection with a mutex and can close it for
 * good at exit.
 */
#include "app/database/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/unicode.h"

namespace vorneth {

namespace {

// Call it right after the failure, since a later call on the handle replaces the message. The mask
// reduces an extended code to its primary one, as 517 to 5 (SQLITE_BUSY).
[[noreturn]] void throw_sqlite(sqlite3* db) { throw DatabaseError(sqlite3_errmsg(db), sqlite3_errcode(db) & 0xff); }

const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL:
            return "Null";
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        default:
            return "Blob";
    }
}

}  // namespace

// With duplicate column names the first one wins.
int Row::index_of(std::string_view column) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == column) return static_cast<int>(i);
    }
    throw DatabaseError(fmt::format("Invalid column name: {}", column));
}

bool Row::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::string Row::text(std::string_view column) const { return text(index_of(column)); }

std::optional<std::string> Row::optional_text(std::string_view column) const { return optional_text(index_of(column)); }

std::int64_t Row::integer(std::string_view column) const { return integer(index_of(column)); }

std::optional<std::int64_t> Row::optional_integer(std::string_view column) const {
    return optional_integer(index_of(column));
}

// The view points into SQLite's memory and is valid only until the statement steps, resets or is
// finalized; text() makes a copy. The type is checked first because SQLite would otherwise convert
// a number to text.
std::string_view Row::text_view(int index) const {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_TEXT) {
        throw ColumnTypeError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                                          names_.at(static_cast<std::size_t>(index))));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The byte count comes from SQLite, so text with a zero byte inside is not cut short.
    const std::string_view value(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    // Most stored text is ASCII; a plain byte scan settles it without decoding.
    if (!is_ascii(value) && !is_valid_utf8(value)) {
        throw ColumnTypeError(fmt::format("Conversion error from type Text at index: {}, invalid utf-8", index));
    }
    return value;
}

std::optional<std::string_view> Row::optional_text_view(int index) const {
    if (is_null(index)) return std::nullopt;
    return text_view(index);
}

std::string Row::text(int index) const { return std::string(text_view(index)); }

std::optional<std::string> Row::optional_text(int index) const {
    if (is_null(index)) return std::nullopt;
    return text(index);
}

// A real or a numeric text is refused rather than converted.
std::int64_t Row::integer(int index) const {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_INTEGER) {
        throw ColumnTypeError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                                          names_.at(static_cast<std::size_t>(index))));
    }
    return sqlite3_column_int64(stmt_, index);
}

std::optional<std::int64_t> Row::optional_integer(int index) const {
    if (is_null(index)) return std::nullopt;
    return integer(index);
}

Statement::Statement(sqlite3* db, std::string_view sql, Lifetime lifetime) : db_(db) {
    const unsigned flags = lifetime == Lifetime::kept ? SQLITE_PREPARE_PERSISTENT : 0;
    // Compiles just the first statement in the text; several at once need execute_batch.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt_, nullptr) != SQLITE_OK) {
        throw_sqlite(db);
    }
    const int count = sqlite3_column_count(stmt_);
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names_.emplace_back(sqlite3_column_name(stmt_, i));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once this
    // returns.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        throw_sqlite(db_);
    }
}

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw_sqlite(db_);
}

void Statement::bind(int index, SqlNull) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw_sqlite(db_);
}

void Statement::reset() {
    // The error of a failed step comes back from reset too; it was thrown when it happened.
    sqlite3_reset(stmt_);
    // A reset keeps the bound values, so they are cleared here lest the next user of a cached
    // statement inherit them.
    sqlite3_clear_bindings(stmt_);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(db_);
}

Connection Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking for the connection, so callers must see that one
    // thread uses it at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Connection connection(db);  // closes the handle on every path, also when opening failed
    if (rc != SQLITE_OK) {
        // SQLite gives no handle when it could not allocate one, so the message has to come from
        // the code alone.
        if (db == nullptr) throw DatabaseError(sqlite3_errstr(rc), rc & 0xff);
        throw_sqlite(db);
    }
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) throw_sqlite(db);
    return connection;
}

Connection::~Connection() {
    finalize_cached();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
    // Leaves the source without a handle, so its destructor closes nothing.
    other.db_ = nullptr;
}

Connection::Lease::~Lease() {
    // A null flag means that the lease has a statement of its own, which nobody else will borrow.
    if (lent_ == nullptr) return;
    statement_->reset();
    *lent_ = false;
}

// Finds or compiles the statement for this exact text. Text that fails to compile throws before
// the cache is changed.
Connection::Lease Connection::prepare(std::string_view sql) {
    if (auto found = cache_.find(sql); found != cache_.end()) {
        Cached& cached = *found->second;
        // The same text is already in use, for example by an outer loop over its rows. Sharing it
        // would disturb that loop, so this caller gets a statement of its own.
        if (cached.lent) return Lease(std::make_unique<Statement>(db_, sql));
        cached.lent = true;
        return Lease(&cached.statement, &cached.lent);
    }
    // A full cache evicts nothing; further texts are compiled on each call.
    if (cache_.size() >= kMaxCachedStatements) return Lease(std::make_unique<Statement>(db_, sql));
    std::unique_ptr<Cached> cached(new Cached{Statement(db_, sql, Statement::Lifetime::kept)});
    Cached& entry = *cache_.emplace(std::string(sql), std::move(cached)).first->second;
    entry.lent = true;
    return Lease(&entry.statement, &entry.lent);
}

void Connection::checkpoint_and_close() {
    if (db_ == nullptr) return;
    // Cached statements would make the close below fail. The checkpoint then moves the write-ahead
    // log into the main file and empties it.
    finalize_cached();
    execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    // sqlite3_close (not _v2) refuses while a statement is open rather than closing later.
    if (sqlite3_close(db_) != SQLITE_OK) throw_sqlite(db_);
    // Marks the connection closed, so a second call and the destructor do nothing.
    db_ = nullptr;
}

void Database::close_for_exit() {
    std::unique_lock lock(mutex_);
    connection_.checkpoint_and_close();
    // Keeps the mutex locked after returning, so no later holder of it can reach the closed
    // connection. If the close throws, the lock is released instead.
    closed_ = std::move(lock);
}

void Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
    std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw DatabaseError(std::move(error), sqlite3_errcode(db_) & 0xff);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// DEFERRED takes no database lock until the first read or write.
Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.execute("BEGIN DEFERRED"); }

Transaction::~Transaction() {
    if (!open_) return;
    try {
        connection_.execute("ROLLBACK");
    } catch (const DatabaseError&) {
        // SQLite may have rolled back on its own already (e.g. after SQLITE_FULL).
    }
}

void Transaction::commit() {
    // If this throws, open_ stays set and the destructor rolls back.
    connection_.execute("COMMIT");
    open_ = false;
}

}  // namespace vorneth
