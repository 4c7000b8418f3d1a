// platform/win/tests/security_test.cpp - descriptors read from one file and set on another

#include "platform/win/security.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/registry.h"
#include "platform/win/tests/scratch_accounts.h"
#include "platform/win/tests/sid_text.h"
#include "platform/win/tests/scratch_machines.h"

#include "platform/base/local_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::win::test::sidBytes;
using platform::win::test::sidText;

using platform::win::test::ScratchAccounts;
using platform::win::test::ScratchMachines;

// A file's access list as libacl writes it, numeric ids, one entry a line ("" for none).
std::string aclText(const std::string& path, acl_type_t type = ACL_TYPE_ACCESS) {
  // "(none)" stands for a list that could not be read, while an empty string means it was read and
  // holds no entries, as for a folder without a default list.
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl)
    return "(none)";
  // libacl puts the separator between entries and not after the last one, so the added newline
  // ends the last line like the others. An empty text stays empty, which lets a test compare it
  // with "".
  char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
  std::string result = text && *text ? std::string(text) + "\n" : "";
  // The text and the list are separate libacl allocations; both are released only after the text
  // has been copied into the result.
  acl_free(text);
  acl_free(acl);
  return result;
}

// Fixture with two files in the share that the calls reach as \\ALPHA\data and the checks reach as
// alpha_ + "/shares/data". A test sets rights through the Win32 calls and then looks at the same
// file through stat and libacl.
class SecurityTest : public ScratchMachines {
protected:
  void SetUp() override {
    ScratchMachines::SetUp();
    // This makes shares/data on the way to ref, so both files written next have their folders.
    std::filesystem::create_directories(alpha_ + "/shares/data/ref");
    writeFile(alpha_ + "/shares/data/ref/reference.txt", "r");
    writeFile(alpha_ + "/shares/data/target.txt", "t");
  }
  // A failed stat marks the test as failed but does not stop it; the caller then gets a
  // zero-filled struct.
  static struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  }
};

