// server/PerformanceArea.h - the service's 48-byte shared performance area
//
// A page-file mapping named "VoskPerfCtrsfilemap", zero-filled and mapped writable for
// the life of the run loop. Any local process may open it for reading; only the
// service's own account may write it (its list: Everyone read, the own account all).
// Nothing reads it yet; its layout is the service's own.
// Failures: traced ("failed to initialise security descriptor", "hMapObect for
// 'VoskPerfCtrsfilemap' 0x%x", "CreateFileMapping failed error %d", "MapViewOfFile
// failed %d"); the service goes on without the area.
#pragma once

#include "platform/base/types.h"

inline constexpr const char* kPerformanceAreaName = "VoskPerfCtrsfilemap";
inline constexpr DWORD kPerformanceAreaBytes = 48;

class PerformanceArea {
public:
  PerformanceArea() = default;
  PerformanceArea(const PerformanceArea&) = delete;
  PerformanceArea& operator=(const PerformanceArea&) = delete;
  ~PerformanceArea();

  // Makes and maps the area; false (traced) when it could not be.
  bool Create();
  // The mapped bytes, or null.
  BYTE* View() const { return view_; }

private:
  HANDLE mapping_ = nullptr;
  BYTE* view_ = nullptr;
};
