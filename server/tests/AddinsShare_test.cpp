// server/tests/AddinsShare_test.cpp - the share's list, its folders, and who can read them
//
// Real groups and users made for each test (as root: skipped otherwise): an
// administrators' group the machine's configuration names, the users group the
// service's `Group name` names, a member of each and an outsider. The lists are read
// back with GetFileSecurityA and NetShareGetInfo; who may read is tried by running
// cat(1) as each user (setpriv with that user's groups only).

#include "server/AddinsShare.h"
#include "server/ServerShare.h"
#include "server/ServiceParameters.h"
#include "server/StandardSD.h"

#include "server/tests/server_test_support.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"
#include "platform/base/win_error.h"
#include "platform/win/account.h"
#include "platform/win/file.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/share.h"
#include "platform/win/system_info.h"
#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The parts of an access entry that the tests compare: whose it is, how it is inherited and what
// it grants. Equality needs all three, so the right account with other rights does not match.
struct ReadEntry {
  std::string sid;
  BYTE flags;
  ACCESS_MASK mask;
  bool operator==(const ReadEntry& o) const {
    return sid == o.sid && flags == o.flags && mask == o.mask;
  }
};

// Lets gtest print entries when a comparison fails. The flags are cast to int because a BYTE would
// print as a character, and the stream is set back to decimal because std::hex would stay in
// force.
std::ostream& operator<<(std::ostream& out, const ReadEntry& e) {
  return out << e.sid << " flags " << int(e.flags) << " mask 0x" << std::hex << e.mask << std::dec;
}

// Keeps the order of the list, which matters because the tests compare whole vectors. A null list
// gives no entries. SidStart is the first word of a SID stored inside the entry itself, so its
// address serves as the SID pointer.
std::vector<ReadEntry> entriesOf(PACL acl) {
  std::vector<ReadEntry> entries;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!GetAce(acl, i, &ace))
      break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    entries.push_back({SidToString(&allowed->SidStart), allowed->Header.AceFlags, allowed->Mask});
  }
  return entries;
}

// A missing descriptor gives a placeholder entry and not an empty vector, so it cannot pass for a
// list without entries. A descriptor that has no DACL leaves dacl null and does give an empty
// vector.
std::vector<ReadEntry> daclEntries(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!descriptor || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
    return {{"(no descriptor)", 0, 0}};
  return entriesOf(dacl);
}

std::vector<ReadEntry> folderEntries(const std::string& path) {
  DWORD needed = 0;
  // The first call passes no buffer and only learns the size needed; the second fills a buffer of
  // that size. daclEntries copies the SIDs out as text, so nothing refers to the buffer once it is
  // gone.
  GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> sd(needed ? needed : 1);
  if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
    return {{"(unreadable)", 0, 0}};
  return daclEntries(sd.data());
}

// Gives the account's SID as text, or "(none)" when the name does not resolve, which no real SID
// text equals. The domain buffer is there because the lookup fills it in; its content is not used.
std::string sidOf(const std::string& name) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[64];
  DWORD sidSize = sizeof sid, domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use))
    return "(none)";
  return SidToString(sid);
}

// Runs a program quietly (its output is of no interest); its exit status.
DWORD run(const std::vector<std::string>& arguments) {
  platform::win::ProcessStart start;
  // The last word, "run", becomes the shell's $0, so "$@" holds exactly the caller's arguments and
  // none of them is split or expanded. With exec the program replaces the shell, and the exit
  // status is the program's own.
  start.arguments = {"/bin/bash", "-c", "exec \"$@\" >/dev/null 2>&1", "run"};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  auto ran = platform::win::runProcess(start, 60000);
  // 1000 lies outside the 0 to 255 of a real exit status, so a program that could not be run is
  // never taken for one that returned.
  return ran.ok() ? ran.value().exitCode : 1000;
}

std::u16string wide(const std::string& text) { return platform::utf8ToUtf16(text); }

