// platform/win/tests/registry_hive_files_test.cpp - who may read and change which hive
//
// Run as root, the tests start children as unprivileged accounts: one that owns nothing
// reads HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, is refused every change to them
// without the machine's file changing, writes its own HKEY_CURRENT_USER and cannot read
// another account's; every hive file and folder has its own mode whatever the umask.

#include "platform/win/registry.h"

#include "platform/base/win_error.h"
#include "platform/win/registry_hive_files.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

namespace {

using platform::win::UniqueKey;
using platform::win::testing::ChildOptions;
using platform::win::testing::TempMachine;

// Two kinds of tests work together here. The parent tests run as root, lay out a temporary
// machine, and start one of the RegistryHivesChild tests under another uid and gid through
// runChildTest, where a result of 0 means the child's checks passed. Environment variables tell
// the child which account to try or which outcome to expect, and the hive files below the machine
// root are the state both sides see. After a child ends, the parent checks modes, owners and file
// contents from outside. The last test needs no child: root itself meets folders with the wrong
// owner or mode.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherAccount = 65533; // has no name: HKEY_USERS shows it as "uid65533"
constexpr const char* kOtherVariable = "PLIM_TEST_OTHER_ACCOUNT";
constexpr const char* kWantVariable = "PLIM_TEST_WANT";
constexpr const char* kTestKey = "Software\\Test";
constexpr const char* kClassKey = "CLSID\\{00000000-0000-0000-0000-00000000000A}\\InprocServer32";
constexpr const char* kMachineText = "machine";
constexpr const char* kLibraryText = "/usr/lib/harmless.so";

// The size counts the terminating zero, so "mine" is stored as 5 bytes.
LONG setText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

std::string readText(HKEY key, const char* name) {
  // The buffer starts zeroed and the call is offered 255 of its 256 bytes, so the text ends in a
  // zero even if the stored value has none. A longer value fails and reads as "(unreadable)",
  // which no test expects.
  char text[256] = {};
  DWORD size = sizeof text - 1;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) !=
      ERROR_SUCCESS)
    return "(unreadable)";
  return text;
}

