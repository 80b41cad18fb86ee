// A small SQLite layer: read-only connections to databases other programs
// own, statements streamed row by row, and (for tests and fixtures) a
// writable connection. The library header stays inside sqlite.cpp.
//
// Paths are always handed to SQLite as plain file names, never as URIs, so
// no character of a path can turn into a connection parameter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murvel::sqlite {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Type { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Advances to the next row; false when there is none. Throws Error.
  bool step();
  Type column_type(int column) const;
  // The column's bytes as stored (blob or text); valid until the next step.
  std::string_view column_bytes(int column) const;

  // Binding, for writers (parameters count from 1).
  void bind_blob(int index, std::string_view bytes);
  void bind_text(int index, std::string_view text);
  void bind_int(int index, std::int64_t value);
  void bind_null(int index);
  // Runs to completion and readies the statement for new bindings.
  void run();

 private:
  friend class Database;
  explicit Statement(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

class Database {
 public:
  // Opens an existing database read-only; never creates a file. The path is
  // made absolute first. Throws Error.
  static Database open_read_only(const std::filesystem::path& path);
  // Opens (creating when missing) a database for writing. Throws Error.
  static Database open_read_write(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs statements that return no rows. Throws Error.
  void exec(const std::string& sql);
  Statement prepare(const std::string& sql);

 private:
  explicit Database(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace murvel::sqlite
