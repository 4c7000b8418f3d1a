// platform/win/handle.cpp - the process-wide handle table

#include "platform/win/handle.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <mutex>
#include <unordered_map>

namespace platform::win {
namespace {

// gTableMutex guards gTable and gNextHandle; it is a leaf lock (nothing is called
// while it is held, object destructors run after it is released).
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<UINT_PTR, std::shared_ptr<KernelObject>> objects;
  UINT_PTR next = 0x100;
};

HandleTable& table() {
  static HandleTable* instance = new HandleTable; // never destroyed: handles outlive statics
  return *instance;
}

} // namespace

HANDLE registerHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  UINT_PTR value = t.next;
  t.next += 4; // multiples of four, as Windows hands them out
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
  HandleTable& t = table();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<UINT_PTR>(handle));
    if (it != t.objects.end())
      return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool unregisterHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> doomed;
  HandleTable& t = table();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<UINT_PTR>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return true; // doomed dies here, outside the lock
}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

HANDLE UniqueHandle::release() {
  HANDLE h = handle_;
  handle_ = nullptr;
  return h;
}

void UniqueHandle::reset(HANDLE handle) {
  if (valid())
    CloseHandle(handle_);
  handle_ = handle;
}

} // namespace platform::win

BOOL CloseHandle(HANDLE handle) { return platform::win::unregisterHandle(handle) ? TRUE : FALSE; }