// Gives each test its own machine root, trace file, groups and users, and undoes them afterwards.
// SetUp goes from folders to accounts to configuration to SIDs, since each step uses what the
// earlier ones made. gtest calls TearDown even when SetUp skips or fails, so made_ lists just what
// has really been created.
class AddinsShareTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Below the system's temp folder, which every account may cross (the machine's own
    // temp folder is private).
    auto dir = platform::win::TempDirectory::create(
        std::filesystem::temp_directory_path().string(), "addins");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    std::filesystem::create_directories(root());
    // Taken before the root is replaced, so that TearDown can put the earlier one back.
    savedRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root());
    traceFile_ = dir_.path() + "/trace.log";
    SetTraceMode("flushed", 5, traceFile_.c_str());
    char name[64];
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size) || std::string(name) != "root")
      GTEST_SKIP() << "making users and groups needs root";
    // The dropped users reach the machine through its folders.
    // (The service makes the machine's folder of folder shares before it looks.)
    std::filesystem::create_directories(root() + "/shares");
    for (const std::string& dir : {dir_.path(), root(), root() + "/shares"})
      std::filesystem::permissions(dir, std::filesystem::perms(0755));
    static int counter = 0;
    // Keeps names apart between processes and between tests in one process, yet short enough for
    // account names: process 1234567 gives the tag 34567x0 for its first test, and ashm34567x0 for
    // the member.
    const std::string tag = std::to_string(GetCurrentProcessId() % 100000) + "x" +
                            std::to_string(counter++);
    adminGroup_ = "asha" + tag;
    usersGroup_ = "ashu" + tag;
    admin_ = "ashd" + tag;
    member_ = "ashm" + tag;
    outsider_ = "asho" + tag;
    ASSERT_EQ(run({"groupadd", adminGroup_}), 0u);
    // The undo command is recorded right after its command succeeded, so a failure further on
    // still removes this group and tries to remove nothing that was never made.
    made_.push_back({"groupdel", adminGroup_});
    ASSERT_EQ(run({"groupadd", usersGroup_}), 0u);
    made_.push_back({"groupdel", usersGroup_});
    for (const auto& [user, group] : {std::pair{admin_, adminGroup_}, {member_, usersGroup_},
                                      {outsider_, std::string()}}) {
      // -U gives each user a group of its own with the user's name, which canRead and canWrite
      // pass as the primary group. The outsider gets no -G and so belongs to that group alone.
      std::vector<std::string> add = {"useradd", "-M", "-U", "-s", "/usr/sbin/nologin"};
      if (!group.empty())
        add.insert(add.end(), {"-G", group});
      add.push_back(user);
      ASSERT_EQ(run(add), 0u) << user;
      // Goes in at the front, so TearDown deletes the users before the groups they were added to.
      made_.insert(made_.begin(), {"userdel", user});
    }
    platform::win::UniqueKey lsa;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, platform::win::kLsaKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, lsa.put(), nullptr),
              ERROR_SUCCESS);
    // Makes this test's group the machine's administrators' group. The length counts the closing
    // null, as a REG_SZ value requires.
    ASSERT_EQ(RegSetValueExA(lsa.get(), platform::win::kAdministratorsGroupValue, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(adminGroup_.c_str()),
                             static_cast<DWORD>(adminGroup_.size() + 1)),
              ERROR_SUCCESS);
    server_ = platform::win::computerName();
    // Looked up only now, because a name resolves to a SID once its account exists.
    adminSid_ = sidOf(adminGroup_);
    usersSid_ = sidOf(usersGroup_);
    ownSid_ = sidOf("root");
  }
  void TearDown() override {
    for (const auto& argv : made_)
      run(argv);
    // Tracing leaves traceFile_ while its folder still exists; dir_ is destroyed later, with the
    // fixture.
    SetTraceMode("none", 3, "");
    platform::win::setMachineRoot(savedRoot_);
  }
  std::string root() const { return dir_.path() + "/machine"; }
  std::string traced() const { return server_test::readFile(traceFile_); }

  // Whether `user` (with its own groups only) can read the file, or list the folder.
  bool canRead(const std::string& user, const std::string& path) {
    // A folder is tried with ls and a file with cat, since cat fails on a folder whatever its
    // rights are.
    const bool folder = std::filesystem::is_directory(path);
    // --init-groups loads the user's groups from the system's group database, so membership in the
    // administrators' or users group counts, and none of root's groups is carried over.
    return run({"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
                folder ? "ls" : "cat", path}) == 0;
  }
  // Tries a real file creation, so a success leaves a file named after the user in the folder.
  bool canWrite(const std::string& user, const std::string& folder) {
    return run({"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "touch",
                folder + "/written-by-" + user}) == 0;
  }

  // Where the share's folder lies as long as the machine has no Address share; with one, it goes
  // beside that share's folder. unc() names the share itself and is what the tests pass to
  // folderEntries.
  std::string sharesFolder() const { return root() + "/shares/Add-ins"; }
  std::string unc() const { return "\\\\" + server_ + "\\Add-ins"; }

  std::string server_, adminGroup_, usersGroup_, admin_, member_, outsider_;
  std::string adminSid_, usersSid_, ownSid_;
  // Undo commands in the order TearDown runs them: users first, then groups.
  std::vector<std::vector<std::string>> made_;
  platform::win::TempDirectory dir_;
  std::string traceFile_, savedRoot_;
};

