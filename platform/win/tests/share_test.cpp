// platform/win/tests/share_test.cpp - the share table: add, read, change, remove, paths to it

#include "platform/win/share.h"

#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/path.h"
#include "platform/win/tests/scratch_accounts.h"
#include "platform/win/tests/sid_text.h"
#include "platform/win/tests/scratch_machines.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::win::test::sidBytes;
using platform::win::test::sidText;

using platform::win::test::ScratchAccounts;
using platform::win::test::ScratchMachines;


// An absolute descriptor whose DACL allows each SID all access, inherited (flags 3).
struct Descriptor {
  // Measures first, then builds: the list needs its 8-byte header plus, for each entry, 8 bytes of
  // entry header and mask and the SID itself. S-1-5-32-544 is 16 bytes long, so a list with that
  // one SID takes 8 + 8 + 16 = 32.
  explicit Descriptor(std::vector<const char*> sids) {
    DWORD size = sizeof(ACL);
    for (const char* s : sids) {
      sids_.push_back(sidBytes(s));
      size += 8 + static_cast<DWORD>(sids_.back().size());
    }
    // Must reach its final size before the pointer is taken; a later resize could move the bytes
    // away from under the list.
    dacl_.resize(size);
    auto* acl = reinterpret_cast<PACL>(dacl_.data());
    InitializeAcl(acl, size, ACL_REVISION);
    for (auto& sid : sids_)
      AddAccessAllowedAceEx(acl, ACL_REVISION, 3, GENERIC_ALL, sid.data());
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  }
  // Holds a pointer into dacl_, not the list itself, so the object must outlive each call that is
  // given &sd, and a copy would still point at the original's list.
  SECURITY_DESCRIPTOR sd;

private:
  // Kept from the measuring loop so that the second loop adds exactly the SIDs that were counted;
  // the list then has its own copies.
  std::vector<std::vector<BYTE>> sids_;
  std::vector<BYTE> dacl_;
};

// The SIDs of a descriptor's DACL, as texts.
std::vector<std::string> daclSids(PSECURITY_DESCRIPTOR sd) {
  // A null descriptor, one that cannot be read and one without a list all give an empty vector, so
  // a comparison with expected SIDs fails instead of crashing.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  std::vector<std::string> sids;
  if (!sd || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !dacl)
    return sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    LPVOID ace = nullptr;
    GetAce(dacl, i, &ace);
    LPSTR text = nullptr;
    // SidStart is the first DWORD of a SID stored inside the entry, so its address is the SID's
    // address. The cast fits entries of the access-allowed kind, which is what Descriptor adds.
    ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
    // Copies the text, so the system's buffer can be freed at once.
    sids.push_back(text);
    LocalFree(text);
  }
  return sids;
}

// Gives a null pointer a text of its own, so a missing string fails a comparison readably instead
// of being read through.
std::string text(LPCWSTR wide) { return wide ? platform::utf16ToUtf8(wide) : "(null)"; }

// Sets up two kinds of share on BETA: a folder on drive C that tests may share through the table,
// and shares/data, which counts as a share by merely being there.
class ShareTest : public ScratchMachines {
protected:
  void SetUp() override {
    // Goes first because beta_ belongs to the base fixture and the folders below are made under
    // it.
    ScratchMachines::SetUp();
    std::filesystem::create_directories(beta_ + "/drives/c/exch/Add-ins");
    std::filesystem::create_directories(beta_ + "/shares/data");
  }
  // A level-502 record for the strings given.
  SHARE_INFO_502 info(PSECURITY_DESCRIPTOR sd = nullptr) {
    // The record only points into the fixture's strings, so a test that alters name_, remark_ or
    // path_ alters what an existing record says. Without an argument the record carries no
    // permission list.
    return SHARE_INFO_502{name_.data(), STYPE_DISKTREE, remark_.data(), 0, SHI_USES_UNLIMITED, 0,
                          path_.data(), nullptr, 0, sd};
  }
  // These strings are not const because the structures and calls take pointers to writable text.
  std::u16string server_ = u"\\\\BETA";
  std::u16string name_ = u"Add-ins";
  std::u16string remark_ = u"made by a test";
  std::u16string path_ = u"C:\\exch\\Add-ins";
};

