// platform/base/tests/entry_guard_test.cpp - exceptions never leave an entry point

#include "platform/base/entry_guard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Guards gLines inside the sink. The test reads the lines without it, which works because its
// guardEntry calls all run on the test's own thread.
std::mutex gLinesMutex;
std::vector<std::string> gLines;
void recordLine(std::string_view line) noexcept {
  std::lock_guard lock(gLinesMutex);
  // Stores a copy, so the line need not outlive the call.
  gLines.emplace_back(line);
}
} // namespace

TEST(EntryGuard, MapsExceptionsToHResults) {
  platform::setDiagnosticSink(recordLine);
  gLines.clear();
  // S_FALSE is a success code other than S_OK: it must come back unchanged and log nothing, hence
  // three lines from four calls.
  EXPECT_EQ(platform::guardEntry("Ok", [] { return S_FALSE; }), S_FALSE);
  EXPECT_EQ(platform::guardEntry("Oom", []() -> HRESULT { throw std::bad_alloc(); }),
            E_OUTOFMEMORY);
  EXPECT_EQ(platform::guardEntry("Std", []() -> HRESULT { throw std::runtime_error("boom"); }),
            E_UNEXPECTED);
  EXPECT_EQ(platform::guardEntry("Other", []() -> HRESULT { throw 42; }), E_UNEXPECTED);
  // Comes before the ASSERT, so a failure there cannot leave recordLine installed.
  platform::setDiagnosticSink(nullptr);
  ASSERT_EQ(gLines.size(), 3u);
  EXPECT_EQ(gLines[1], "Std: exception: boom");
  EXPECT_EQ(gLines[2], "Other: exception: unknown exception");
}
