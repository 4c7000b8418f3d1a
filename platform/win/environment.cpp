// platform/win/environment.cpp - environment variables behind one lock
//
// Beneath: getenv/setenv/unsetenv and environ, which are not safe to use from several
// threads at once; gEnvironmentMutex serialises every call made through this file.

#include "platform/win/environment.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

// Reads, expands and sets environment variables under one lock. The three entry points check their
// arguments, take the mutex and find a variable through setName, which yields the spelling
// actually stored. The helpers take no lock themselves: the mutex is not recursive, so a second
// lock by the same thread would deadlock. Reads copy the value into a std::string under the lock,
// so the caller's buffer is filled after it is released.
std::mutex gEnvironmentMutex; // guards the process environment for this file's calls

// Folds a to z by hand, so the locale has no influence; bytes outside ASCII must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z')
      x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z')
      y = static_cast<char>(y - 'a' + 'A');
    if (x != y)
      return false;
  }
  return true;
}

// The spelling under which `name` is set (exact first, then without case). Lock held.
std::optional<std::string> setName(std::string_view name) {
  std::string exact(name);
  if (std::getenv(exact.c_str()))
    return exact;
  // Reached when no exact match exists. With PATH and Path both set, each is found by its own
  // spelling, and path finds whichever comes first in environ.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals != std::string_view::npos && sameName(text.substr(0, equals), name))
      return std::string(text.substr(0, equals));
  }
  return std::nullopt;
}

// The value of `name`, or none. Lock held.
std::optional<std::string> lookup(std::string_view name) {
  if (name.empty())
    return std::nullopt;
  std::optional<std::string> spelling = setName(name);
  if (!spelling)
    return std::nullopt;
  const char* value = std::getenv(spelling->c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Works from left to right and does not rescan an inserted value, so a value holding %B% stays
// literal. With A=1 and B unset, "%A%-%B%-%" gives "1-%B%-%". "%%" has an empty name, which lookup
// refuses, so it is kept.
std::string expand(std::string_view source) {
  std::string out;
  while (!source.empty()) {
    size_t open = source.find('%');
    if (open == std::string_view::npos) {
      out.append(source);
      break;
    }
    out.append(source.substr(0, open));
    size_t close = source.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(source.substr(open));
      break;
    }
    std::string_view name = source.substr(open + 1, close - open - 1);
    if (std::optional<std::string> value = lookup(name))
      out += *value;
    else
      out.append(source.substr(open, close - open + 1));
    source.remove_prefix(close + 1);
  }
  return out;
}

} // namespace

DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string expanded;
  {
    std::lock_guard lock(gEnvironmentMutex);
    expanded = expand(lpSrc);
  }
  DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  // The size is returned either way, so a caller can ask first with a null buffer: "abc" needs 4,
  // and a buffer of 3 is left untouched.
  if (lpDst && nSize >= needed)
    std::memcpy(lpDst, expanded.c_str(), needed);
  return needed;
}

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::string> value;
  {
    std::lock_guard lock(gEnvironmentMutex);
    value = lookup(lpName);
  }
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // The two results differ by the terminator: for "abc" a buffer of 3 returns 4, while a
  // successful copy returns 3.
  if (!lpBuffer || nSize < value->size() + 1)
    return static_cast<DWORD>(value->size() + 1);
  std::memcpy(lpBuffer, value->c_str(), value->size() + 1);
  return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  if (!lpName || !*lpName || std::strchr(lpName, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(gEnvironmentMutex);
  // Reuses the stored spelling, so setting path while Path exists changes Path and adds no second
  // variable.
  std::string name = setName(lpName).value_or(lpName);
  int rc = lpValue ? ::setenv(name.c_str(), lpValue, 1) : ::unsetenv(name.c_str());
  if (rc != 0) {
    platform::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
