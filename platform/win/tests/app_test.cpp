// platform/win/tests/app_test.cpp - the application object and its two profile homes

#include "platform/win/app.h"

#include "platform/base/win_error.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using platform::win::UniqueKey;
using platform::win::testing::TempMachine;

TEST(App, OneCurrentApplicationWhileItLives) {
  EXPECT_EQ(AfxGetApp(), nullptr);
  {
    CWinApp app;
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_STREQ(app.m_pszAppName, "platform_win_tests") << "the program's name";
    EXPECT_STREQ(app.m_pszProfileName, "platform_win_tests.INI");
    EXPECT_EQ(app.m_pszRegistryKey, nullptr);
    EXPECT_EQ(app.m_pMainWnd, nullptr);
  }
  EXPECT_EQ(AfxGetApp(), nullptr);
}

TEST(App, RegistryProfileLivesUnderTheCurrentUser) {
  TempMachine machine;
  CWinApp app("Program");
  app.SetRegistryKey("Maker\\Product");
  EXPECT_STREQ(app.m_pszProfileName, "Program");
  ASSERT_TRUE(app.WriteProfileInt("Options", "Count", -5));
  ASSERT_TRUE(app.WriteProfileString("Options", "Name", "text"));
  EXPECT_EQ(static_cast<int>(app.GetProfileIntA("Options", "Count", 1)), -5);
  EXPECT_EQ(app.GetProfileStringA("Options", "Name", "d"), "text");
  EXPECT_EQ(app.GetProfileIntA("Options", "Name", 7), 7u) << "a string is not a number";
  EXPECT_EQ(app.GetProfileStringA("Options", "Count", "d"), "d") << "a number is not a string";
  EXPECT_EQ(app.GetProfileStringA("Options", "Missing", nullptr), "");

  UniqueKey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Maker\\Product\\Program\\Options", 0,
                          KEY_READ, key.put()),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(
      RegQueryValueExA(key.get(), "Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(static_cast<int>(value), -5);

  ASSERT_TRUE(app.WriteProfileString("Options", "Name", nullptr));
  EXPECT_EQ(app.GetProfileStringA("Options", "Name", "gone"), "gone");
  key.reset();
  ASSERT_TRUE(app.WriteProfileString("Options", nullptr, nullptr));
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Maker\\Product\\Program\\Options", 0,
                          KEY_READ, key.put()),
            ERROR_FILE_NOT_FOUND);
}

TEST(App, WithoutARegistryKeyTheProfileIsAnIniFileInTheCurrentFolder) {
  TempMachine folder;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.root());
  {
    CWinApp app("Program");
    ASSERT_TRUE(app.WriteProfileInt("Options", "Count", 12));
    ASSERT_TRUE(app.WriteProfileString("Options", "Name", "text"));
    EXPECT_EQ(app.GetProfileIntA("Options", "Count", 1), 12u);
    EXPECT_EQ(app.GetProfileStringA("Options", "Name", "d"), "text");
    EXPECT_EQ(app.GetProfileStringA("Options", "Missing", "d"), "d");
  }
  std::filesystem::current_path(previous);
  std::ifstream in(folder.path("Program.INI"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[Options]\r\nCount=12\r\nName=text\r\n");
}

} // namespace