// Entries with these flags pass down to both the files and the subfolders of a folder.
constexpr BYTE kBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

TEST_F(AddinsShareTest, StandardListPerFlagCombination) {
  const std::string world = "S-1-1-0";
  const std::string domainAdmins = sidOf(kDomainAdminsName);
  const std::string anonSid = sidOf(member_);
  // Without this check an unresolved name would put "(none)" into each expected list below.
  ASSERT_NE(domainAdmins, "(none)");
  // The order of want is part of the test: domain administrators, Everyone, users group, web
  // account, own account, with unused ones left out. withEveryone decides whether Everyone is
  // listed at all; with everyoneWithout as well, the entry stays but its mask is 0. readOnly
  // lowers the users group to read and execute, while the web account has those rights even when
  // readOnly is false.
  struct Case {
    const char* what;
    std::string group, anon;
    bool readOnly, withEveryone, everyoneWithout;
    std::vector<ReadEntry> want;
  } cases[] = {
      {"share root", usersGroup_, "", false, true, false,
       {{domainAdmins, kBoth, GENERIC_ALL},
        {world, kBoth, GENERIC_READ | GENERIC_EXECUTE},
        {usersSid_, kBoth, GENERIC_ALL},
        {ownSid_, kBoth, GENERIC_ALL}}},
      {"service folder", usersGroup_, "", false, true, true,
       {{domainAdmins, kBoth, GENERIC_ALL},
        {world, kBoth, 0},
        {usersSid_, kBoth, GENERIC_ALL},
        {ownSid_, kBoth, GENERIC_ALL}}},
      {"users read-only, no Everyone", usersGroup_, "", true, false, false,
       {{domainAdmins, kBoth, GENERIC_ALL},
        {usersSid_, kBoth, 0x001200A9},
        {ownSid_, kBoth, GENERIC_ALL}}},
      {"web account only reads", "", member_, false, true, false,
       {{domainAdmins, kBoth, GENERIC_ALL},
        {world, kBoth, GENERIC_READ | GENERIC_EXECUTE},
        {anonSid, kBoth, 0x001200A9},
        {ownSid_, kBoth, GENERIC_ALL}}},
      {"unknown group left out", "no-such-group-here", "", false, false, false,
       {{domainAdmins, kBoth, GENERIC_ALL}, {ownSid_, kBoth, GENERIC_ALL}}},
  };
  for (const Case& c : cases) {
    StandardSD sd(server_, c.group, c.anon);
    // Initialize must return 1 for the unknown group too: a name that does not resolve is dropped
    // from the list and is not an error.
    ASSERT_EQ(sd.Initialize(c.readOnly, c.withEveryone, c.everyoneWithout), 1) << c.what;
    EXPECT_EQ(daclEntries(sd.Descriptor()), c.want) << c.what;
  }
  // The administrators follow the configuration, not the process's account.
  EXPECT_NE(traced().find("GetAdminsSid made admin group SID " + domainAdmins),
            std::string::npos);
}

TEST_F(AddinsShareTest, FirstStartMakesTheShareAndASecondAddsNothing) {
  // Shows that the folder found afterwards was made by the call and not by SetUp, which creates
  // only its parent.
  ASSERT_FALSE(std::filesystem::exists(sharesFolder()));
  ASSERT_EQ(CheckAddinsDir(server_, kAddinsShareRemark, usersGroup_, ""), 1);
  ASSERT_TRUE(std::filesystem::is_directory(sharesFolder()));
  // Read back: own account (the owner), the two groups (by gid), Everyone.
  const std::vector<ReadEntry> first = folderEntries(unc());
  const ReadEntry owner{ownSid_, kBoth, FILE_ALL_ACCESS};
  const ReadEntry admins{adminSid_, kBoth, FILE_ALL_ACCESS};
  const ReadEntry users{usersSid_, kBoth, FILE_ALL_ACCESS};
  const ReadEntry world{"S-1-1-0", kBoth, 0x001200A9};
  // Named groups come in gid order, which the two groups' making decided.
  EXPECT_TRUE(first == (std::vector<ReadEntry>{owner, admins, users, world}) ||
              first == (std::vector<ReadEntry>{owner, users, admins, world}))
      << ::testing::PrintToString(first);

  // The second start finds the share and the administrators' entry and adds nothing.
  ASSERT_EQ(CheckAddinsDir(server_, kAddinsShareRemark, usersGroup_, ""), 1);
  // Compares the whole list, so a doubled entry, a changed mask or a new order would all fail.
  EXPECT_EQ(folderEntries(unc()), first);
  EXPECT_NE(traced().find("AddLocalAdminsRightsToDir local administrators already have rights"),
            std::string::npos);

  EXPECT_TRUE(canRead(outsider_, sharesFolder())) << "clients reach the central file";
  // The member writes through the users group's full access. The outsider matches only the
  // Everyone entry, which lets it read but not create files.
  EXPECT_TRUE(canWrite(member_, sharesFolder()));
  EXPECT_FALSE(canWrite(outsider_, sharesFolder()));
}

