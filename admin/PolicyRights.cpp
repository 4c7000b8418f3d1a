// admin/PolicyRights.cpp - the rights tests of the policy screens

#include "admin/PolicyRights.h"

#include "policy/PolicyCriteria.h"

#include "platform/win/file.h"
#include "platform/win/handle.h"

// Lets the file system decide what an administrator may do: a reference file either opens for
// reading and writing or it does not, and nothing is written to it.
bool PolicyRightsTest(const std::string& file) {
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(handle);
  return true;
}

// With runningOnNT true the share is not touched at all.
bool PolicyWin9xTest(bool runningOnNT, const std::string& server) {
  return runningOnNT || PolicyRightsTest(PolicySharePath(server) + kPolicyWin9xFile);
}
