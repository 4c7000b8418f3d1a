// platform/win/registry_impl.h - the store the registry calls are written against
//
// registry.cpp holds Windows' rules (handles, predefined keys, paths, access masks,
// buffer sizes); a RegistryStore keeps the key trees and values of one machine. The
// SQLite store is the real one; tests put a fake or a fault wrapper in its place
// through setRegistryStoreOpener. Included only from this folder and its tests.
// Failures: every store call returns a Win32 code; the store reports its own failures.
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

using RegistryKeyId = std::int64_t;

// The two real trees of a machine; the other predefined keys are views onto them.
enum class RegistryHive { LocalMachine, Users };

struct RegistryValue {
  DWORD type = 0;
  std::string data; // bytes exactly as written
};

struct RegistryKeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLen = 0; // characters, without terminator
  DWORD values = 0;
  DWORD maxValueNameLen = 0;
  DWORD maxValueLen = 0;   // bytes
  ULONGLONG lastWrite = 0; // FILETIME ticks
};

// One machine's registry. Names compare by their ASCII case folding (registryFold) and
// are kept as first written. Every call that takes a key answers ERROR_KEY_DELETED when
// that key no longer exists. Implementations are safe to call from several threads.
class RegistryStore {
public:
  virtual ~RegistryStore() = default;

  // The root key of a hive, made on first use.
  virtual LONG hiveKey(RegistryHive hive, RegistryKeyId* out) = 0;
  // The key `path` (one name per level, none empty) below `parent`; ERROR_FILE_NOT_FOUND.
  virtual LONG openKey(RegistryKeyId parent, const std::vector<std::string>& path,
                       RegistryKeyId* out) = 0;
  // As openKey, making missing levels; *created tells whether the last level was new.
  virtual LONG createKey(RegistryKeyId parent, const std::vector<std::string>& path,
                         RegistryKeyId* out, bool* created) = 0;
  // Deletes `key` when it has no subkeys (ERROR_ACCESS_DENIED otherwise), with its values.
  virtual LONG deleteKey(RegistryKeyId key) = 0;
  // Deletes `key`, everything below it and all their values.
  virtual LONG deleteTree(RegistryKeyId key) = 0;
  // Replaces the type and data of a value in place, or adds it after the last one.
  virtual LONG setValue(RegistryKeyId key, std::string_view name, DWORD type,
                        std::string_view data) = 0;
  virtual LONG queryValue(RegistryKeyId key, std::string_view name, RegistryValue* out) = 0;
  virtual LONG deleteValue(RegistryKeyId key, std::string_view name) = 0;
  // The index-th subkey in folded-name order; ERROR_NO_MORE_ITEMS past the end.
  virtual LONG enumKey(RegistryKeyId key, DWORD index, std::string* name, ULONGLONG* lastWrite) = 0;
  // The index-th value in creation order; ERROR_NO_MORE_ITEMS past the end.
  virtual LONG enumValue(RegistryKeyId key, DWORD index, std::string* name, RegistryValue* out) = 0;
  virtual LONG queryInfo(RegistryKeyId key, RegistryKeyInfo* out) = 0;
  // Makes committed changes durable in the main database file.
  virtual LONG flush() = 0;
};

// The form names are compared in: ASCII letters upper-cased (NT's order for subkeys).
std::string registryFold(std::string_view name);

// Opens the SQLite store at `databasePath`, making its folder when missing.
// Failures: the Win32 code of the SQLite or file failure, reported once.
LONG openSqliteRegistryStore(const std::string& databasePath, std::shared_ptr<RegistryStore>* out);

// The Win32 code for a SQLite result code (primary or extended).
LONG registryErrorFromSqlite(int sqliteCode);

// Function that opens the store of the machine whose root folder is given.
using RegistryStoreOpener = LONG (*)(const std::string& machineRoot,
                                     std::shared_ptr<RegistryStore>* out);

// Replaces how stores are opened (nullptr restores SQLite) and forgets the stores
// opened so far; keys already open keep theirs. For tests.
void setRegistryStoreOpener(RegistryStoreOpener opener);

// The store of the machine at `machineRoot`, opened once per process and kept.
LONG registryStoreFor(const std::string& machineRoot, std::shared_ptr<RegistryStore>* out);

} // namespace platform::win
