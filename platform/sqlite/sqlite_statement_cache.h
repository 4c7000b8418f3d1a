// platform/sqlite/sqlite_statement_cache.h - the prepared statements a connection keeps
//
// Compiling a statement costs more than running most of the stores' statements, so a
// connection keeps the statements it has run, keyed by their SQL text, and hands one
// back to the next SqliteStatement of the same text instead of preparing it again. A
// statement is out of the cache while a holder uses it (two holders of the same text at
// once each get their own); given back, it is reset and its bindings cleared, so it
// holds no read snapshot and no value of the last caller. The cache is bounded: past its
// capacity the statement used longest ago is finalised. Everything it keeps is
// finalised when it is cleared or destroyed, before the connection closes.
// Beneath: libsqlite3 (statements prepared with SQLITE_PREPARE_PERSISTENT; SQLite
//   prepares a kept statement again by itself when the schema changed).
// Failures: none; a statement that cannot be kept is finalised.
// Locking: none of its own. It belongs to one connection and is used under whatever
//   serialises that connection (each store's mutex), by one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace platform::sqlite {

class SqliteStatementCache {
public:
  explicit SqliteStatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~SqliteStatementCache() { clear(); }
  SqliteStatementCache(const SqliteStatementCache&) = delete;
  SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;

  // A kept statement whose text is exactly `sql`, now owned by the caller; null when none
  // is kept. Does not allocate.
  sqlite3_stmt* take(std::string_view sql);
  // Takes `stmt` back: resets it, clears its bindings and keeps it, finalising the
  // statement used longest ago when full (or `stmt` itself with a capacity of zero).
  // Allocates one list node and one index node.
  void give(sqlite3_stmt* stmt);
  // Finalises every kept statement.
  void clear();

  void setCapacity(std::size_t capacity);
  std::size_t size() const { return lru_.size(); }

private:
  using Order = std::list<sqlite3_stmt*>;
  void evictOldest();

  std::size_t capacity_;
  Order lru_; // most recently given back first
  // Keyed by each statement's own copy of its text (sqlite3_sql), which lives as long as
  // the statement does.
  std::unordered_multimap<std::string_view, Order::iterator> index_;
};

} // namespace platform::sqlite
