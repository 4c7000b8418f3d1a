// platform/base/entry_guard.cpp - exception guard and the platform diagnostics line

#include "platform/base/entry_guard.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform {
namespace {
// Holds the sink for diagnostic lines, null meaning stderr. It is atomic because one thread may
// replace it while another reports.
std::atomic<DiagnosticSink> gSink{nullptr};
} // namespace

void setDiagnosticSink(DiagnosticSink sink) noexcept { gSink.store(sink); }

void diagnostic(std::string_view line) noexcept {
  // Loads once, so a concurrent reset cannot null the pointer between test and call.
  if (DiagnosticSink sink = gSink.load()) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void reportEntryException(std::string_view entry, const char* what) noexcept {
  try {
    std::string line(entry);
    line += ": exception: ";
    line += what ? what : "";
    diagnostic(line);
  } catch (...) {
    // Building the line can itself throw; this literal needs no allocation.
    diagnostic("entry guard: exception while reporting an exception");
  }
}

} // namespace platform
