// webmail/service/tests/OwaFolderSecurity_test.cpp - the PnOwa folder's access lists, used
//
// On machine ALPHA (a front end) with real scratch users: the metabase names "outsider"
// as the anonymous web account, `Group name` is the scratch users' group ("member" is
// in it). After SecureOwaFolder the lists are read back, then each user, dropped to in a
// child process, tries what a page may and may not do.

#include "webmail/service/OwaFolderSecurity.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/ExecutionTrace.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/security.h"
#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

// Makes `child` of class `className` below `parent` (an IIS:// path); with a property.
HRESULT addMetabaseNode(const std::string& parent, const char* className, const char* child,
                        const char* property = nullptr, const std::string& value = {}) {
  std::u16string path = platform::com::utf8ToWide(parent);
  ComPtr<IADsContainer> container;
  HRESULT hr = ADsGetObject(reinterpret_cast<LPCWSTR>(path.c_str()), IID_IADsContainer,
                            container.putVoid());
  if (FAILED(hr))
    return hr;
  ComPtr<IDispatch> made;
  hr = container->Create(Bstr::fromUtf8(className).get(), Bstr::fromUtf8(child).get(), made.put());
  if (FAILED(hr))
    return hr;
  ComPtr<IADs> node;
  hr = made.as(node);
  if (FAILED(hr))
    return hr;
  if (property) {
    platform::com::Variant text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(
        platform::com::utf8ToWide(value).c_str()));
    hr = node->Put(Bstr::fromUtf8(property).get(), text);
    if (FAILED(hr))
      return hr;
  }
  return node->SetInfo();
}

// Whether `path` opens for reading (or writing); for a new file, whether it is made.
bool opens(const std::string& path, DWORD access, DWORD disposition = OPEN_EXISTING) {
  HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(file);
  return true;
}

class OwaFolderSecurityTest : public platform::win::test::ScratchAccounts {
protected:
  void SetUp() override {
    ScratchAccounts::SetUp();
    if (IsSkipped())
      return;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    owa_ = alpha_ + "/shares/Add-ins/PnOwa";
    std::filesystem::create_directories(owa_ + "/logs");
    for (const char* name : {"BxSettings.qarv", "CriticalError.txt", "logs/PnOwaBackendTrace.log"})
      ASSERT_TRUE(opens(owa_ + "/" + name, GENERIC_WRITE, CREATE_NEW)) << name;
    // The children reach ALPHA's folders through the top folder.
    for (const std::string& folder : {top_, alpha_, alpha_ + "/shares", alpha_ + "/shares/Add-ins"})
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    ASSERT_EQ(addMetabaseNode("IIS://ALPHA", "IIsWebService", "W3SVC"), S_OK);
    ASSERT_EQ(addMetabaseNode("IIS://ALPHA/W3SVC", "IIsWebServer", "1"), S_OK);
    ASSERT_EQ(addMetabaseNode("IIS://ALPHA/W3SVC/1", "IIsWebVirtualDir", "Root",
                              "AnonymousUserName", "ALPHA\\" + outsider_),
              S_OK);
    UniqueKeyHolder parameters;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                            parameters.put()),
              ERROR_SUCCESS);
    Module().WriteProfileString(kParametersSection, kGroupNameValue, usersGroup_);
    Module().administratorsGroup = adminGroup_;
  }
  void TearDown() override {
    if (!IsSkipped())
      CoUninitialize();
    ScratchAccounts::TearDown();
  }

  // The access list of `path`: mask and flags by account name.
  static std::map<std::string, std::pair<DWORD, BYTE>> accessList(const std::string& path) {
    std::map<std::string, std::pair<DWORD, BYTE>> entries;
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed))
      return entries;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted);
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(acl, i, &raw))
        continue;
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      char name[256] = {}, domain[256] = {};
      DWORD nameSize = sizeof name, domainSize = sizeof domain;
      SID_NAME_USE use{};
      if (LookupAccountSidA(nullptr, &ace->SidStart, name, &nameSize, domain, &domainSize, &use))
        entries[name] = {ace->Mask, ace->Header.AceFlags};
    }
    return entries;
  }

  struct UniqueKeyHolder {
    HKEY key = nullptr;
    HKEY* put() { return &key; }
    ~UniqueKeyHolder() {
      if (key)
        RegCloseKey(key);
    }
  };

  std::string owa_;
};

TEST_F(OwaFolderSecurityTest, TheAnonymousAccountReadsTheSettingsAndWritesOnlyUploads) {
  EXPECT_EQ(GetAnonNameFromServerName("ALPHA"), "ALPHA\\" + outsider_);
  ASSERT_TRUE(SecureOwaFolder("ALPHA"));

  // Read back: full control for the administrators alone (and the service's own
  // account, the owner); the others' rights without full control.
  auto folder = accessList(owa_);
  ASSERT_TRUE(folder.count(adminGroup_)) << "no entry for the administrators";
  EXPECT_EQ(folder[adminGroup_].first, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(folder[adminGroup_].second & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  ASSERT_TRUE(folder.count(outsider_));
  EXPECT_NE(folder[outsider_].first, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(folder[outsider_].second & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0)
      << "nothing the anonymous account may do is inherited";
  EXPECT_EQ(folder[outsider_].first & FILE_LIST_DIRECTORY, 0u) << "uploads are not listed";
  ASSERT_TRUE(folder.count(usersGroup_));
  EXPECT_EQ(folder[usersGroup_].first & FILE_WRITE_DATA, 0u);
  auto settings = accessList(owa_ + "/BxSettings.qarv");
  ASSERT_TRUE(settings.count(outsider_));
  EXPECT_EQ(settings[outsider_].first & FILE_WRITE_DATA, 0u);
  EXPECT_NE(settings[outsider_].first & FILE_READ_DATA, 0u);
  EXPECT_FALSE(accessList(owa_ + "/logs").count(outsider_));

  // As the users themselves.
  const std::string settingsFile = owa_ + "/BxSettings.qarv";
  struct Case {
    const char* what;
    std::string user;
    std::function<bool()> attempt;
    bool allowed;
  } cases[] = {
      {"anonymous reads the settings", outsider_, [&] { return opens(settingsFile, GENERIC_READ); }, true},
      {"anonymous writes the settings", outsider_, [&] { return opens(settingsFile, GENERIC_WRITE); }, false},
      {"anonymous uploads", outsider_,
       [&] { return opens(owa_ + "/upload.bin", GENERIC_WRITE, CREATE_NEW); }, true},
      {"anonymous reads the critical error", outsider_,
       [&] { return opens(owa_ + "/CriticalError.txt", GENERIC_READ); }, false},
      {"anonymous reads the trace", outsider_,
       [&] { return opens(owa_ + "/logs/PnOwaBackendTrace.log", GENERIC_READ); }, false},
      {"anonymous lists the folder", outsider_,
       [&] {
         WIN32_FIND_DATAA found{};
         HANDLE search = FindFirstFileA((owa_ + "/*").c_str(), &found);
         if (search == INVALID_HANDLE_VALUE)
           return false;
         FindClose(search);
         return true;
       },
       false},
      {"users read the settings", member_, [&] { return opens(settingsFile, GENERIC_READ); }, true},
      {"users upload", member_,
       [&] { return opens(owa_ + "/member.bin", GENERIC_WRITE, CREATE_NEW); }, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(asUser(c.user, [&] { return c.attempt() ? 0 : 1; }) == 0, c.allowed) << c.what;
}

} // namespace