// A file that cannot be opened gives an empty string, so a missing "-wal" file compares equal
// before and after.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Child: an account that owns nothing on the machine.
TEST(RegistryHivesChild, DISABLED_ReadMachineWriteOwn) {
  // Holds the other account's name as HKEY_USERS shows it, "uid65533". Without it the refused open
  // further down would have no target, so the test stops here.
  const char* other = std::getenv(kOtherVariable);
  ASSERT_NE(other, nullptr);
  UniqueKey machine;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, machine.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(readText(machine.get(), "Shared"), kMachineText);
  UniqueKey classes;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_QUERY_VALUE, classes.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(readText(classes.get(), nullptr), kLibraryText);
  UniqueKey maximum;
  // This call takes no access mask. The open must succeed for a mere reader, and the handle it
  // gives is then used for changes that must fail.
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kTestKey, maximum.put()), ERROR_SUCCESS)
      << "the most allowed is reading";

  auto opened = [](HKEY parent, const std::string& path, REGSAM access) {
    UniqueKey key;
    return RegOpenKeyExA(parent, path.c_str(), 0, access, key.put());
  };
  // Asks for KEY_READ, which this account is granted on the machine's keys, so a refusal comes
  // from the creating and not from the access wanted.
  auto created = [](HKEY parent, const char* path) {
    UniqueKey key;
    return RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_READ, nullptr, key.put(), nullptr);
  };
  struct Case {
    const char* what;
    LONG got;
  };
  // The calls run, top to bottom, while this array is being filled, so all the attempts are over
  // before the first result is compared. The reads after the loop therefore see the hive as the
  // whole series left it.
  const Case refused[] = {
      {"open for setting values", opened(HKEY_LOCAL_MACHINE, kTestKey, KEY_SET_VALUE)},
      {"open with all access", opened(HKEY_LOCAL_MACHINE, kTestKey, KEY_ALL_ACCESS)},
      {"create a machine key", created(HKEY_LOCAL_MACHINE, "Software\\New")},
      {"create a class key", created(HKEY_CLASSES_ROOT, "CLSID\\{new}")},
      {"set through a read handle", setText(machine.get(), "Shared", "mine")},
      {"set through the most allowed", setText(maximum.get(), "Shared", "mine")},
      {"set on the predefined key", setText(HKEY_LOCAL_MACHINE, "Shared", "mine")},
      {"name another library", RegSetValueA(HKEY_CLASSES_ROOT, kClassKey, REG_SZ, "/tmp/x.so", 0)},
      {"delete a value", RegDeleteValueA(maximum.get(), "Shared")},
      {"delete a key", RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTestKey)},
      {"delete a tree", SHDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID")},
      {"read another account's key", opened(HKEY_USERS, std::string(other) + "\\" + kTestKey,
                                            KEY_READ)},
      {"read root's key", opened(HKEY_USERS, std::string("root\\") + kTestKey, KEY_READ)},
  };
  for (const Case& c : refused)
    EXPECT_EQ(c.got, ERROR_ACCESS_DENIED) << c.what;
  EXPECT_EQ(readText(machine.get(), "Shared"), kMachineText) << "the machine's value stays";
  EXPECT_EQ(readText(classes.get(), nullptr), kLibraryText) << "the class's library stays";

  UniqueKey own;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            own.put(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setText(own.get(), "Owner", "nobody"), ERROR_SUCCESS);
  UniqueKey viaUsers;
  // The same key by its full path: the account's name under HKEY_USERS, then the path used under
  // HKEY_CURRENT_USER. Reading "nobody" back shows that both routes end at one key.
  std::string ownPath = platform::win::registryUserName() + "\\" + kTestKey;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, ownPath.c_str(), 0, KEY_READ, viaUsers.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(readText(viaUsers.get(), "Owner"), "nobody");
}

// Child: an account whose folder nobody made, which also tries to make another's first.
TEST(RegistryHivesChild, DISABLED_MakeOwnFolder) {
  const char* want = std::getenv(kWantVariable);
  ASSERT_NE(want, nullptr);
  // Any text but "made" makes the child expect a refusal.
  bool made = std::string(want) == "made";
  std::string claimed = platform::win::machineRoot() + "/users/" + std::to_string(kOtherAccount);
  if (!made) {
    // Tried just where the users' folder belongs to root. An account that owns the folder could
    // make this entry, so the check would mean nothing there.
    EXPECT_NE(::mkdir(claimed.c_str(), 0700), 0) << "claimed another account's folder";
  }
  UniqueKey own;
  EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, kTestKey, own.put()),
            made ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
}