// One descriptor is read from the reference and set in three steps: rights only, then owner, group
// and rights, then the same on a folder. The order matters, because the first step needs a target
// that still has its own owner.
TEST_F(SecurityTest, OwnerGroupAndBitsTravelFromOneFileToAnother) {
  const std::string ref = alpha_ + "/shares/data/ref/reference.txt";
  // 0640 gives the owner rw-, the group r-- and others nothing, so each class has different rights
  // and a mix-up would show.
  ASSERT_EQ(::chmod(ref.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    // These ids differ from those of the root process that made the target, so the later steps can
    // tell the reference's accounts from the target's own.
    ASSERT_EQ(::chown(ref.c_str(), 1234, 5678), 0);
  }
  const struct stat before = statOf(alpha_ + "/shares/data/target.txt");

  const SECURITY_INFORMATION all =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // Four bytes cannot hold the descriptor. The call has to fail and still report the full size in
  // needed, which then sizes the real buffer.
  std::vector<BYTE> small(4);
  SetLastError(0);
  EXPECT_FALSE(GetFileSecurityA("\\\\ALPHA\\data\\ref\\reference.txt", all, small.data(),
                                static_cast<DWORD>(small.size()), &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(needed, small.size());
  std::vector<BYTE> descriptor(needed);
  ASSERT_TRUE(GetFileSecurityA("\\\\ALPHA\\data\\ref\\reference.txt", all, descriptor.data(),
                               needed, &needed));

  // The rights alone leave the owner as it is. They belong to accounts, not to places:
  // on a file of another owner they stay with the reference's owner and group.
  ASSERT_TRUE(SetFileSecurityA("\\\\ALPHA\\data\\target.txt", DACL_SECURITY_INFORMATION,
                               descriptor.data()));
  struct stat after = statOf(alpha_ + "/shares/data/target.txt");
  EXPECT_EQ(after.st_uid, before.st_uid);
  // Without root both files belong to the user running the test, so the reference's rights land in
  // the target's plain mode bits. The rest of the test needs a different owner and is skipped.
  if (!root) {
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    GTEST_SKIP() << "giving a file to another owner needs root";
  }
  // The target still belongs to its old owner, so uid 1234 and gid 5678 appear as named entries
  // and the owning user and group get nothing. The mask is the union of the named rights: rw- and
  // r-- give rw-.
  EXPECT_EQ(aclText(alpha_ + "/shares/data/target.txt"),
            "user::---\nuser:1234:rw-\ngroup::---\ngroup:5678:r--\nmask::rw-\nother::---\n");

  // Owner, group and rights together: the target is the reference again.
  ASSERT_TRUE(SetFileSecurityA("\\\\ALPHA\\data\\target.txt", all, descriptor.data()));
  // Once 1234 and 5678 own the target, their rights move from named entries into user:: and
  // group::. No named entry is left, so the mask goes too and the mode reads 0640 again.
  after = statOf(alpha_ + "/shares/data/target.txt");
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(aclText(alpha_ + "/shares/data/target.txt"), "user::rw-\ngroup::r--\nother::---\n");

  // Folders take them too; reading a folder needs entering it, so read gives x there.
  ASSERT_TRUE(SetFileSecurityA("\\\\ALPHA\\data\\ref", all, descriptor.data()));
  // The owner's rw- becomes rwx and the group's r-- becomes r-x, while others had no read and gain
  // nothing: 0640 turns into 0750.
  EXPECT_EQ(statOf(alpha_ + "/shares/data/ref").st_mode & 0777, 0750u);
}

// The descriptor holds only an owner, yet the set asks for the access list. The call succeeds and
// the mode stays 0600, so an absent list is neither an error nor an empty list that would take all
// rights away.
TEST_F(SecurityTest, PartsNotReadAreNotSet) {
  const std::string target = alpha_ + "/shares/data/target.txt";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::vector<BYTE> descriptor(64);
  DWORD needed = 0;
  ASSERT_TRUE(GetFileSecurityA((alpha_ + "/shares/data/ref/reference.txt").c_str(),
                               OWNER_SECURITY_INFORMATION, descriptor.data(),
                               static_cast<DWORD>(descriptor.size()), &needed));
  ASSERT_TRUE(SetFileSecurityA(target.c_str(), DACL_SECURITY_INFORMATION, descriptor.data()));
  EXPECT_EQ(statOf(target).st_mode & 0777, 0600u);
}

TEST_F(SecurityTest, Failures) {
  // These zero bytes are no valid descriptor, since a real one starts with a non-zero revision.
  // The same block is the output buffer of the two failing reads that run before it is passed as a
  // descriptor.
  std::vector<BYTE> foreign(64, 0);
  DWORD needed = 0;
  // The lambdas capture by reference, so they must run while foreign and needed are in scope, as
  // the loop below does.
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"missing file",
       [&] {
         return GetFileSecurityA("\\\\ALPHA\\data\\none.txt", DACL_SECURITY_INFORMATION,
                                 foreign.data(), 64, &needed);
       },
       ERROR_FILE_NOT_FOUND},
      {"unknown server",
       [&] {
         return GetFileSecurityA("\\\\NOSUCH\\data\\x", DACL_SECURITY_INFORMATION,
                                 foreign.data(), 64, &needed);
       },
       ERROR_BAD_NETPATH},
      {"foreign descriptor",
       [&] {
         // A block that is present but malformed gives a different code from a null pointer, which
         // the next case covers.
         return SetFileSecurityA("\\\\ALPHA\\data\\target.txt", DACL_SECURITY_INFORMATION,
                                 foreign.data());
       },
       ERROR_INVALID_SECURITY_DESCR},
      {"no descriptor",
       [&] {
         return SetFileSecurityA("\\\\ALPHA\\data\\target.txt", DACL_SECURITY_INFORMATION,
                                 nullptr);
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Clearing the code first keeps an error left by an earlier case from passing for this one's.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

// ---- Access lists built with the Win32 calls, and set on folders of real accounts ----



struct AceEntry {
  // The SID is kept as text so that a failed comparison can be read. Since denied has a default
  // and stands last, an allowed entry can be written with three values.
  std::string sid;
  BYTE flags;
  ACCESS_MASK mask;
  bool denied = false;
  // Vectors of entries are compared through this, so a test checks the order of a list as well as
  // its contents.
  bool operator==(const AceEntry& o) const {
    return sid == o.sid && flags == o.flags && mask == o.mask && denied == o.denied;
  }
};

// gtest prints entries with this operator. The flags are cast to int because a BYTE would print as
// a character, and std::dec undoes std::hex, which would otherwise stay set on the stream.
std::ostream& operator<<(std::ostream& out, const AceEntry& a) {
  return out << (a.denied ? "deny " : "") << a.sid << " flags " << int(a.flags) << " mask 0x"
             << std::hex << a.mask << std::dec;
}

// A list exactly the size of its entries: 8 bytes, then 8 plus the SID per entry.
std::vector<BYTE> buildDacl(const std::vector<AceEntry>& aces) {
  // The size is summed before anything is written, because InitializeAcl fixes the list's
  // capacity. An exact size leaves no free bytes, which the size test relies on.
  DWORD size = sizeof(ACL);
  for (const AceEntry& a : aces)
    size += 8 + static_cast<DWORD>(sidBytes(a.sid).size());
  std::vector<BYTE> block(size);
  auto* acl = reinterpret_cast<PACL>(block.data());
  EXPECT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
  for (const AceEntry& a : aces) {
    std::vector<BYTE> sid = sidBytes(a.sid);
    // AddAccessDeniedAce takes no inherit flags, so the flags of a denied entry are not stored. A
    // failed add is reported with its entry, and the block is returned all the same.
    EXPECT_TRUE(a.denied ? AddAccessDeniedAce(acl, ACL_REVISION, a.mask, sid.data())
                         : AddAccessAllowedAceEx(acl, ACL_REVISION, a.flags, a.mask, sid.data()))
        << a;
  }
  return block;
}

// Turns a list back into comparable entries. A null list gives an empty vector, and a GetAce
// failure ends the walk early, so the result is shorter than AceCount and a comparison fails.
std::vector<AceEntry> entriesOf(PACL acl) {
  std::vector<AceEntry> entries;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!GetAce(acl, i, &ace))
      break;
    // Allowed and denied entries share one layout of header, mask and SID, so this cast reads
    // both; only the type in the header tells them apart.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    entries.push_back({sidText(&allowed->SidStart), allowed->Header.AceFlags, allowed->Mask,
                       allowed->Header.AceType == ACCESS_DENIED_ACE_TYPE});
  }
  return entries;
}

TEST(AccessList, SizesEntriesAndBothDescriptorForms) {
  // Flags 3 is OBJECT_INHERIT_ACE (1) plus CONTAINER_INHERIT_ACE (2).
  const std::vector<AceEntry> aces = {{"S-1-1-0", 3, GENERIC_READ | GENERIC_EXECUTE},
                                      {"S-1-5-32-544", 0, GENERIC_ALL}};
  std::vector<BYTE> block = buildDacl(aces);
  auto* acl = reinterpret_cast<PACL>(block.data());
  // A SID takes 8 bytes plus 4 for each sub-authority: S-1-1-0 has one and takes 12, S-1-5-32-544
  // has two and takes 16. The list is therefore 8 + 20 + 24 = 52 bytes.
  EXPECT_EQ(block.size(), 8u + (8 + 12) + (8 + 16));
  EXPECT_EQ(entriesOf(acl), aces);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
  EXPECT_EQ(info.AceCount, 2u);
  EXPECT_EQ(info.AclBytesFree, 0u);
  std::vector<BYTE> world = sidBytes("S-1-1-0");
  SetLastError(0);
  // Another entry for this SID would need 20 bytes and none are free, so the add must fail and
  // leave the list as it is.
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, world.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));

  // An entry copied from one list to the front of another, then one deleted.
  std::vector<BYTE> bigger(block.size() + 64);
  auto* second = reinterpret_cast<PACL>(bigger.data());
  ASSERT_TRUE(InitializeAcl(second, static_cast<DWORD>(bigger.size()), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(second, ACL_REVISION, FILE_GENERIC_READ, world.data()));
  LPVOID ace = nullptr;
  // GetAce hands out a pointer into the first list, and the entry's own AceSize, 24 here, tells
  // AddAce how many bytes to take.
  ASSERT_TRUE(GetAce(acl, 1, &ace));
  // Index 0 inserts before the entry already there, which moves to index 1.
  ASSERT_TRUE(AddAce(second, ACL_REVISION, 0, ace, static_cast<PACE_HEADER>(ace)->AceSize));
  EXPECT_EQ(entriesOf(second), (std::vector<AceEntry>{aces[1], {"S-1-1-0", 0, FILE_GENERIC_READ}}));
  ASSERT_TRUE(DeleteAce(second, 0));
  EXPECT_EQ(entriesOf(second), (std::vector<AceEntry>{{"S-1-1-0", 0, FILE_GENERIC_READ}}));
  // One entry is left after the delete, so index 1 is now past the end.
  EXPECT_FALSE(GetAce(second, 1, &ace));

  // Absolute -> self-relative -> absolute keeps owner and list.
  std::vector<BYTE> owner = sidBytes("S-1-5-21-1-2-3-1000");
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  // An absolute descriptor refers to its owner and list by pointer, so owner and block must
  // outlive it.
  ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, owner.data(), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE));
  DWORD relSize = 0;
  // A call without a buffer only fetches the size; the second call does the conversion.
  EXPECT_FALSE(MakeSelfRelativeSD(&absolute, nullptr, &relSize));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> relative(relSize);
  ASSERT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &relSize));
  EXPECT_EQ(GetSecurityDescriptorLength(relative.data()), relSize);
  // A self-relative descriptor keeps its parts as offsets inside one block, so it cannot take a
  // list that lives elsewhere.
  EXPECT_FALSE(SetSecurityDescriptorDacl(relative.data(), TRUE, acl, FALSE));

  DWORD sdSize = 0, daclSize = 0, saclSize = 0, ownerSize = 0, groupSize = 0;
  // The first call passes sizes of zero and collects what each part needs. The group size stays 0
  // because no group was set.
  EXPECT_FALSE(MakeAbsoluteSD(relative.data(), nullptr, &sdSize, nullptr, &daclSize, nullptr,
                              &saclSize, nullptr, &ownerSize, nullptr, &groupSize));
  EXPECT_EQ(daclSize, block.size());
  EXPECT_EQ(ownerSize, owner.size());
  EXPECT_EQ(groupSize, 0u);
  SECURITY_DESCRIPTOR back;
  std::vector<BYTE> daclBack(daclSize), ownerBack(ownerSize);
  ASSERT_TRUE(MakeAbsoluteSD(relative.data(), &back, &sdSize, reinterpret_cast<PACL>(daclBack.data()),
                             &daclSize, nullptr, &saclSize, ownerBack.data(), &ownerSize, nullptr,
                             &groupSize));
  BOOL present = FALSE, defaulted = TRUE;
  PACL readBack = nullptr;
  // present starts as FALSE and readBack as null, so the checks below pass only if the call fills
  // them in.
  ASSERT_TRUE(GetSecurityDescriptorDacl(&back, &present, &readBack, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(entriesOf(readBack), aces);
  PSID ownerSid = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(&back, &ownerSid, &defaulted));
  EXPECT_EQ(sidText(ownerSid), "S-1-5-21-1-2-3-1000");

  // A list whose entry claims more bytes than the list holds is refused.
  block[10] = 0xFF; // first entry's size
  // The list header takes 8 bytes, then come the entry's type and flags, so its size starts at
  // byte 10. Changing the low byte from 20 to 255 exceeds the 44 bytes after the header. This
  // comes last because it spoils the list that acl points to.
  EXPECT_FALSE(IsValidAcl(acl));
}