// Follows one share through its whole life; each stage relies on the one before, so the calls that
// change the table are asserted and stop the test when they fail.
TEST_F(ShareTest, AddedShareIsReachedByItsNameAndKeepsItsPermissionList) {
  Descriptor first({"S-1-5-32-544"});
  SHARE_INFO_502 add = info(&first.sd);
  DWORD parmErr = 0;
  ASSERT_EQ(NetShareAdd(server_.data(), 502, reinterpret_cast<LPBYTE>(&add), &parmErr),
            NERR_Success);

  // The share's folder is reached through the path, any case, from this machine.
  HANDLE file = CreateFileA("\\\\beta\\ADD-INS\\note.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(file);
  EXPECT_TRUE(std::filesystem::exists(beta_ + "/drives/c/exch/Add-ins/note.txt"));

  LPBYTE buffer = nullptr;
  // Asked for in capitals but expected back as "Add-ins": lookup ignores case, while the stored
  // spelling stays as it was added.
  std::u16string asked = u"ADD-INS";
  ASSERT_EQ(NetShareGetInfo(server_.data(), asked.data(), 502, &buffer), NERR_Success);
  // The strings and the descriptor are reached through pointers in the returned record, so
  // everything is compared before the buffer is freed.
  auto* got = reinterpret_cast<SHARE_INFO_502*>(buffer);
  EXPECT_EQ(text(got->shi502_netname), "Add-ins");
  EXPECT_EQ(text(got->shi502_path), "C:\\exch\\Add-ins");
  EXPECT_EQ(text(got->shi502_remark), "made by a test");
  EXPECT_EQ(got->shi502_type, STYPE_DISKTREE);
  EXPECT_EQ(got->shi502_max_uses, SHI_USES_UNLIMITED);
  EXPECT_EQ(daclSids(got->shi502_security_descriptor), std::vector<std::string>{"S-1-5-32-544"});
  NetApiBufferFree(buffer);

  // A new list through level 502; level 2 changes the remark and keeps the list.
  Descriptor second({"S-1-5-32-544", "S-1-5-32-545"});
  SHARE_INFO_502 change = info(&second.sd);
  ASSERT_EQ(NetShareSetInfo(server_.data(), name_.data(), 502, reinterpret_cast<LPBYTE>(&change),
                            &parmErr),
            NERR_Success);
  std::u16string newRemark = u"changed";
  // A level 2 record has no descriptor field, so it cannot say anything about the list. The use
  // limit goes from unlimited to 10 to show that the other fields do take effect.
  SHARE_INFO_2 level2{name_.data(), STYPE_DISKTREE, newRemark.data(), 0, 10, 0, path_.data(),
                      nullptr};
  ASSERT_EQ(NetShareSetInfo(server_.data(), name_.data(), 2, reinterpret_cast<LPBYTE>(&level2),
                            &parmErr),
            NERR_Success);
  ASSERT_EQ(NetShareGetInfo(server_.data(), name_.data(), 502, &buffer), NERR_Success);
  // Taken anew, since the earlier record went with its buffer.
  got = reinterpret_cast<SHARE_INFO_502*>(buffer);
  EXPECT_EQ(text(got->shi502_remark), "changed");
  EXPECT_EQ(got->shi502_max_uses, 10u);
  EXPECT_EQ(daclSids(got->shi502_security_descriptor),
            (std::vector<std::string>{"S-1-5-32-544", "S-1-5-32-545"}));
  NetApiBufferFree(buffer);

  // Removed: the name is gone, the folder stays.
  ASSERT_EQ(NetShareDel(server_.data(), name_.data(), 0), NERR_Success);
  EXPECT_EQ(NetShareGetInfo(server_.data(), name_.data(), 2, &buffer), NERR_NetNameNotFound);
  // note.txt still exists on disk, so this error can only come from the share name no longer being
  // known.
  EXPECT_EQ(platform::win::resolvePath("\\\\BETA\\Add-ins\\note.txt").code(),
            HRESULT_FROM_WIN32(ERROR_BAD_NET_NAME));
  EXPECT_TRUE(std::filesystem::exists(beta_ + "/drives/c/exch/Add-ins/note.txt"));
}

// Adds nothing to the table: the shares read here come from the shares/data folder and from drive
// C.
TEST_F(ShareTest, FolderAndAdministrativeSharesAreReadToo) {
  LPBYTE buffer = nullptr;
  std::u16string data = u"DATA", drive = u"c$";
  ASSERT_EQ(NetShareGetInfo(server_.data(), data.data(), 2, &buffer), NERR_Success);
  EXPECT_EQ(text(reinterpret_cast<SHARE_INFO_2*>(buffer)->shi2_netname), "data");
  // Copied out as a string, because the path has to survive the freeing of the buffer on the next
  // line.
  const std::string folderPath = text(reinterpret_cast<SHARE_INFO_2*>(buffer)->shi2_path);
  NetApiBufferFree(buffer);
  // The local path of a folder share is its POSIX folder, which path.h reads back.
  auto resolved = platform::win::resolvePath(folderPath);
  ASSERT_TRUE(resolved);
  // Both sides are made canonical, so links or a different spelling of the same folder do not
  // matter.
  EXPECT_EQ(std::filesystem::canonical(*resolved), std::filesystem::canonical(beta_ + "/shares/data"));

  ASSERT_EQ(NetShareGetInfo(server_.data(), drive.data(), 502, &buffer), NERR_Success);
  // Administrative shares carry STYPE_SPECIAL on top of the disk type, so comparing with
  // STYPE_DISKTREE alone would fail.
  EXPECT_EQ(reinterpret_cast<SHARE_INFO_502*>(buffer)->shi502_type, STYPE_DISKTREE | STYPE_SPECIAL);
  NetApiBufferFree(buffer);
  auto viaDrive = platform::win::resolvePath("\\\\BETA\\C$\\exch\\Add-ins");
  ASSERT_TRUE(viaDrive);
  EXPECT_EQ(*viaDrive, beta_ + "/drives/c/exch/Add-ins");

  LPBYTE dc = nullptr;
  std::u16string none, other = u"ELSEWHERE";
  ASSERT_EQ(NetGetDCName(nullptr, none.data(), &dc), NERR_Success);
  // The buffer is one wide string, not a record, and the server name in it starts with two
  // backslashes.
  EXPECT_EQ(text(reinterpret_cast<LPCWSTR>(dc)), "\\\\ALPHA");
  NetApiBufferFree(dc);
  EXPECT_EQ(NetGetDCName(nullptr, other.data(), &dc), NERR_DCNotFound);
}

TEST_F(ShareTest, BadRequestsGetWindowsCodes) {
  // Put in the table first so that the "same name again" case has something to collide with; that
  // case writes the name in lower case.
  SHARE_INFO_502 good = info();
  ASSERT_EQ(NetShareAdd(server_.data(), 502, reinterpret_cast<LPBYTE>(&good), nullptr),
            NERR_Success);
  // Zero bytes make a descriptor of revision 0, where SECURITY_DESCRIPTOR_REVISION is 1.
  std::vector<BYTE> garbage(64, 0);
  struct Case {
    const char* what;
    std::u16string server, name, path;
    DWORD level;
    PSECURITY_DESCRIPTOR sd;
    NET_API_STATUS want;
    // The field the call blames, reported through its last argument. It is non-zero just for the
    // cases that want ERROR_INVALID_PARAMETER, where the code alone would not tell a bad path from
    // a bad descriptor.
    DWORD wantParm;
  } cases[] = {
      {"same name again", u"BETA", u"add-ins", u"C:\\exch", 502, nullptr, NERR_DuplicateShare, 0},
      {"name of a folder share", u"BETA", u"Data", u"C:\\exch", 2, nullptr, NERR_DuplicateShare, 0},
      {"drive share's name", u"BETA", u"C$", u"C:\\exch", 2, nullptr, NERR_DuplicateShare, 0},
      {"folder not there", u"BETA", u"new", u"C:\\none", 2, nullptr, NERR_UnknownDevDir, 0},
      {"climbs out", u"BETA", u"new", u"C:\\exch\\..\\..", 2, nullptr, ERROR_INVALID_PARAMETER,
       SHARE_PATH_PARMNUM},
      {"outside the machine", u"BETA", u"new", u"/etc", 2, nullptr, ERROR_INVALID_PARAMETER,
       SHARE_PATH_PARMNUM},
      {"relative path", u"BETA", u"new", u"exch", 2, nullptr, ERROR_INVALID_PARAMETER,
       SHARE_PATH_PARMNUM},
      {"bad name", u"BETA", u"a\\b", u"C:\\exch", 2, nullptr, ERROR_INVALID_NAME, 0},
      {"bad descriptor", u"BETA", u"new", u"C:\\exch", 502, garbage.data(),
       ERROR_INVALID_PARAMETER, SHARE_FILE_SD_PARMNUM},
      {"level 1", u"BETA", u"new", u"C:\\exch", 1, nullptr, ERROR_INVALID_LEVEL, 0},
      {"unknown server", u"NOSUCH", u"new", u"C:\\exch", 2, nullptr, ERROR_BAD_NETPATH, 0},
  };
  for (Case& c : cases) {
    // One record serves each level: SHARE_INFO_502 begins with the same eight fields as
    // SHARE_INFO_2, and SHARE_INFO_1 is the first three of them. The descriptor at the end matters
    // at level 502 alone.
    SHARE_INFO_502 add{c.name.data(), STYPE_DISKTREE, remark_.data(), 0, SHI_USES_UNLIMITED, 0,
                       c.path.data(), nullptr, 0, c.sd};
    // Reset for each case, so an index left by an earlier refusal cannot pass for this one's.
    DWORD parmErr = 0;
    EXPECT_EQ(NetShareAdd(c.server.data(), c.level, reinterpret_cast<LPBYTE>(&add), &parmErr),
              c.want)
        << c.what;
    EXPECT_EQ(parmErr, c.wantParm) << c.what;
  }
  std::u16string data = u"data", missing = u"missing";
  // Unlike a share in the table, one that exists as a folder can be read but not changed, although
  // its name is found.
  SHARE_INFO_2 level2{data.data(), STYPE_DISKTREE, remark_.data(), 0, 1, 0, path_.data(), nullptr};
  EXPECT_EQ(NetShareSetInfo(server_.data(), data.data(), 2, reinterpret_cast<LPBYTE>(&level2),
                            nullptr),
            static_cast<NET_API_STATUS>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(NetShareDel(server_.data(), missing.data(), 0), NERR_NetNameNotFound);
}

class ShareRightsTest : public ScratchAccounts {};

TEST_F(ShareRightsTest, OnlyThoseWhoMayWriteTheRegistryAddShares) {
  std::filesystem::create_directories(alpha_ + "/drives/c/dir");
  // Owns its strings and returns a plain number, so the same request can be made through asUser
  // and directly.
  auto add = [] {
    std::u16string name = u"dir", remark = u"", path = u"C:\\dir";
    SHARE_INFO_2 info{name.data(), STYPE_DISKTREE, remark.data(), 0, SHI_USES_UNLIMITED, 0,
                      path.data(), nullptr};
    return static_cast<int>(NetShareAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), nullptr));
  };
  // The refused attempt comes first: had it worked, the second call would find the name taken. The
  // second call's success then shows that the arguments were good and that the account made the
  // difference.
  EXPECT_EQ(asUser(outsider_, add), ERROR_ACCESS_DENIED);
  EXPECT_EQ(add(), 0);
}

} // namespace
