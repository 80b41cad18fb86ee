/*
 * Wraps SQLite connections and prepared statements in owners that release their handle on
 * destruction and turn failed calls into Error. A Database is opened from a path and prepare()
 * hands out a Statement. Values are bound to it, then either step() is called row by row with the
 * columns read in between, or run() executes it to the end and readies it for new values. Handles
 * are stored untyped and cast back here at each use.
 */
#include "murvel/core/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace murvel::sqlite {

namespace {

sqlite3* db_of(void* handle) { return static_cast<sqlite3*>(handle); }
sqlite3_stmt* stmt_of(void* handle) { return static_cast<sqlite3_stmt*>(handle); }

// The text comes from the connection's most recent error, so call this before any other SQLite
// call on `db`.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : "out of memory";
  throw Error(message);
}

sqlite3* open_with(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  // An absolute path never starts with "file:", so it is never read as a URI
  // even where the library treats file names as URIs by default.
  const std::string name = std::filesystem::absolute(path).string();
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. It holds the error text, so
    // the message is built first, and it must still be closed.
    std::string message = "cannot open " + name + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw Error(message);
  }
  return db;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its handle is replaced, or it would leak;
    // finalizing null does nothing.
    sqlite3_finalize(stmt_of(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_of(handle_)); }

bool Statement::step() {
  int rc = sqlite3_step(stmt_of(handle_));
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(stmt_of(handle_)), "query failed");
}

Type Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_of(handle_), column)) {
    case SQLITE_INTEGER:
      return Type::Integer;
    case SQLITE_FLOAT:
      return Type::Float;
    case SQLITE_TEXT:
      return Type::Text;
    case SQLITE_BLOB:
      return Type::Blob;
    default:
      return Type::Null;
  }
}

// The view points into memory owned by SQLite and is valid only until the next step, reset or
// finalize; copy the bytes to keep them. NULL and empty values both give an empty view.
std::string_view Statement::column_bytes(int column) const {
  sqlite3_stmt* s = stmt_of(handle_);
  const void* data =
      sqlite3_column_type(s, column) == SQLITE_BLOB ? sqlite3_column_blob(s, column) : sqlite3_column_text(s, column);
  // Asked after the fetch above, which may convert the value: the integer 42 becomes the text
  // "42", size 2.
  int size = sqlite3_column_bytes(s, column);
  if (!data || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Parameter indexes start at 1, while column indexes start at 0. SQLITE_TRANSIENT makes SQLite
// copy the bytes, so the caller's buffer may go away after the call.
void Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_of(handle_), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_of(handle_)), "bind failed");
}

void Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_of(handle_), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    fail(sqlite3_db_handle(stmt_of(handle_)), "bind failed");
}

void Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_of(handle_), index, value) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_of(handle_)), "bind failed");
}

void Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_of(handle_), index) != SQLITE_OK) fail(sqlite3_db_handle(stmt_of(handle_)), "bind failed");
}

// Discards any rows. The reset is needed before parameters can be bound again, and clearing them
// makes a parameter left unbound next time NULL instead of its old value.
void Statement::run() {
  while (step()) {
  }
  sqlite3_reset(stmt_of(handle_));
  sqlite3_clear_bindings(stmt_of(handle_));
}

// ---- Database ----

Database Database::open_read_only(const std::filesystem::path& path) {
  return Database(open_with(path, SQLITE_OPEN_READONLY));
}

Database Database::open_read_write(const std::filesystem::path& path) {
  return Database(open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_of(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// With the v2 close, a connection that still has unfinalized statements stays alive until the last
// one is finalized, so a Statement may outlive its Database.
Database::~Database() { sqlite3_close_v2(db_of(handle_)); }

void Database::exec(const std::string& sql) {
  if (sqlite3_exec(db_of(handle_), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db_of(handle_), "statement failed");
}

// Compiles only the first statement in `sql`, whereas exec() runs all of them.
Statement Database::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_of(handle_), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    fail(db_of(handle_), "cannot prepare");
  return Statement(stmt);
}

}  // namespace murvel::sqlite