// Child: another account, which keeps something of its own in its key.
TEST(RegistryHivesChild, DISABLED_WriteOwnKey) {
  UniqueKey own;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            own.put(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(setText(own.get(), "Secret", "other"), ERROR_SUCCESS);
}

struct FileMode {
  std::string path; // below the machine root
  unsigned mode;
  uid_t owner;
};

TEST(RegistryHives, AnAccountReadsTheMachineAndChangesOnlyItsOwnKey) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run children as other accounts";
  const std::string nobodyFolder = "users/" + std::to_string(kNobody);
  const std::string otherFolder = "users/" + std::to_string(kOtherAccount);
  // The machine's hive gives group and others the read bit and no write bit, while an account's
  // folder and hive give them nothing. The rows for the two other accounts can hold only after
  // both children have run.
  const FileMode wanted[] = {
      {"registry.db", 0644, 0},
      {"users", 0755, 0},
      {"users/0", 0700, 0},
      {"users/0/registry.db", 0600, 0},
      {nobodyFolder, 0700, kNobody},
      {nobodyFolder + "/registry.db", 0600, kNobody},
      {otherFolder, 0700, kOtherAccount},
      {otherFolder + "/registry.db", 0600, kOtherAccount},
  };
  // A umask of 0 takes nothing away, so a mode left to the default would come out too wide. 077
  // takes away all group and other bits: 0644 would become 0600 and 0755 would become 0700,
  // shutting readers out. The same table must hold under both. The variable hides the function of
  // that name, hence ::umask below.
  for (mode_t umask : {mode_t{0}, mode_t{077}}) {
    // Printed in decimal, so 077 shows as "umask 63".
    SCOPED_TRACE("umask " + std::to_string(umask));
    // A new machine for each umask, so that its files are created under that umask and not left
    // from the round before.
    TempMachine machine;
    // Other accounts need search permission on the root folder to reach the hives below it.
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    mode_t saved = ::umask(umask);
    {
      UniqueKey shared;
      ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kTestKey, shared.put()), ERROR_SUCCESS);
      ASSERT_EQ(setText(shared.get(), "Shared", kMachineText), ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, kClassKey, REG_SZ, kLibraryText, 0), ERROR_SUCCESS);
      UniqueKey mine;
      ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, kTestKey, mine.put()), ERROR_SUCCESS);
      ASSERT_EQ(setText(mine.get(), "Secret", "root"), ERROR_SUCCESS);
    }
    ChildOptions other;
    // This child runs first because the next one tries to open this account's key, which has to
    // exist for the refusal to be about access. Its run also stays outside the snapshot taken
    // below.
    other.runAsUser = other.runAsGroup = kOtherAccount;
    EXPECT_EQ(platform::win::testing::runChildTest("RegistryHivesChild.DISABLED_WriteOwnKey", other),
              0);
    // SQLite in write-ahead mode puts new changes in the "-wal" file first, so the main file alone
    // could look unchanged after a write.
    std::string before = fileBytes(machine.path("registry.db")) +
                         fileBytes(machine.path("registry.db-wal"));
    ChildOptions nobody;
    nobody.runAsUser = nobody.runAsGroup = kNobody;
    nobody.environment = {{kOtherVariable, "uid" + std::to_string(kOtherAccount)}};
    EXPECT_EQ(
        platform::win::testing::runChildTest("RegistryHivesChild.DISABLED_ReadMachineWriteOwn",
                                             nobody),
        0);
    ::umask(saved);
    EXPECT_EQ(fileBytes(machine.path("registry.db")) + fileBytes(machine.path("registry.db-wal")),
              before)
        << "a reader wrote to the machine's hive";
    for (const FileMode& want : wanted) {
      // lstat does not follow links, so a symbolic link in place of a hive would be judged as
      // itself.
      struct stat info {};
      ASSERT_EQ(::lstat(machine.path(want.path).c_str(), &info), 0) << want.path;
      // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
      // becomes 0644.
      EXPECT_EQ(info.st_mode & 07777, want.mode) << want.path << ": got mode " << std::oct
                                                 << (info.st_mode & 07777) << ", want "
                                                 << want.mode;
      EXPECT_EQ(info.st_uid, want.owner) << want.path;
    }
    UniqueKey others;
    std::string otherPath = "uid" + std::to_string(kOtherAccount) + "\\" + kTestKey;
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, otherPath.c_str(), 0, KEY_READ, others.put()),
              ERROR_SUCCESS)
        << "root reads every account's key";
    EXPECT_EQ(readText(others.get(), "Secret"), "other");
  }
}

