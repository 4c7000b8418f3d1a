// platform/mapi/mapi_alloc.h - MAPI's memory: buffers with linked further allocations
//
// Every buffer MAPI hands out (property arrays, row sets, entry ids, error records)
// comes from MAPIAllocateBuffer; the pieces it points to come from MAPIAllocateMore
// on that buffer and are freed with it by one MAPIFreeBuffer. Blocks are aligned for
// any type (16 bytes) and start zero-filled. MAPIAllocateMore may be called from
// several threads on the same buffer.
// Failures: MAPI_E_NOT_ENOUGH_MEMORY, MAPI_E_INVALID_PARAMETER (null out pointer, or
//   a parent that is not a MAPI buffer). MAPIFreeBuffer of null or of a block made by
//   MAPIAllocateMore does nothing (the latter goes with its parent) and returns 0.
#pragma once

#include "platform/base/types.h"

using LPALLOCATEBUFFER = SCODE (*)(ULONG size, LPVOID *buffer);
using LPALLOCATEMORE = SCODE (*)(ULONG size, LPVOID parent, LPVOID *buffer);
using LPFREEBUFFER = ULONG (*)(LPVOID buffer);

SCODE MAPIAllocateBuffer(ULONG size, LPVOID *buffer);
SCODE MAPIAllocateMore(ULONG size, LPVOID parent, LPVOID *buffer);
ULONG MAPIFreeBuffer(LPVOID buffer);

namespace platform::mapi {

// Holder of one MAPIAllocateBuffer block (freed at scope end unless released).
template <typename T> class MapiBuffer {
public:
  MapiBuffer() = default;
  explicit MapiBuffer(T *p) : p_(p) {}
  MapiBuffer(const MapiBuffer &) = delete;
  MapiBuffer &operator=(const MapiBuffer &) = delete;
  MapiBuffer(MapiBuffer &&other) noexcept : p_(other.release()) {}
  MapiBuffer &operator=(MapiBuffer &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~MapiBuffer() { reset(); }

  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The address to fill as an out parameter (frees what was held).
  T **put() {
    reset();
    return &p_;
  }
  void **putVoid() { return reinterpret_cast<void **>(put()); }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    if (p_)
      MAPIFreeBuffer(p_);
    p_ = p;
  }

private:
  T *p_ = nullptr;
};

} // namespace platform::mapi
