// clientext/tests/client_test_app.h - a private machine with the extension's profile
//
// ClientProfileTest gives each test an empty machine root, an application object whose
// profile is the extension's per-user key, and raw access to that key's values, so a
// test can plant values the way an older release or another process left them.
#pragma once

#include "clientext/ClientSettings.h"

#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "common/tests/settings_test_machine.h"
#include "platform/base/win_error.h"
#include "platform/win/app.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

inline constexpr char kClientRegistryKey[] = "Qarv Systems\\Plim Compression";
inline constexpr char kClientProfileName[] = "plimclientext";

class ClientProfileTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.ready());
    app_ = std::make_unique<CWinApp>(kClientProfileName);
    app_->SetRegistryKey(kClientRegistryKey);
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(sizeof temp, temp);
    traceFile_ = std::string(temp) + "client-trace.log";
    SetTraceMode("flushed", 5, traceFile_.c_str());
  }
  void TearDown() override {
    SetTraceMode("none", 3, "");
    app_.reset();
  }

  // Everything traced since the test began.
  std::string trace() const {
    std::ifstream in(traceFile_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void putUser(const char *key, int value) {
    ASSERT_TRUE(ProfileWriteInt(kUserSettingsSection, key, value));
  }
  static void putPushed(const char *key, int value) {
    ASSERT_TRUE(ProfileWriteInt(kPushedSettingsSection, key, value));
  }
  static void putUser(const char *key, const char *value) {
    ASSERT_TRUE(ProfileWriteString(kUserSettingsSection, key, value));
  }
  static void putPushed(const char *key, const char *value) {
    ASSERT_TRUE(ProfileWriteString(kPushedSettingsSection, key, value));
  }
  static bool exists(const char *section, const char *key) {
    return ProfileGetString(section, key, "\x01missing") != "\x01missing" ||
           ProfileGetInt(section, key, -12345) != -12345;
  }
  // The bytes of a REG_SZ value as stored, terminator included.
  std::string rawString(const char *section, const char *key) {
    platform::win::UniqueKey sectionKey(app_->GetSectionKey(section));
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(sectionKey.get(), key, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      return "<missing>";
    std::string bytes(size, '\0');
    RegQueryValueExA(sectionKey.get(), key, nullptr, &type, reinterpret_cast<BYTE *>(bytes.data()),
                     &size);
    return bytes;
  }

  SettingsTestMachine machine_;
  std::unique_ptr<CWinApp> app_;
  std::string traceFile_;
};
