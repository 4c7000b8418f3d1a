// platform/win/handle.h - kernel object handles and CloseHandle
//
// Every HANDLE the layer hands out (threads, events, mutexes, files, find handles,
// processes) names a KernelObject in one process-wide table, so that a stale or
// foreign handle is refused with ERROR_INVALID_HANDLE instead of being dereferenced,
// and an object stays alive while a call is using it even if another thread closes
// its handle meanwhile.
// Failures: CloseHandle of an unknown handle returns FALSE, ERROR_INVALID_HANDLE.
#pragma once

#include "platform/base/types.h"

#include <memory>

namespace platform::win {

// Base of every object a HANDLE can name. Subclasses add their own behaviour; the
// waitable ones (events, mutexes, threads, processes) are found by dynamic_cast.
class KernelObject {
public:
  virtual ~KernelObject() = default;
};

// Enters `object` into the handle table and returns its new handle (never null and
// never INVALID_HANDLE_VALUE). Takes the table lock briefly.
HANDLE registerHandle(std::shared_ptr<KernelObject> object);

// The object a live handle names, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);

// Typed lookup: null when the handle is unknown or names another kind of object.
template <typename T> std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

// Removes the handle from the table; the object dies with its last user.
bool unregisterHandle(HANDLE handle);

// Holder that closes a handle at scope end.
class UniqueHandle {
public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release();
  void reset(HANDLE handle = nullptr);

private:
  HANDLE handle_ = nullptr;
};

} // namespace platform::win

BOOL CloseHandle(HANDLE handle);
