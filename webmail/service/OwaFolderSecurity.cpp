// webmail/service/OwaFolderSecurity.cpp - access lists of the PnOwa folder on a front end

#include "webmail/service/OwaFolderSecurity.h"

#include "webmail/service/PnOWAServiceModule.h"

#include "common/ExecutionTrace.h"

#include "platform/base/format_message.h"
#include "platform/base/last_error.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/win/account.h"
#include "platform/win/security.h"
#include "platform/win/system_info.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr const char* kMetabasePath = "IIS://%s/W3SVC/1/Root";
constexpr const char* kAnonymousProperty = "AnonymousUserName";
constexpr const char* kAnonymousPrefix = "IUSR_";
constexpr const char* kGotAnonTrace = "GetAnonNameFromServerName got domain/name '%s' from metabase on '%s'";
constexpr const char* kBindFailedTrace = "GetAnonNameFromServerName:ADsGetObject for '%s' failed 0x%x";
constexpr const char* kGetFailedTrace = "GetAnonNameFromServerName:Get for 'AnonymousUserName' failed 0x%x";
constexpr const char* kGuessTrace = "GetAnonNameFromServerName guessing that anon name is '%s'";
constexpr const char* kNoAccountTrace = "SecureOwaFolder found no account '%s', left out";
constexpr const char* kSetFailedTrace = "SecureOwaFolder failed to set the access list of '%s': %s";
constexpr const char* kSecuredTrace = "SecureOwaFolder secured '%s' for anon '%s' group '%s'";

// On a folder the execute right is the right to pass through, so one mask serves both the folder
// and the settings file.
constexpr DWORD kRead = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
// Reaching the settings file and the upload folder, and nothing else in PnOwa.
constexpr DWORD kPassThrough = FILE_TRAVERSE;
// Making files (or a folder per upload) in the upload folder without listing it.
constexpr DWORD kUpload = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE;
// An entry with these flags is handed on to files and folders made inside. One with flags 0 holds
// for the object itself alone, which keeps the pages' rights on PnOwa from reaching its contents.
constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The SID of an account of this machine, or none.
std::optional<std::vector<BYTE>> sidOf(const std::string& account) {
  if (account.empty())
    return std::nullopt;
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use{};
  // Called without buffers only to learn the sizes; it fails even for an account that exists. A
  // SID size still 0 means that the name was not found.
  LookupAccountNameA(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0)
    return std::nullopt;
  std::vector<BYTE> sid(sidSize);
  std::vector<char> domain(domainSize + 1);
  if (!LookupAccountNameA(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(),
                          &domainSize, &use))
    return std::nullopt;
  return sid;
}

// One allowing entry: whom, which rights, and whether children inherit it. Denying entries are not
// made here; whoever is not listed has no access.
struct OwaAccessEntry {
  std::vector<BYTE> sid;
  DWORD mask;
  BYTE flags;
};

// Replaces the access list of `path` with `entries`.
bool setAccessList(const std::string& path, const std::vector<OwaAccessEntry>& entries) {
  // The entry structure ends in a DWORD that is already the start of the SID, hence the
  // subtraction. A SID of 28 bytes takes 12 - 4 + 28 = 36 bytes after the 8 of the list header. A
  // size too small would make AddAccessAllowedAceEx fail.
  DWORD size = sizeof(ACL);
  for (const OwaAccessEntry& entry : entries)
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(entry.sid.size());
  std::vector<BYTE> aclBuffer(size);
  auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
  SECURITY_DESCRIPTOR descriptor{};
  // Once a step fails the later ones are skipped, so GetLastError below still tells of the step
  // that failed.
  bool ok = InitializeAcl(acl, size, ACL_REVISION) != FALSE;
  for (const OwaAccessEntry& entry : entries)
    ok = ok && AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.mask,
                                     const_cast<BYTE*>(entry.sid.data())) != FALSE;
  // Only the access list is replaced; owner and group stay as they are.
  ok = ok && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
       SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, &descriptor);
  if (!ok)
    Trace(1, kSetFailedTrace, path.c_str(), platform::errorText(GetLastError()).c_str());
  return ok;
}

// Empty on failure; sidOf then finds no account, and SecureOwaFolder traces it and goes on.
std::string ownAccount() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

} // namespace

