// platform/win/registry_cached_value.cpp - a registry value read again only when it may have changed
//
// Failures: see registry_cached_value.h.

#include "platform/win/registry_cached_value.h"

#include "platform/base/win_error.h"

#include <cstring>

namespace platform::win {

// Keeps the type and bytes of one registry value together with the change count under which they
// were read. read() and dword() take the mutex, let refresh() decide whether the registry has to
// be asked again, and answer from the kept fields. refresh() does not lock by itself, so it must
// be called with the mutex held.
CachedRegistryValue::CachedRegistryValue(HKEY root, std::string subKey, std::string name)
    : root_(root), subKey_(std::move(subKey)), name_(std::move(name)) {}

void CachedRegistryValue::refresh() {
  ULONGLONG count = 0;
  // The count is taken before the value is read: a change that lands in between leaves an older
  // seen_, so the next call reads again.
  bool counted = registryChangeCount(root_, &count) == ERROR_SUCCESS;
  if (known_ && counted && count == seen_)
    return;
  ++reads_;
  known_ = false;
  present_ = false;
  UniqueKey key;
  LONG err = RegOpenKeyExA(root_, subKey_.c_str(), 0, KEY_QUERY_VALUE, key.put());
  if (err == ERROR_SUCCESS) {
    DWORD size = 0;
    err = RegQueryValueExA(key.get(), name_.c_str(), nullptr, &type_, nullptr, &size);
    if (err == ERROR_SUCCESS) {
      data_.resize(size);
      err = RegQueryValueExA(key.get(), name_.c_str(), nullptr, &type_,
                             reinterpret_cast<BYTE*>(data_.data()), &size);
      // The second query sets size to the bytes it delivered, which can be fewer than first
      // reported.
      data_.resize(size);
    }
    present_ = err == ERROR_SUCCESS;
  }
  // Found or plainly absent is an answer to keep; anything else is asked again.
  known_ = counted && (err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND);
  seen_ = count;
}

bool CachedRegistryValue::read(DWORD* type, std::string* data) {
  std::lock_guard guard(mutex_);
  refresh();
  if (!present_)
    return false;
  *type = type_;
  *data = data_;
  return true;
}

DWORD CachedRegistryValue::dword(DWORD missing) {
  std::lock_guard guard(mutex_);
  refresh();
  if (!present_ || type_ != REG_DWORD || data_.size() != sizeof(DWORD))
    return missing;
  DWORD value = 0;
  std::memcpy(&value, data_.data(), sizeof value);
  return value;
}

unsigned long long CachedRegistryValue::reads() const {
  std::lock_guard guard(mutex_);
  return reads_;
}

} // namespace platform::win
