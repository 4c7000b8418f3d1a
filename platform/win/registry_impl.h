// platform/win/registry_impl.h - the store the registry calls are written against
//
// registry.cpp holds Windows' rules (handles, predefined keys, paths, access masks,
// buffer sizes); a RegistryStore keeps the key trees and values of one machine. The
// SQLite store is the real one; tests put a fake or a fault wrapper in its place
// through setRegistryStoreOpener. Included only from this folder and its tests.
// A machine keeps HKEY_LOCAL_MACHINE in one file and each user's key below HKEY_USERS
// in a file of that user's own (registry_hive_files.cpp has the layout); each file is
// one store, and a store the caller may only read refuses every change.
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

// The trees a store file holds: a machine's file keeps LocalMachine, a user's file keeps
// that user's key as the root of Users. The other predefined keys are views onto them.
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
  // A number that moves whenever the store may have changed, by this process or another;
  // it never comes back to an earlier value. ERROR_INVALID_FUNCTION from a store that
  // cannot tell (its readers then read every time).
  virtual LONG changeCount(ULONGLONG* out);

  // Whether this process may change the store; a store that says no answers every
  // change with ERROR_ACCESS_DENIED.
  virtual bool isWritable() const { return true; }
  // The account that owns the store's file (the effective user for stores without one).
  virtual unsigned ownerUid() const;
};

// One hive file: where it is, the modes it and its folder are made with, whether a
// missing one may be made, and the account that must own it.
struct RegistryFile {
  std::string path;
  unsigned fileMode = 0644;
  unsigned folderMode = 0755;
  bool mayCreate = true;   // false: a missing file is ERROR_FILE_NOT_FOUND
  long requiredOwner = -1; // >= 0: a file of anyone else is ERROR_ACCESS_DENIED
};

// The machine's hive file below `machineRoot` (HKEY_LOCAL_MACHINE and its classes).
RegistryFile machineRegistryFile(const std::string& machineRoot);

// The hive file of account `uid` below `machineRoot`; with `create` it may be made, and
// the folders it needs with it (only for the caller's own account).
RegistryFile userRegistryFile(const std::string& machineRoot, unsigned uid, bool create);

// Checks (and, when the file may be made, makes) the folder of an account's hive file.
// An account makes its own folder only where the users' folder is its own (root makes
// the others: makeUserHiveFolder); an account's folder must be its own and closed to
// others' writes, since SQLite opens the -wal and -shm files it finds there.
// Failures: ERROR_ACCESS_DENIED (a folder of someone else's, open to others, or missing
// where only root may make it), ERROR_FILE_NOT_FOUND (missing and not to be made), the
// mkdir failure's code; each but the second written once as a diagnostic.
LONG prepareUserHiveFolder(const RegistryFile& file);

// The accounts that have a hive below `machineRoot`, in no particular order.
std::vector<unsigned> registryHiveAccounts(const std::string& machineRoot);

// The account named `name` below HKEY_USERS (a login name, or "uid<N>"); false when none.
bool registryAccountOf(std::string_view name, unsigned* uid);
// The name HKEY_USERS shows for account `uid`: its login name, or "uid<N>".
std::string registryNameOf(unsigned uid);

// The form names are compared in: ASCII letters upper-cased (NT's order for subkeys).
std::string registryFold(std::string_view name);

// Opens the SQLite store of `file`, making it and its folder when missing and allowed.
// A caller who may not write the file gets a read-only store that writes nothing.
// Failures: the Win32 code of the SQLite or file failure, reported once.
LONG openSqliteRegistryStore(const RegistryFile& file, std::shared_ptr<RegistryStore>* out);
// The same for a machine hive file at `databasePath` with the default modes.
LONG openSqliteRegistryStore(const std::string& databasePath, std::shared_ptr<RegistryStore>* out);

// The Win32 code for a SQLite result code (primary or extended).
LONG registryErrorFromSqlite(int sqliteCode);

// Function that opens the store of one hive file.
using RegistryStoreOpener = LONG (*)(const RegistryFile& file,
                                     std::shared_ptr<RegistryStore>* out);

// Replaces how stores are opened (nullptr restores SQLite) and forgets the stores
// opened so far; keys already open keep theirs. For tests.
void setRegistryStoreOpener(RegistryStoreOpener opener);

// The machine store of the machine at `machineRoot`, opened once per process (and
// effective user) and kept.
LONG registryStoreFor(const std::string& machineRoot, std::shared_ptr<RegistryStore>* out);
// The store of account `uid`'s hive on that machine, kept the same way; `create` as for
// userRegistryFile.
LONG registryUserStoreFor(const std::string& machineRoot, unsigned uid, bool create,
                          std::shared_ptr<RegistryStore>* out);

} // namespace platform::win