// Fixture for lists that name real accounts. It keeps the SIDs of root, the administrators group
// and the users group as text, and offers a way to make a folder with a given list and read that
// list back.
class FolderSecurityTest : public ScratchAccounts {
protected:
  void SetUp() override {
    ScratchAccounts::SetUp();
    // A skip or fatal failure in the base only ends the base's SetUp, so it has to be checked here
    // before the accounts are looked up.
    if (IsSkipped() || HasFatalFailure())
      return;
    std::filesystem::create_directories(alpha_ + "/shares/data");
    ownSid_ = sidOfAccount("root");
    adminSid_ = sidOfAccount(adminGroup_);
    usersSid_ = sidOfAccount(usersGroup_);
  }
  // A failed lookup gives "(none)" in place of a SID and does not stop the test.
  static std::string sidOfAccount(const std::string& name) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    char domain[64];
    DWORD sidSize = sizeof sid, domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountNameA(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use))
      return "(none)";
    return sidText(sid);
  }
  // Makes \\ALPHA\data\<name> with a descriptor holding `dacl`.
  BOOL makeFolder(const std::string& name, std::vector<BYTE>& dacl) {
    // The descriptor lives on the stack and points into dacl, so it is good only for this one
    // call. The result goes back unchecked, with the last error left for the caller to examine.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    return CreateDirectoryA(("\\\\ALPHA\\data\\" + name).c_str(), &sa);
  }
  std::vector<AceEntry> readBack(const std::string& name) {
    DWORD needed = 0;
    const std::string path = "\\\\ALPHA\\data\\" + name;
    // This call is expected to fail; it only fills needed with the size for the second read.
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> sd(needed);
    // An unreadable descriptor becomes an entry whose SID text matches no account, so the
    // comparison fails and shows why.
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
      return {{"(unreadable)", 0, 0}};
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted);
    // dacl points into the local sd, so the entries are copied out before it goes away. Without a
    // list the pointer stays null and the result is empty.
    return entriesOf(dacl);
  }
  std::string ownSid_, adminSid_, usersSid_;
};

