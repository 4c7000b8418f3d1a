// clientext/tests/client_host_machine.h - a machine for the built library in the client's host
//
// The layout the README gives a machine for trying the extension: server SRV1 with the
// mailboxes and profiles of alice and bob (neither the default profile), and the built
// PlimClientExt in the client's extension list as its installer registers it.
#pragma once

#include "platform/hosts/mail_client/mail_client_extensions.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace client_host {

inline constexpr char kUserSettingsKey[] =
    "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings";

inline void layOutMachine() {
  auto builder = platform::mapi::StoreBuilder::open();
  ASSERT_TRUE(builder.ok()) << builder.detail();
  ASSERT_EQ(builder->addServer("SRV1"), S_OK);
  for (const char *alias : {"alice", "bob"}) {
    platform::mapi::UserLayout user;
    user.alias = alias;
    user.displayName = alias;
    ASSERT_EQ(builder->addUser(user), S_OK);
    ASSERT_EQ(builder->addProfile(alias, alias), S_OK);
  }
  platform::win::UniqueKey key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, platform::hosts::mail_client::kExtensionsKey, 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            0);
  std::string entry = std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111";
  ASSERT_EQ(RegSetValueExA(key.get(), "Plim Compression", 0, REG_SZ,
                           reinterpret_cast<const BYTE *>(entry.c_str()),
                           static_cast<DWORD>(entry.size() + 1)),
            0);
}

// A DWORD of the user's own settings of the extension.
inline void setUserValue(const char *name, DWORD value) {
  platform::win::UniqueKey key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, key.put(), nullptr),
            0);
  ASSERT_EQ(RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                           sizeof value),
            0);
}

// That DWORD, or 0xFFFFFFFF without one.
inline DWORD userValue(const char *name) {
  DWORD value = 0xFFFFFFFF;
  DWORD size = sizeof value;
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ, key.put()) == 0)
    RegQueryValueExA(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size);
  return value;
}

} // namespace client_host
