// platform/win/tests/environment_test.cpp - variables, their expansion, and the lock

#include "platform/win/environment.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Environment, ExpansionKeepsUnknownNamesAndReturnsTheSizeWithTerminator) {
  ASSERT_TRUE(SetEnvironmentVariableA("PLIM_TEST_DIR", "/tmp/t"));
  ASSERT_TRUE(SetEnvironmentVariableA("PLIM_TEST_EMPTY", ""));
  SetEnvironmentVariableA("PLIM_TEST_UNSET", nullptr);
  struct Case {
    const char* source;
    std::string want;
  };
  const Case cases[] = {
      {"%PLIM_TEST_DIR%\\file", "/tmp/t\\file"},
      {"%plim_test_dir%", "/tmp/t"}, // names without case
      {"a%PLIM_TEST_UNSET%b", "a%PLIM_TEST_UNSET%b"},
      {"%PLIM_TEST_UNSET%%PLIM_TEST_DIR%", "%PLIM_TEST_UNSET%/tmp/t"},
      {"[%PLIM_TEST_EMPTY%]", "[]"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"no variables", "no variables"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char buffer[64] = "";
    DWORD got = ExpandEnvironmentStringsA(c.source, buffer, sizeof buffer);
    EXPECT_EQ(got, c.want.size() + 1) << c.source;
    EXPECT_EQ(std::string(buffer), c.want) << c.source;
  }
  char small[4] = "##";
  EXPECT_EQ(ExpandEnvironmentStringsA("%PLIM_TEST_DIR%", small, sizeof small), 7u);
  EXPECT_EQ(small[0], '#') << "a short buffer is left alone";
  EXPECT_EQ(ExpandEnvironmentStringsA("%PLIM_TEST_DIR%", nullptr, 0), 7u);
}

TEST(Environment, GetAndSet) {
  ASSERT_TRUE(SetEnvironmentVariableA("PLIM_TEST_VALUE", "abc"));
  char buffer[8];
  EXPECT_EQ(GetEnvironmentVariableA("PLIM_TEST_VALUE", buffer, sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(GetEnvironmentVariableA("plim_test_value", buffer, 3), 4u) << "size with terminator";
  ASSERT_TRUE(SetEnvironmentVariableA("Plim_Test_Value", "xyz"));
  EXPECT_EQ(GetEnvironmentVariableA("PLIM_TEST_VALUE", buffer, sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "xyz") << "setting without case replaces the variable";
  ASSERT_TRUE(SetEnvironmentVariableA("PLIM_TEST_VALUE", nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("PLIM_TEST_VALUE", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  for (const char* bad : {"", "A=B"}) {
    EXPECT_FALSE(SetEnvironmentVariableA(bad, "x")) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Environment, ThreadsSetAndExpandTogether) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string name = "PLIM_TEST_THREAD" + std::to_string(t);
      std::string source = "%" + name + "%";
      for (int n = 0; n < 500; ++n) {
        std::string value = std::to_string(n);
        SetEnvironmentVariableA(name.c_str(), value.c_str());
        char buffer[32];
        if (ExpandEnvironmentStringsA(source.c_str(), buffer, sizeof buffer) != value.size() + 1 ||
            value != buffer)
          ++wrong;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
