// platform/win/registry.h - the registry: keys, typed values, enumeration, remote roots
//
// Windows' registry calls with the rules the system relies on. Keys form trees under
// HKEY_LOCAL_MACHINE, HKEY_USERS (one subtree per user name) and the two views onto
// them: HKEY_CURRENT_USER is HKEY_USERS\<effective user name>, HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes (the machine-wide half only). Key and value
// names compare without case (ASCII) and keep the spelling they were first written
// with; values enumerate in creation order (rewriting a value keeps its place),
// subkeys in case-folded name order, as NT does. Reads follow Windows' size rules:
// a NULL data pointer asks for the size, a short buffer gives ERROR_MORE_DATA with the
// size needed, and strings come back exactly as stored (with the terminator the
// writer counted; nothing is added). RegDeleteKeyA refuses a key with subkeys;
// SHDeleteKeyA and platform::win::deleteKeyTree remove a whole tree in one step.
// A handle on a key that another handle or process deleted answers ERROR_KEY_DELETED.
// Security attributes, key classes and volatile keys are accepted and not kept.
// Beneath: SQLite (WAL, busy time-out): HKEY_LOCAL_MACHINE in <root>/registry.db (0644),
// each account's key below HKEY_USERS in <root>/users/<uid>/registry.db (0600, in a
// 0700 folder of its own). A caller who may not write a hive file reads it and gets
// ERROR_ACCESS_DENIED for any change, or for opening a key of it with more than read
// rights; another account's hive is ERROR_ACCESS_DENIED unless its file lets the caller
// in (root). Each open key holds its database, so threads and processes may share keys.
// Failures: Windows error codes as the return value (the calls do not set the last
// error); a database failure is written once as a platform diagnostic.
#pragma once

#include "platform/base/time.h"
#include "platform/base/types.h"
#include "platform/win/access_rights.h"

#include <string>

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11


#define KEY_QUERY_VALUE (0x0001)
#define KEY_SET_VALUE (0x0002)
#define KEY_CREATE_SUB_KEY (0x0004)
#define KEY_ENUMERATE_SUB_KEYS (0x0008)
#define KEY_NOTIFY (0x0010)
#define KEY_CREATE_LINK (0x0020)
#define KEY_WOW64_64KEY (0x0100)
#define KEY_WOW64_32KEY (0x0200)
#define KEY_READ (0x20019)
#define KEY_EXECUTE (0x20019)
#define KEY_WRITE (0x20006)
#define KEY_ALL_ACCESS (0xF003F)

#define REG_OPTION_NON_VOLATILE (0x00000000L)
#define REG_OPTION_VOLATILE (0x00000001L)

#define REG_CREATED_NEW_KEY (0x00000001L)
#define REG_OPENED_EXISTING_KEY (0x00000002L)

// Opening and creating. lpSubKey may name several levels ("A\\B\\C"); NULL or "" opens
// a new handle on hKey itself. A trailing backslash is ignored; an empty level or a
// level over 255 characters is ERROR_INVALID_PARAMETER. Missing key: ERROR_FILE_NOT_FOUND.
// Create makes every missing level. The handle must be closed with RegCloseKey.
LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
// lpSecurityAttributes and lpClass are accepted and ignored.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Closing a predefined key succeeds and does nothing. Unknown handle: ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY hKey);

// The registry of another machine: lpMachineName ("name" or "\\\\name"; NULL or "" is
// this machine) is looked up in the network map (path.h). Only HKEY_LOCAL_MACHINE and
// HKEY_USERS can be reached, as on Windows (others: ERROR_INVALID_HANDLE); an unknown
// machine gives ERROR_BAD_NETPATH. The handle is closed with RegCloseKey.
// In a process running COM, a machine that runs its platform endpoint
// (remote_machine.h) is reached through it: the endpoint admits only that machine's
// administrators (anyone else: ERROR_ACCESS_DENIED) and acts with its own rights there;
// keys below the handle carry open, create, value calls, enumeration and close
// (registry_remote_impl.h). A machine without an endpoint is reached as its folder.
LONG RegConnectRegistryA(LPCSTR lpMachineName, HKEY hKey, PHKEY phkResult);

