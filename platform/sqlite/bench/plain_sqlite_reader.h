// platform/sqlite/bench/plain_sqlite_reader.h - the plain SQLite reader the store benchmarks compare with
//
// What a program of its own would do instead of going through our stores: open the file
// read-only, prepare each statement once and keep it, run a read transaction per read,
// walk a tree table one level at a time. Header only, for the benchmarks under */bench.
// Beneath: libsqlite3.
// Failures: ok() is false when the file or a statement did not open; a walk gives -1.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sqlite::bench {

class PlainSqliteReader {
public:
  // `statements` are prepared in order; index them with at(). BEGIN and COMMIT are kept too.
  PlainSqliteReader(const std::string& file, std::initializer_list<const char*> statements) {
    ok_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    for (const char* sql : {"BEGIN", "COMMIT"})
      prepare(sql, sql[0] == 'B' ? &begin_ : &commit_);
    for (const char* sql : statements) {
      kept_.push_back(nullptr);
      prepare(sql, &kept_.back());
    }
  }
  ~PlainSqliteReader() {
    for (sqlite3_stmt* stmt : kept_)
      sqlite3_finalize(stmt);
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }
  PlainSqliteReader(const PlainSqliteReader&) = delete;
  PlainSqliteReader& operator=(const PlainSqliteReader&) = delete;

  bool ok() const { return ok_; }
  sqlite3_stmt* at(size_t index) const { return kept_[index]; }
  void begin() { runOnce(begin_); }
  void commit() { runOnce(commit_); }

  // Walks down from `root` with statement `level` (?1 the parent id, ?2 the name, bound
  // as a blob or as text), one name a level; the last id, or -1 when a level is missing.
  std::int64_t walk(size_t level, std::int64_t root, std::initializer_list<std::string_view> names,
                    bool asBlob) {
    sqlite3_stmt* find = kept_[level];
    std::int64_t at = root;
    for (std::string_view name : names) {
      sqlite3_bind_int64(find, 1, at);
      if (asBlob)
        sqlite3_bind_blob(find, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      else
        sqlite3_bind_text(find, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      bool found = sqlite3_step(find) == SQLITE_ROW;
      at = found ? sqlite3_column_int64(find, 0) : -1;
      sqlite3_reset(find);
      if (!found)
        return -1;
    }
    return at;
  }

private:
  void prepare(const char* sql, sqlite3_stmt** out) {
    ok_ = ok_ && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) ==
                     SQLITE_OK;
  }
  static void runOnce(sqlite3_stmt* stmt) {
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::vector<sqlite3_stmt*> kept_;
  bool ok_ = false;
};

} // namespace platform::sqlite::bench