TEST_F(AddinsShareTest, AnExistingShareFolderGetsTheAdministratorsOnce) {
  // The folder is there before the first start, so CheckAddinsDir has to add the administrators to
  // a list it did not make.
  std::filesystem::create_directories(sharesFolder());
  const ReadEntry admins{adminSid_, kBoth, FILE_ALL_ACCESS};
  // Counts exact matches only; an administrators' entry with other flags or rights would not be
  // counted.
  auto count = [&](const std::vector<ReadEntry>& entries) {
    return std::count(entries.begin(), entries.end(), admins);
  };
  ASSERT_EQ(count(folderEntries(unc())), 0);
  ASSERT_EQ(CheckAddinsDir(server_, kAddinsShareRemark, usersGroup_, ""), 1);
  const std::vector<ReadEntry> once = folderEntries(unc());
  EXPECT_EQ(count(once), 1) << ::testing::PrintToString(once);
  EXPECT_TRUE(canWrite(admin_, sharesFolder()));
  // Two more starts must leave the list exactly as the first one did, with the administrators'
  // entry neither repeated nor moved.
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(CheckAddinsDir(server_, kAddinsShareRemark, usersGroup_, ""), 1);
    EXPECT_EQ(folderEntries(unc()), once) << "start " << start;
  }
}

TEST_F(AddinsShareTest, BesideTheAddressFolderTheShareGoesIntoTheShareTable) {
  // The machine's C: drive lies at drives/c below its root, so this is the same folder as the
  // C:\Exchsrvr\address given to the share below.
  const std::string address = root() + "/drives/c/Exchsrvr/address";
  std::filesystem::create_directories(address);
  // Held in named strings because the share structure stores bare pointers into them, which must
  // stay valid until NetShareAdd returns.
  std::u16string serverName = wide("\\\\" + server_), name = wide("Address"),
                 path = wide("C:\\Exchsrvr\\address");
  SHARE_INFO_2 info{};
  info.shi2_netname = reinterpret_cast<LMSTR>(name.data());
  info.shi2_type = STYPE_DISKTREE;
  info.shi2_max_uses = SHI_USES_UNLIMITED;
  info.shi2_path = reinterpret_cast<LMSTR>(path.data());
  ASSERT_EQ(NetShareAdd(reinterpret_cast<LMSTR>(serverName.data()), 2,
                        reinterpret_cast<LPBYTE>(&info), nullptr),
            NERR_Success);
  // Asked for before the Add-ins share exists, so the answer can only be derived from the Address
  // share: its last folder, address, is replaced by Add-ins. The same question after the share is
  // made must give the same path.
  const std::string predicted = AddinsLocalFolder(server_);
  EXPECT_EQ(predicted, root() + "/drives/c/Exchsrvr/Add-ins");

  // Both account names are empty, so the list starts with just three entries and the later growth
  // can be seen.
  ASSERT_EQ(CheckAddinsDir(server_, kAddinsShareRemark, "", ""), 1);
  EXPECT_TRUE(std::filesystem::is_directory(predicted));
  EXPECT_EQ(AddinsLocalFolder(server_), predicted);
  // Reads the share at level 502, which carries both its path and its security descriptor. The
  // checks are EXPECTs because a gtest ASSERT cannot be used in a function that returns a value;
  // hence the test of block before it is used. The entries are copied out before the block is
  // freed.
  auto shareList = [&] {
    std::u16string addins = wide(kAddinsShareName);
    LPBYTE block = nullptr;
    EXPECT_EQ(NetShareGetInfo(reinterpret_cast<LMSTR>(serverName.data()),
                              reinterpret_cast<LMSTR>(addins.data()), 502, &block),
              NERR_Success);
    std::vector<ReadEntry> entries;
    if (block) {
      auto* share = reinterpret_cast<SHARE_INFO_502*>(block);
      EXPECT_EQ(platform::utf16ToUtf8(reinterpret_cast<const char16_t*>(share->shi502_path)),
                "C:\\Exchsrvr\\Add-ins");
      entries = daclEntries(share->shi502_security_descriptor);
      NetApiBufferFree(block);
    }
    return entries;
  };
  const std::string domainAdmins = sidOf(kDomainAdminsName);
  // The share table gives the masks back as they were written, so the generic rights appear here
  // unchanged, unlike those read from a folder.
  const std::vector<ReadEntry> made = {{domainAdmins, kBoth, GENERIC_ALL},
                                       {"S-1-1-0", kBoth, GENERIC_READ | GENERIC_EXECUTE},
                                       {ownSid_, kBoth, GENERIC_ALL}};
  EXPECT_EQ(shareList(), made);

  // A later start with a users group (named in another case) adds it once; the web
  // account is added read-only.
  ASSERT_EQ(EnsureAddinsDirPerms(server_, usersGroup_, member_), 1);
  // New entries go at the end, the users group before the web account, and the three older ones
  // keep their places.
  std::vector<ReadEntry> grown = made;
  grown.push_back({usersSid_, kBoth, GENERIC_ALL});
  grown.push_back({sidOf(member_), kBoth, 0x001200A9});
  EXPECT_EQ(shareList(), grown);
  std::string upper = usersGroup_;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case name must be recognised as the group already listed. The empty web account asks
  // for no addition and does not take away the entry made for member_.
  ASSERT_EQ(EnsureAddinsDirPerms(server_, upper, ""), 1);
  EXPECT_EQ(shareList(), grown);
  EXPECT_NE(traced().find("EnsureAddinsDirPerms found correct perms already"), std::string::npos);
}

