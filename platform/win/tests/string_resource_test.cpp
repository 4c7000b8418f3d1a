// platform/win/tests/string_resource_test.cpp - LoadStringA truncation and misses

#include "platform/win/string_resource.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

TEST(StringResource, LoadStringTruncatesAndReportsMisses) {
  int module = 0;
  HINSTANCE instance = &module;
  platform::win::registerStrings(instance, {{200, "Compression Options"}});
  char buffer[8];
  EXPECT_EQ(LoadStringA(instance, 200, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "Compres");
  char big[64];
  EXPECT_EQ(LoadStringA(instance, 200, big, sizeof big), 19);
  EXPECT_STREQ(big, "Compression Options");
  EXPECT_EQ(LoadStringA(nullptr, 200, big, sizeof big), 0) << "tables are per module";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_STREQ(big, "");
}