// Values. NULL or "" names the key's default value. Access: setting and deleting need
// KEY_SET_VALUE, reading KEY_QUERY_VALUE (ERROR_ACCESS_DENIED otherwise). lpData NULL
// with cbData above 0 is ERROR_NOACCESS.
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
// Missing value: ERROR_FILE_NOT_FOUND. lpData NULL: *lpcbData = size, ERROR_SUCCESS.
// Buffer too small: ERROR_MORE_DATA, *lpcbData = size needed, buffer untouched.
// lpData without lpcbData: ERROR_INVALID_PARAMETER.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// The default value of a subkey (created when missing), as REG_SZ: dwType must be REG_SZ
// (else ERROR_INVALID_PARAMETER); the length comes from the text, cbData is ignored.
LONG RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD cbData);
// A key without a default value reads as the empty string.
LONG RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData);

// Deletes a key without subkeys (with subkeys: ERROR_ACCESS_DENIED, as NT does).
// The predefined keys themselves cannot be deleted (ERROR_ACCESS_DENIED).
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes a key, its subkeys and all their values, in one transaction.
LSTATUS SHDeleteKeyA(HKEY hKey, LPCSTR pszSubKey);

// Enumeration by index from 0; past the end: ERROR_NO_MORE_ITEMS. Name buffers are in
// characters with room for the terminator; on return the count excludes it. A short
// name or data buffer gives ERROR_MORE_DATA with the sizes needed.
LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Counts and longest lengths (names in characters without terminator, data in bytes).
// Keys have no class here: the class comes back empty. Any out pointer may be NULL.
LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
// Every change is committed when its call returns; this checkpoints the database log.
LONG RegFlushKey(HKEY hKey);

namespace platform::win {

// Holder that closes a key at scope end (predefined keys may be held too).
class UniqueKey {
public:
  UniqueKey() = default;
  explicit UniqueKey(HKEY key) : key_(key) {}
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  UniqueKey(UniqueKey&& other) noexcept : key_(other.release()) {}
  UniqueKey& operator=(UniqueKey&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~UniqueKey() { reset(); }

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  // For out parameters: closes the held key first.
  PHKEY put() {
    reset();
    return &key_;
  }
  HKEY release() {
    HKEY key = key_;
    key_ = nullptr;
    return key;
  }
  void reset(HKEY key = nullptr) {
    if (key_)
      RegCloseKey(key_);
    key_ = key;
  }

private:
  HKEY key_ = nullptr;
};

// Deletes lpSubKey of hKey with everything below it (same as SHDeleteKeyA).
LONG deleteKeyTree(HKEY hKey, const char* subKey);

// HKEY_LOCAL_MACHINE of the machine whose root folder is `root`, read from its hive file
// in this file system, never through the machine's endpoint: what that machine's own
// processes read there, as the platform's calls for that machine need it (a class's
// registration). Read rights only (the file's own rights decide). Close with
// RegCloseKey. The store's codes (ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND).
LONG openMachineHiveAt(const std::string& root, PHKEY result);

// The user name HKEY_CURRENT_USER stands for: the effective user's login name, or
// "uid<N>" when the user has no name.
std::string registryUserName();

// The account that owns the hive file `key` lives in, so that a caller can tell whether
// to trust what it names (a library to load, a program to start). Predefined keys may
// be given. ERROR_INVALID_HANDLE or the store's failure when the key cannot be reached.
LONG registryKeyOwner(HKEY key, unsigned* uid);

// A number that moves whenever anything in the hive file `key` lives in changes, by
// this process or another (a key of the machine hive: the whole of HKEY_LOCAL_MACHINE),
// so that a reader can keep what it read until it moves. Predefined keys may be given.
// Reads a count that the hive's writers share beside the file (no system call once the
// store is open; SQLite's data version for a reader whose hive has no such count yet);
// takes the store cache's lock and the store's.
// ERROR_INVALID_HANDLE; ERROR_INVALID_FUNCTION when the store cannot tell.
LONG registryChangeCount(HKEY key, ULONGLONG* count);

} // namespace platform::win