// An account's folder is made by root, or by the account where the users' folder is its
// own; in root's, no account makes its own or claims another's first.
TEST(RegistryHives, OnlyRootOrTheOwnerOfTheUsersFolderMakesAnAccountsFolder) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run children as other accounts";
  struct Case {
    const char* what;
    uid_t usersOwner;
    // Serves twice: passed to the child as its expected outcome, and compared by the parent with
    // what is on disk.
    const char* want;
  };
  const Case cases[] = {
      {"root's users folder", 0, "refused"},
      {"the account's own users folder", kNobody, "made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempMachine machine;
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    {
      // Root's first key brings the "users" folder into being, which the chown below needs.
      UniqueKey mine;
      ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, kTestKey, mine.put()), ERROR_SUCCESS);
    }
    ASSERT_EQ(::chown(machine.path("users").c_str(), c.usersOwner, c.usersOwner), 0);
    ChildOptions nobody;
    nobody.runAsUser = nobody.runAsGroup = kNobody;
    // Leaves the account's folder unmade, so the child's own first use of its key has to deal with
    // that.
    nobody.makeRegistryFolder = false;
    nobody.environment = {{kWantVariable, c.want}};
    EXPECT_EQ(platform::win::testing::runChildTest("RegistryHivesChild.DISABLED_MakeOwnFolder",
                                                   nobody),
              0);
    std::string folder = machine.path("users/" + std::to_string(kNobody));
    EXPECT_EQ(std::filesystem::exists(folder), std::string(c.want) == "made");
    // The rest is about a folder that root makes after a refusal. In the other case the child has
    // already made its own.
    if (c.usersOwner != 0)
      continue;
    EXPECT_FALSE(std::filesystem::exists(machine.path("users/" + std::to_string(kOtherAccount))));
    // Root makes it; from then on the account's key is its own.
    ASSERT_EQ(platform::win::makeUserHiveFolder(kNobody), ERROR_SUCCESS);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The users' folder is still root's, yet the same child must now succeed, since its own folder
    // is there. With "made" it also skips the attempt on the other account's folder.
    nobody.environment = {{kWantVariable, "made"}};
    EXPECT_EQ(platform::win::testing::runChildTest("RegistryHivesChild.DISABLED_MakeOwnFolder",
                                                   nobody),
              0);
  }
}

TEST(RegistryHives, AnAccountFolderNotItsOwnIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a folder to another account";
  TempMachine machine;
  UniqueKey mine;
  // Makes the "users" folder in which the loop plants its own.
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, kTestKey, mine.put()), ERROR_SUCCESS);
  // Folders someone else could have left for an account that has not used the machine.
  struct Case {
    uid_t account;
    uid_t folderOwner;
    mode_t folderMode;
  };
  // One thing is wrong per row: the owner in the first, a single write bit in the others, 020
  // within 0770 and 002 within 0702. A check that looked at the owner alone would pass the last
  // two.
  const Case cases[] = {
      {kNobody, kOtherAccount, 0700}, // made by another account
      {kNobody, kNobody, 0770},       // its own, but its group may write it
      {kNobody, kNobody, 0702},       // its own, but others may write it
  };
  for (const Case& c : cases) {
    std::string folder = machine.path("users/" + std::to_string(c.account));
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    // mkdir's mode is cut by the umask, so the exact mode is set afterwards: under 022 a wanted
    // 0770 would end as 0750.
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // chown. The file goes to the account itself, which leaves the folder as the sole reason to
    // refuse.
    std::ofstream(folder + "/registry.db") << "planted";
    ASSERT_EQ(::chown((folder + "/registry.db").c_str(), c.account, c.account), 0);
    UniqueKey key;
    // The folder is named by number and the key by account name; "nobody" stands for uid 65534,
    // the account in all three rows. Even root's open must answer access denied, not an error
    // about the planted text being no database.
    std::string path = "nobody\\" + std::string(kTestKey);
    EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, path.c_str(), 0, KEY_READ, key.put()),
              ERROR_ACCESS_DENIED)
        << "folder of uid " << c.folderOwner << " mode " << std::oct << c.folderMode;
    EXPECT_EQ(platform::win::makeUserHiveFolder(c.account), ERROR_ACCESS_DENIED)
        << "root takes over no folder left for an account";
  }
}

} // namespace
