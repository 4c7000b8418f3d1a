// clientext/FileWritersBySecurity.cpp - the writers probe over GetFileSecurityA

#include "clientext/FileWritersBySecurity.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/win/security.h"

#include <vector>

namespace {

// Reads a file's owner, group and access list and reduces them to who may write. The descriptor is
// fetched as one block, the owner and group are turned into account names, and each allow entry
// with a write right is then skipped for the owner or charged to the group or to others. The known
// flag is set only on the two paths that reach a full answer, so callers must look at it before
// the other fields.
constexpr char kEveryoneSid[] = "S-1-1-0";
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
constexpr const char *kTraceUnreadable =
    "ProbeFileWritersBySecurity: the security of '%s' cannot be read (error %u)";

bool accountName(PSID sid, std::string &name) {
  char text[256] = {};
  char domain[256] = {};
  DWORD textSize = sizeof text;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use{};
  if (!sid || !LookupAccountSidA(nullptr, sid, text, &textSize, domain, &domainSize, &use))
    return false;
  name = text;
  return true;
}

} // namespace

FileWriters ProbeFileWritersBySecurity(const std::string &path) {
  FileWriters writers;
  const SECURITY_INFORMATION parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // The first call only asks for the size; needed left at 0 means the descriptor could not be
  // read.
  GetFileSecurityA(path.c_str(), parts, nullptr, 0, &needed);
  if (needed == 0) {
    Trace(1, kTraceUnreadable, path.c_str(), static_cast<unsigned>(GetLastError()));
    return writers;
  }
  std::vector<BYTE> block(needed);
  if (!GetFileSecurityA(path.c_str(), parts, block.data(), needed, &needed)) {
    Trace(1, kTraceUnreadable, path.c_str(), static_cast<unsigned>(GetLastError()));
    return writers;
  }
  auto *descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(block.data());
  // owner, group and dacl will point into block, so block must outlive the walk over the entries.
  PSID owner = nullptr;
  PSID group = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      !GetSecurityDescriptorGroup(descriptor, &group, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ||
      !accountName(owner, writers.owner) || !accountName(group, writers.group))
    return writers;
  if (!present || !dacl) {
    // No list at all lets everyone do everything.
    writers.othersMayWrite = true;
    writers.known = true;
    return writers;
  }
  PSID everyone = nullptr;
  ConvertStringSidToSidA(kEveryoneSid, &everyone);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void *entry = nullptr;
    // A fresh result drops the findings of the entries already walked.
    if (!GetAce(dacl, i, &entry)) {
      LocalFree(everyone);
      return FileWriters{};
    }
    auto *ace = static_cast<PACCESS_ALLOWED_ACE>(entry);
    // An inherit-only entry applies to children and not to this object; one of the four write
    // rights is enough to count.
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (ace->Header.AceFlags & INHERIT_ONLY_ACE) || (ace->Mask & kWriteRights) == 0)
      continue;
    auto sid = reinterpret_cast<PSID>(&ace->SidStart);
    if (EqualSid(sid, owner))
      continue;
    // When the file's group is Everyone itself, the entry counts as others and not as group.
    if (EqualSid(sid, group) && !(everyone && EqualSid(sid, everyone)))
      writers.groupMayWrite = true;
    else
      writers.othersMayWrite = true;
  }
  LocalFree(everyone);
  writers.known = true;
  return writers;
}
