// platform/win/tests/shared_memory_test.cpp - named blocks: sharing, rights, lifetime

#include "platform/win/shared_memory.h"

#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/security.h"
#include "platform/win/tests/scratch_accounts.h"
#include "platform/win/tests/scratch_machines.h"

#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::win::test::ScratchAccounts;
using platform::win::test::ScratchMachines;

// Exercises named memory blocks through the Windows mapping calls: how handles and views keep a
// block alive, which requests are refused, and what other accounts may do with it. Each test makes
// its block under a name that ends in this process's pid, so runs side by side do not meet in the
// shared namespace. Access from outside is tried from a forked child or through asUser, which
// report back with small numbers. The last test also goes below the API, to the files in /dev/shm
// that carry the blocks.
std::string uniqueName(const char* base) {
  return std::string("Global\\") + base + std::to_string(::getpid());
}

class SharedMemoryTest : public ScratchMachines {};

// Releases the holders one at a time (first handle, second handle, view) and looks the name up
// after each step; it may vanish only after the last.
TEST_F(SharedMemoryTest, SecondOpenSharesTheBlockUntilTheLastHolderGoes) {
  const std::string name = uniqueName("block");
  // Cleared so that the check below sees what this creation reported and not a leftover code.
  SetLastError(0);
  HANDLE first = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 48,
                                    name.c_str());
  ASSERT_NE(first, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // A length of 0 maps the whole block.
  auto* view = static_cast<BYTE*>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::vector<BYTE>(view, view + 48), std::vector<BYTE>(48, 0)); // zero-filled
  view[0] = 42;

  // Creating again opens the same block; a child process sees what was written.
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 48,
                                    name.c_str());
  ASSERT_NE(again, nullptr);
  // The call succeeds either way, so the last error is the only sign that an existing block was
  // opened instead of a new one made.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child inherits the parent's view through fork, but opens the block by name on purpose:
    // that is the route an unrelated process would take.
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    auto* seen = h ? static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 48)) : nullptr;
    ::_exit(seen && seen[0] == 42 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A view outlives its handle; the name lives while any holder does.
  CloseHandle(first);
  EXPECT_EQ(view[0], 42);
  // At this point the second handle and the view still hold the block.
  HANDLE reopened = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  EXPECT_NE(reopened, nullptr);
  CloseHandle(reopened);
  CloseHandle(again);
  HANDLE stillHere = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  EXPECT_NE(stillHere, nullptr) << "the view still holds the block";
  CloseHandle(stillHere);
  EXPECT_TRUE(UnmapViewOfFile(view));
  SetLastError(0);
  // Handles and view are gone, so the name is too; opening must fail as not found, not as denied.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SharedMemoryTest, RequestsThatCannotBeMetAreRefused) {
  const std::string name = uniqueName("refused");
  struct Case {
    const char* what;
    // INVALID_HANDLE_VALUE asks for a block without a file behind it; another value asks for a
    // mapped file, which is refused.
    HANDLE file;
    DWORD protect, size;
    // May point into the local name string, which therefore must stay unchanged while the table is
    // in use.
    const char* name;
    DWORD error;
  } cases[] = {
      {"no name", INVALID_HANDLE_VALUE, PAGE_READWRITE, 48, nullptr, ERROR_INVALID_PARAMETER},
      {"name with a slash", INVALID_HANDLE_VALUE, PAGE_READWRITE, 48, "a/b", ERROR_INVALID_NAME},
      {"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, name.c_str(), ERROR_INVALID_PARAMETER},
      {"executable pages", INVALID_HANDLE_VALUE, 0x40, 48, name.c_str(), ERROR_INVALID_PARAMETER},
      {"a file", reinterpret_cast<HANDLE>(0x1234), PAGE_READWRITE, 48, name.c_str(),
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that an error left by the case before cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, 0, c.size, c.name), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                name.c_str());
  ASSERT_NE(h, nullptr);
  HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(readOnly, nullptr);
  // The rights asked for when the handle was opened bound its views: this account made the block
  // and may write it, yet not through a handle opened for reading.
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // 8192 bytes are asked of a block made with 4096.
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 8192), nullptr); // beyond the block
  // An ordinary variable's address, where no view was ever mapped.
  EXPECT_FALSE(UnmapViewOfFile(&h));
  CloseHandle(readOnly);
  CloseHandle(h);
}

