// platform/sqlite/sqlite_statement_cache.cpp - the prepared statements a connection keeps
//
// Beneath: libsqlite3.
// Failures: see sqlite_statement_cache.h.

#include "platform/sqlite/sqlite_statement_cache.h"

#include <sqlite3.h>

#include <iterator>

namespace platform::sqlite {

sqlite3_stmt* SqliteStatementCache::take(std::string_view sql) {
  auto found = index_.find(sql);
  if (found == index_.end())
    return nullptr;
  sqlite3_stmt* stmt = *found->second;
  lru_.erase(found->second);
  index_.erase(found);
  return stmt;
}

void SqliteStatementCache::give(sqlite3_stmt* stmt) {
  if (!stmt)
    return;
  // A reset ends the statement's read snapshot; its code repeats the last step's
  // failure, which the holder has already seen.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  while (lru_.size() >= capacity_)
    evictOldest();
  lru_.push_front(stmt);
  index_.emplace(std::string_view(sqlite3_sql(stmt)), lru_.begin());
}

void SqliteStatementCache::evictOldest() {
  auto oldest = std::prev(lru_.end());
  auto [first, last] = index_.equal_range(std::string_view(sqlite3_sql(*oldest)));
  for (auto it = first; it != last; ++it) {
    if (it->second == oldest) {
      index_.erase(it);
      break;
    }
  }
  sqlite3_finalize(*oldest);
  lru_.erase(oldest);
}

void SqliteStatementCache::clear() {
  index_.clear();
  for (sqlite3_stmt* stmt : lru_)
    sqlite3_finalize(stmt);
  lru_.clear();
}

void SqliteStatementCache::setCapacity(std::size_t capacity) {
  capacity_ = capacity;
  while (lru_.size() > capacity_)
    evictOldest();
}

} // namespace platform::sqlite