// Sets one list with different inherit flags and checks the access list, the default list and what
// the Win32 read returns. The access list holds what applies to the folder itself, the default
// list what its children take.
TEST_F(FolderSecurityTest, EntriesBecomeAccessAndDefaultListsPerInheritFlags) {
  const std::string adm = std::to_string(gidOf(adminGroup_));
  const std::string usr = std::to_string(gidOf(usersGroup_));
  // Named groups come out by gid.
  const bool adminFirst = gidOf(adminGroup_) < gidOf(usersGroup_);
  // The expected text has to follow the gids the two groups happen to have on this system.
  const std::string namedGroups = adminFirst ? "group:" + adm + ":rwx\ngroup:" + usr + ":r-x\n"
                                             : "group:" + usr + ":r-x\ngroup:" + adm + ":rwx\n";
  // root owns the folder, so its entry becomes user::rwx, and Everyone becomes other::r-x. The
  // mask is the union of the named groups, rwx with r-x.
  const std::string full = "user::rwx\ngroup::---\n" + namedGroups + "mask::rwx\nother::r-x\n";
  // With INHERIT_ONLY_ACE the entries do not apply to the folder itself, so its access list grants
  // nothing.
  const std::string none = "user::---\ngroup::---\nother::---\n";
  struct Case {
    BYTE flags;
    std::string access, inherited;
  } cases[] = {
      {0, full, ""},
      {OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, full, full},
      {CONTAINER_INHERIT_ACE, full, full},
      {OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, none, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    // The standard list of a secured folder: administrators and the own account all,
    // Everyone read and execute, the users group read and execute.
    std::vector<BYTE> dacl = buildDacl({{adminSid_, c.flags, GENERIC_ALL},
                                        {"S-1-1-0", c.flags, GENERIC_READ | GENERIC_EXECUTE},
                                        {usersSid_, c.flags, 0x001200A9},
                                        {ownSid_, c.flags, GENERIC_ALL}});
    // The flags give each case a folder of its own: f0, f3, f2 and f11.
    const std::string name = "f" + std::to_string(c.flags);
    ASSERT_TRUE(makeFolder(name, dacl)) << GetLastError();
    const std::string folder = alpha_ + "/shares/data/" + name;
    EXPECT_EQ(aclText(folder), c.access);
    EXPECT_EQ(aclText(folder, ACL_TYPE_DEFAULT), c.inherited);

    // Read back: the entries again, in POSIX order, rights as file rights.
    const BYTE both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    // A default list does not tell files from folders, so CONTAINER_INHERIT_ACE alone (2) reads
    // back as both flags (3). Inherit-only keeps its 11, and 0 stays 0.
    const BYTE flags = c.flags == 0 ? 0 : (c.flags & INHERIT_ONLY_ACE) ? c.flags : both;
    std::vector<AceEntry> groups = {{adminSid_, flags, FILE_ALL_ACCESS},
                                   {usersSid_, flags, 0x001200A9}};
    if (!adminFirst)
      std::swap(groups[0], groups[1]);
    // The order read back is owner, named groups, Everyone, whatever order the list was built in.
    std::vector<AceEntry> want = {{ownSid_, flags, FILE_ALL_ACCESS}};
    want.insert(want.end(), groups.begin(), groups.end());
    want.push_back({"S-1-1-0", flags, 0x001200A9});
    EXPECT_EQ(readBack(name), want);
  }
}

// Checks the rights by opening a file as other users, not by reading lists. The member gets read
// through the users group; the outsider matches no named entry and falls to Everyone, which has
// nothing.
TEST_F(FolderSecurityTest, DroppedUsersGetOnlyWhatTheListGives) {
  std::vector<BYTE> dacl = buildDacl({{adminSid_, 3, GENERIC_ALL},
                                      {"S-1-1-0", 3, 0}, // Everyone without rights
                                      {usersSid_, 3, 0x001200A9},
                                      {ownSid_, 3, GENERIC_ALL}});
  ASSERT_TRUE(makeFolder("logs", dacl));
  // A file made in the folder takes its default list.
  const std::string file = alpha_ + "/shares/data/logs/log.txt";
  HANDLE h = CreateFileA("\\\\ALPHA\\data\\logs\\log.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Builds a function that tries one open and returns a plain number: 0 for success, 13 for EACCES
  // and 1 for another error. A missing file thus cannot pass for a refusal.
  auto opens = [&](int flags) {
    return [file, flags] {
      int fd = ::open(file.c_str(), flags);
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      return errno == EACCES ? 13 : 1;
    };
  };
  EXPECT_EQ(asUser(member_, opens(O_RDONLY)), 0);
  EXPECT_EQ(asUser(member_, opens(O_WRONLY)), 13);
  EXPECT_EQ(asUser(outsider_, opens(O_RDONLY)), 13);
}

// The denied entry and the SIDs that map to no account must each make the creation fail with their
// own code, and no half-made folder may remain.
TEST_F(FolderSecurityTest, ListsThatCannotBeKeptAreRefusedAndLeaveNoFolder) {
  struct Case {
    const char* what;
    std::vector<AceEntry> entries;
    DWORD error;
  } cases[] = {
      {"denied entry", {{ownSid_, 0, GENERIC_ALL}, {usersSid_, 0, GENERIC_WRITE, true}},
       ERROR_NOT_SUPPORTED},
      {"account of another domain", {{"S-1-5-21-9-9-9-1000", 0, GENERIC_ALL}}, ERROR_NONE_MAPPED},
      {"unknown authority", {{"S-1-16-4096", 0, GENERIC_READ}}, ERROR_NONE_MAPPED},
  };
  for (Case& c : cases) {
    std::vector<BYTE> dacl = buildDacl(c.entries);
    SetLastError(0);
    // The cases share one folder name, so a folder left by one would also disturb the next.
    EXPECT_FALSE(makeFolder("refused", dacl)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(alpha_ + "/shares/data/refused")) << c.what;
  }
}

// A folder made on another machine names that machine's accounts: its domain's SIDs
// and the groups its own configuration takes as BUILTIN\Administrators and Users.
TEST_F(FolderSecurityTest, AFolderMadeOnAnotherMachineTakesThatMachinesAccounts) {
  std::filesystem::create_directories(beta_ + "/shares/data");
  platform::win::UniqueKey beta, lsa;
  ASSERT_EQ(RegConnectRegistryA("BETA", HKEY_LOCAL_MACHINE, beta.put()), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(beta.get(), platform::win::kLsaKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            lsa.put(), nullptr),
            ERROR_SUCCESS);
  // The stored size counts the closing NUL. The group named here is the one the member's own gid
  // belongs to.
  ASSERT_EQ(RegSetValueExA(lsa.get(), platform::win::kUsersGroupValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(member_.c_str()),
                           static_cast<DWORD>(member_.size() + 1)),
            ERROR_SUCCESS);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[64];
  DWORD sidSize = sizeof sid, domainSize = sizeof domain;
  SID_NAME_USE use;
  // Asking BETA gives the group's SID in BETA's domain, which is the form the list below needs.
  ASSERT_TRUE(LookupAccountNameA("BETA", adminGroup_.c_str(), sid, &sidSize, domain,
                                 &domainSize, &use));
  // BUILTIN\Users is BETA's configured group (the member's own group), not ALPHA's.
  std::vector<BYTE> dacl = buildDacl({{sidText(sid), 3, GENERIC_ALL},
                                      {"S-1-5-32-545", 3, 0x001200A9},
                                      {ownSid_, 3, GENERIC_ALL}});
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  ASSERT_TRUE(CreateDirectoryA("\\\\BETA\\data\\made", &sa)) << GetLastError();
  // This folder already exists with plain rights, so setting a list on it can be compared with
  // creating a folder under that list.
  std::filesystem::create_directories(beta_ + "/shares/data/set");
  ASSERT_TRUE(SetFileSecurityA("\\\\BETA\\data\\set", DACL_SECURITY_INFORMATION, &sd));

  const std::string adm = std::to_string(gidOf(adminGroup_));
  const std::string mem = std::to_string(gidOf(member_));
  const bool adminFirst = gidOf(adminGroup_) < gidOf(member_);
  const std::string groups = adminFirst ? "group:" + adm + ":rwx\ngroup:" + mem + ":r-x\n"
                                        : "group:" + mem + ":r-x\ngroup:" + adm + ":rwx\n";
  // The list has no entry for Everyone, so others get nothing. All entries carry flags 3, so the
  // default list equals the access list.
  const std::string want = "user::rwx\ngroup::---\n" + groups + "mask::rwx\nother::---\n";
  for (const char* name : {"made", "set"}) {
    EXPECT_EQ(aclText(beta_ + "/shares/data/" + name), want) << name;
    EXPECT_EQ(aclText(beta_ + "/shares/data/" + name, ACL_TYPE_DEFAULT), want) << name;
  }
}

} // namespace