class SharedMemoryRightsTest : public ScratchAccounts {};

// Compares two blocks, one with an explicit list and one without a descriptor, so that the
// outsider's read access is shown to come from the list.
TEST_F(SharedMemoryRightsTest, OthersMayReadButOnlyTheOwnerWrites) {
  // Everyone read, the own account all: the block of a service's counters.
  PSID worldSid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-1-0", &worldSid));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> user(256);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), 256, &size));
  CloseHandle(token);
  // The SID lies in the same buffer as the TOKEN_USER that points to it, so user must stay alive
  // and unresized until the SID has been copied into the list.
  PSID ownSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // 8 bytes for the list's header, then for each entry 8 bytes and its SID. S-1-1-0 is 12 bytes
  // long, so its entry takes 20.
  std::vector<BYTE> dacl(8 + 8 + GetLengthSid(worldSid) + 8 + GetLengthSid(ownSid));
  auto* acl = reinterpret_cast<PACL>(dacl.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(dacl.size()), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, worldSid));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, ownSid));
  // Adding an entry copies the SID, so the converted one is no longer needed.
  LocalFree(worldSid);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

  const std::string name = uniqueName("counters");
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 48, name.c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  // Without a descriptor only the owner gets in.
  const std::string privateName = uniqueName("private");
  HANDLE priv = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 48,
                                   privateName.c_str());
  ASSERT_NE(priv, nullptr);

  // Builds the action for asUser, with name and access captured by value because the inner lambda
  // outlives this call's parameters. It gives 0 for opened, 5 for access denied and 1 for other
  // errors, so a name that is merely not found cannot pass for a refusal.
  auto opens = [](const std::string& n, DWORD access) {
    return [n, access] {
      HANDLE m = OpenFileMappingA(access, FALSE, n.c_str());
      if (m)
        return 0;
      return GetLastError() == ERROR_ACCESS_DENIED ? 5 : 1;
    };
  };
  EXPECT_EQ(asUser(outsider_, opens(name, FILE_MAP_READ)), 0);
  // Same block and same account as the line before; just the access differs, and the list grants
  // everyone reading alone.
  EXPECT_EQ(asUser(outsider_, opens(name, FILE_MAP_WRITE)), 5);
  EXPECT_EQ(asUser(outsider_, opens(privateName, FILE_MAP_READ)), 5);
  CloseHandle(priv);
  CloseHandle(h);
}

// Another account makes the block first, writable by all: the one who asks for it then
// is refused rather than handed a block whose maker may still write it.
TEST_F(SharedMemoryRightsTest, ABlockAnotherAccountMadeFirstIsRefused) {
  const std::string name = uniqueName("squatted");
  // The block's file, learnt from one made and gone again.
  auto entries = [] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
      names.push_back(entry.path().filename().string());
    return names;
  };
  // The file name is found by comparison: the entry present while the probe exists but absent from
  // this list. The test thus need not know how block names map to file names.
  std::vector<std::string> before = entries();
  HANDLE probe = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 48,
                                    name.c_str());
  ASSERT_NE(probe, nullptr);
  std::string file;
  for (const std::string& entry : entries())
    if (std::find(before.begin(), before.end(), entry) == before.end())
      file = entry;
  // The probe is the block's last holder, so closing it removes the file and frees the name for
  // the outsider.
  CloseHandle(probe);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(asUser(outsider_,
                   [&] {
                     // O_EXCL makes the call fail if the file is still there, so success proves
                     // that the outsider is its maker. The listing gives bare names, hence the
                     // added slash.
                     int fd = ::shm_open(("/" + file).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                     // The umask may have cut the mode given at creation, so it is set again. The
                     // size matches the 48 bytes requested below, leaving the owner as the
                     // difference.
                     return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::ftruncate(fd, 48) == 0 ? 0 : 1;
                   }),
            0);
  HANDLE taken = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 48,
                                    name.c_str());
  EXPECT_EQ(taken, nullptr) << "the squatter's block was taken as the caller's";
  // An existing block of one's own gives a handle and ERROR_ALREADY_EXISTS; here the handle must
  // be null and the error a denial.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  if (taken)
    CloseHandle(taken);
  ::shm_unlink(("/" + file).c_str());
}

} // namespace