TEST_F(AddinsShareTest, NothingMadeWithoutTheStandardList) {
  // A machine configured with an administrators' group that does not exist.
  platform::win::UniqueKey lsa;
  // SetUp has already created this key and named a real group in it; that value is overwritten for
  // this test.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, platform::win::kLsaKey, 0, KEY_ALL_ACCESS, lsa.put()),
            ERROR_SUCCESS);
  const std::string missing = "no-such-admins-group";
  ASSERT_EQ(RegSetValueExA(lsa.get(), platform::win::kAdministratorsGroupValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(missing.c_str()),
                           static_cast<DWORD>(missing.size() + 1)),
            ERROR_SUCCESS);
  // The failure must come before anything is created: the call returns 0 and leaves no folder with
  // a weaker list behind.
  EXPECT_EQ(CheckAddinsDir(server_, kAddinsShareRemark, usersGroup_, ""), 0);
  EXPECT_FALSE(std::filesystem::exists(sharesFolder()));
}

TEST_F(AddinsShareTest, TheServiceFilesAreReadOnlyByTheGroupsAndTheService) {
  ServerShare share(AddinsLocalFolder(server_), server_);
  // The server and users group are given before CheckIniFileDir and CreateSettingsFiles, so they
  // are known when the folders and files are made.
  share.UseShareSecurity(server_, usersGroup_);
  ASSERT_EQ(share.CheckIniFileDir(), 1);
  ASSERT_EQ(share.CreateSettingsFiles(), 1);
  // This call and the next are there for the files they leave, the critical error file and the
  // task history, which are checked below.
  share.ReportCriticalFailure(true, "failure text", kCriticalFailureOwnText);
  share.AddToTaskHistory("entry");
  const std::string logFile = share.PathOf(kLogsFolderName) + "/PlimServiceTrace.log";
  // Created without security attributes, so what protects the log has to come from the folder it
  // lies in. CREATE_NEW makes the call fail if the file is already there.
  HANDLE log = CreateFileA(logFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(log, INVALID_HANDLE_VALUE);
  CloseHandle(log);

  // Holds two folders besides the files; for those canRead tries to list the folder.
  const std::vector<std::string> privateFiles = {
      share.PathOf(kCriticalErrorFileName), share.PathOf(kTaskHistoryFileName),
      share.SettingsFile(), logFile, share.PathOf(kLogsFolderName),
      share.PathOf(kAuditFolderName)};
  for (const std::string& path : privateFiles) {
    // Has to come first: a missing path would make canRead false for the outsider too, and that
    // check would pass for the wrong reason.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(canRead(admin_, path)) << path;
    EXPECT_TRUE(canRead(member_, path)) << path;
    EXPECT_FALSE(canRead(outsider_, path)) << path;
  }
}

} // namespace