// A failed bind, a failed read and a value that is not a string all end in the guess, so the
// result is never empty: for WEB1 it is "IUSR_WEB1". The trace tells which of the two ways gave
// the name.
std::string GetAnonNameFromServerName(const std::string& server) {
  char path[600];
  std::snprintf(path, sizeof path, kMetabasePath, server.c_str());
  const std::u16string widePath = platform::com::utf8ToWide(path);
  platform::com::ComPtr<IADs> root;
  HRESULT hr = ADsGetObject(reinterpret_cast<LPCWSTR>(widePath.c_str()), IID_IADs, root.putVoid());
  if (FAILED(hr)) {
    Trace(1, kBindFailedTrace, path, static_cast<unsigned>(hr));
  } else {
    platform::com::Variant value;
    platform::com::Bstr property = platform::com::Bstr::fromUtf8(kAnonymousProperty);
    hr = root->Get(property.get(), &value);
    if (SUCCEEDED(hr) && value.vt == VT_BSTR && value.bstrVal) {
      std::string name = platform::com::wideToUtf8(platform::com::bstrView(value.bstrVal));
      Trace(3, kGotAnonTrace, name.c_str(), server.c_str());
      return name;
    }
    Trace(1, kGetFailedTrace, static_cast<unsigned>(hr));
  }
  std::string guess = kAnonymousPrefix + server;
  Trace(1, kGuessTrace, guess.c_str());
  return guess;
}

// Only the first backslash divides: "A\b\c" gives the domain "A" and the name "b\c".
void SplitDomainAndName(const std::string& server, const std::string& account, std::string* name,
                        std::string* domain) {
  size_t slash = account.find('\\');
  if (slash == std::string::npos) {
    *domain = server;
    *name = account;
    return;
  }
  *domain = account.substr(0, slash);
  *name = account.substr(slash + 1);
}

// Works out the accounts first, then builds four lists that all start from the same full-control
// entries, and only then touches the share. A missing account shortens the lists but does not make
// the result false; only a list that cannot be set does.
bool SecureOwaFolder(const std::string& frontEnd) {
  CPnOWAServiceModule& module = Module();
  const std::string anonAccount = GetAnonNameFromServerName(frontEnd);
  std::string anonName, anonDomain;
  SplitDomainAndName(frontEnd, anonAccount, &anonName, &anonDomain);
  const std::string group =
      CPnOWAServiceModule::GetProfileString(kParametersSection, kGroupNameValue, "");

  std::vector<OwaAccessEntry> keepers; // full control: the service and the administrators
  for (const std::string& account : {ownAccount(), module.administratorsGroup}) {
    if (auto sid = sidOf(account))
      keepers.push_back({*sid, GENERIC_ALL, kInherited});
    else
      Trace(1, kNoAccountTrace, account.c_str());
  }
  std::optional<std::vector<BYTE>> anon = sidOf(anonName);
  if (!anon)
    Trace(1, kNoAccountTrace, anonName.c_str());
  std::optional<std::vector<BYTE>> users = sidOf(group);
  // No group name is a permitted setting and passes silently; a name that is set but not found is
  // traced.
  if (!users && !group.empty())
    Trace(1, kNoAccountTrace, group.c_str());

  const std::string owa = "\\\\" + frontEnd + "\\" + kAddinsShare + "\\" + kOwaFolder;
  std::vector<OwaAccessEntry> folder = keepers;
  if (users)
    folder.push_back({*users, kRead, 0});
  if (anon)
    folder.push_back({*anon, kPassThrough, 0});
  std::vector<OwaAccessEntry> uploads = keepers;
  if (anon)
    uploads.push_back({*anon, kUpload, 0});
  std::vector<OwaAccessEntry> settings = keepers;
  // A file has no children, so the inheritance flags copied from the folder entries are cleared.
  for (OwaAccessEntry& entry : settings)
    entry.flags = 0;
  if (users)
    settings.push_back({*users, kRead, 0});
  if (anon)
    settings.push_back({*anon, kRead, 0});
  std::vector<OwaAccessEntry> privateOnly = keepers;

  // In the lines that follow, the call stands before `&& ok`, so each list is attempted even after
  // an earlier one failed. With the operands swapped, a failure on PnOwa would leave the settings
  // file, logs and uploads with their former lists.
  bool ok = setAccessList(owa, folder);
  ok = setAccessList(owa + "\\" + kSettingsFileName, settings) && ok;
  ok = setAccessList(owa + "\\" + kLogsFolder, privateOnly) && ok;
  ok = setAccessList(owa + "\\" + kUploadsFolder, uploads) && ok;
  if (ok)
    Trace(3, kSecuredTrace, owa.c_str(), anonAccount.c_str(), group.c_str());
  return ok;
}
