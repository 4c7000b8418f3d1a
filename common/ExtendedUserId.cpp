// common/ExtendedUserId.cpp - user entries in INI sections

#include "common/ExtendedUserId.h"

#include "platform/win/profile.h"

#include <cstdio>

namespace {

std::string keyName(const char* format, int index, BOOL policyForm) {
  char key[64];
  std::snprintf(key, sizeof key, format, index);
  return policyForm ? std::string(kUserIdPolicyPrefix) + key : std::string(key);
}

std::string readString(LPCSTR section, const std::string& key, LPCSTR file) {
  char value[kUserIdMaxString + 1];
  GetPrivateProfileStringA(section, key.c_str(), "", value, sizeof value, file);
  return value;
}

} // namespace

BOOL ExtendedUserId::WriteToIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm) const {
  const std::string entryId = GetEntryId().ToHexString();
  const std::string options = std::to_string(Options);
  const struct {
    const char* format;
    const std::string& value;
  } keys[] = {
      {kUserIdNameKey, GetName()}, {kUserIdIdKey, entryId},
      {kUserIdAddressKey, Address}, {kUserIdTypeKey, Type},
      {kUserIdStoreDNKey, StoreDN}, {kUserIdOptionsKey, options},
  };
  BOOL written = TRUE;
  for (const auto& k : keys) {
    if (!WritePrivateProfileStringA(section, keyName(k.format, index, policyForm).c_str(),
                                    k.value.c_str(), file))
      written = FALSE;
  }
  return written;
}

BOOL ExtendedUserId::ReadFromIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm,
                                 int defaultOptions) {
  SetName(readString(section, keyName(kUserIdNameKey, index, policyForm), file));
  GetEntryId() = ExchangeEntryId(readString(section, keyName(kUserIdIdKey, index, policyForm), file));
  Address = readString(section, keyName(kUserIdAddressKey, index, policyForm), file);
  Type = readString(section, keyName(kUserIdTypeKey, index, policyForm), file);
  StoreDN = readString(section, keyName(kUserIdStoreDNKey, index, policyForm), file);
  Options = static_cast<int>(GetPrivateProfileIntA(
      section, keyName(kUserIdOptionsKey, index, policyForm).c_str(), defaultOptions, file));
  return TRUE;
}
