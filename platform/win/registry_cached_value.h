// platform/win/registry_cached_value.h - a registry value read again only when it may have changed
//
// A reader that looks at the same value for every piece of work (a trace switch, a
// size cap) keeps what it read with the hive's change count (registryChangeCount) and
// reads the key again only when the count moved, when the store cannot give a count,
// or when the last read failed. A value missing at the last read stays missing until
// the count moves. Checking the count costs no system call, so a read that finds
// nothing changed costs little beside the lock. Safe to use from several threads.
// Failures: a key or value that cannot be read reads as missing; nothing is written.
#pragma once

#include "platform/win/registry.h"

#include <mutex>
#include <string>

namespace platform::win {

class CachedRegistryValue {
public:
  // The value `name` of key `subKey` below the predefined key `root`.
  CachedRegistryValue(HKEY root, std::string subKey, std::string name);
  CachedRegistryValue(const CachedRegistryValue&) = delete;
  CachedRegistryValue& operator=(const CachedRegistryValue&) = delete;

  // The value's type and bytes; false when the key or value is missing. Takes the
  // helper's lock and the store's; opens the key only when the hive changed.
  bool read(DWORD* type, std::string* data);
  // A REG_DWORD value, or `missing` when absent or of another type.
  DWORD dword(DWORD missing);
  // How many times the key was actually read (for benchmarks and tests).
  unsigned long long reads() const;

private:
  void refresh();

  const HKEY root_;
  const std::string subKey_;
  const std::string name_;
  mutable std::mutex mutex_; // guards the fields below; taken before the store's lock
  bool known_ = false;       // a read succeeded (found or missing) at count seen_
  ULONGLONG seen_ = 0;
  bool present_ = false;
  DWORD type_ = REG_NONE;
  std::string data_;
  unsigned long long reads_ = 0;
};

} // namespace platform::win
