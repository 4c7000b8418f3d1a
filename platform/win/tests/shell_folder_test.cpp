// platform/win/tests/shell_folder_test.cpp - the application-data folder as an item-id
// list, per account, and the lists the path call refuses

#include "platform/win/shell_folder.h"

#include "platform/base/win_error.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Checks that the documents and application-data folders are found for the calling account and
// that item-id lists turn back into paths. Most tests make the folder below the scratch machine's
// root, ask for its list, convert that to a Windows path and compare. The refusals of the
// conversion are tried on lists built by hand. For a second account, the test starts this program
// again under another user and hands it the expected path in an environment variable, which the
// child compares with its own answer.
constexpr const char *kWantVariable = "PLIM_TEST_WANT_APPDATA";
// The usual number of the unprivileged "nobody" account on Linux, used below as user and as group.
constexpr uid_t kNobody = 65534;

std::string appDataOf(const std::string &account) {
  return "C:\\Documents and Settings\\" + account + "\\Application Data";
}

// The same folder as appDataOf gives, seen from the host and relative to the machine's root; the
// two must change together. For an account "ann", C:\Documents and Settings\ann\Application Data
// is /drives/c/Documents and Settings/ann/Application Data here.
std::string appDataBelowRoot(const std::string &account) {
  return "/drives/c/Documents and Settings/" + account + "/Application Data";
}

class ShellFolderTest : public platform::win::test::ScratchMachines {};

TEST_F(ShellFolderTest, TheDocumentsFolderOfTheCallerIsItsOwn) {
  std::string account = platform::win::registryUserName();
  const std::string documents = "/drives/c/Documents and Settings/" + account + "/My Documents";
  PIDLIST_ABSOLUTE list = nullptr;
  // Asked before the folder exists: the call reports it missing, and the same request succeeds
  // once it has been made.
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_PERSONAL, &list),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  std::filesystem::create_directories(alpha_ + documents);
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_PERSONAL, &list), S_OK);
  char path[MAX_PATH] = {};
  ASSERT_TRUE(SHGetPathFromIDList(list, path));
  ILFree(list);
  EXPECT_EQ(std::string(path), "C:\\Documents and Settings\\" + account + "\\My Documents");
}

TEST_F(ShellFolderTest, AppDataOfTheCallerLiesInTheMachineRoot) {
  std::string account = platform::win::registryUserName();
  std::filesystem::create_directories(alpha_ + appDataBelowRoot(account));

  PIDLIST_ABSOLUTE list = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &list), S_OK);
  ASSERT_NE(list, nullptr);
  // Filled beforehand, so a conversion that reports success without writing would show.
  char path[MAX_PATH] = "unchanged";
  ASSERT_TRUE(SHGetPathFromIDList(list, path));
  ILFree(list);
  EXPECT_EQ(std::string(path), appDataOf(account));

  writeFile(alpha_ + appDataBelowRoot(account) + "/probe.txt", "here");
  // Closes the circle: the path handed out must lead back, through the path resolver, to the file
  // just written on the host.
  auto resolved = platform::win::resolvePath(std::string(path) + "\\probe.txt");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(readFile(*resolved), "here");
}

TEST_F(ShellFolderTest, FolderCallFailures) {
  std::string account = platform::win::registryUserName();
  struct Case {
    const char *label;
    int csidl;
    bool makeFolder;     // the caller's Application Data folder exists
    bool folderIsFile;   // a file stands where the folder should be
    HRESULT want;
  };
  // The two ids that are not offered are tried with the caller's folder in place, so their refusal
  // cannot be due to a missing folder.
  const Case cases[] = {
      {"no such folder yet", CSIDL_APPDATA, false, false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"a file in its place", CSIDL_APPDATA, false, true, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"local application data is not offered", 0x001c, true, false, E_INVALIDARG},
      {"the desktop is not offered", 0x0000, true, false, E_INVALIDARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    // Each case starts from an empty tree; otherwise a folder from an earlier case could decide a
    // later one.
    std::filesystem::remove_all(alpha_ + "/drives/c/Documents and Settings", ignored);
    if (c.makeFolder)
      std::filesystem::create_directories(alpha_ + appDataBelowRoot(account));
    if (c.folderIsFile)
      writeFile(alpha_ + appDataBelowRoot(account), "not a folder");
    // Just a non-null address to recognise, never followed: a failed call must leave null, so that
    // a caller does not free or read a stale list.
    auto *planted = reinterpret_cast<PIDLIST_ABSOLUTE>(&account); // must be cleared
    PIDLIST_ABSOLUTE list = planted;
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, c.csidl, &list), c.want);
    EXPECT_EQ(list, nullptr);
  }
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, nullptr), E_INVALIDARG);
}

// Lists SHGetPathFromIDList cannot read: nothing is copied but an empty string.
TEST(ShellPathFromList, RefusesListsWithoutAReadablePath) {
  // Lays out one item: a two-byte size, the data, then a zero size that ends the list. The size
  // counts its own two bytes and is passed separately; "C:\abc" without its NUL gives 2 + 6 = 8.
  // An empty item with size 0 is just the end mark.
  auto list = [](const std::string &item, USHORT cb) {
    std::vector<BYTE> bytes(sizeof cb + item.size() + sizeof(USHORT), 0);
    std::memcpy(bytes.data(), &cb, sizeof cb);
    std::memcpy(bytes.data() + sizeof cb, item.data(), item.size());
    return bytes;
  };
  // With MAX_PATH at 260, these 260 characters need 261 bytes with the NUL, one more than the
  // caller's buffer holds.
  std::string tooLong(MAX_PATH, 'x');
  struct Case {
    const char *label;
    std::vector<BYTE> bytes;
  };
  const Case cases[] = {
      {"the empty list", list("", 0)},
      {"an item without its NUL", list("C:\\abc", 2 + 6)},
      {"a path of MAX_PATH characters", list(tooLong + '\0', static_cast<USHORT>(2 + tooLong.size() + 1))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    char path[MAX_PATH] = "unchanged";
    EXPECT_FALSE(SHGetPathFromIDListA(reinterpret_cast<PCIDLIST_ABSOLUTE>(c.bytes.data()), path));
    EXPECT_STREQ(path, "");
  }
  char path[MAX_PATH] = "unchanged";
  EXPECT_FALSE(SHGetPathFromIDListA(nullptr, path));
  EXPECT_STREQ(path, "");
  // The other side of the limit: 259 characters and the NUL fill the 260 bytes exactly, so this
  // list must be accepted.
  std::string longest(MAX_PATH - 1, 'y');
  auto fits = list(longest + '\0', static_cast<USHORT>(2 + longest.size() + 1));
  EXPECT_TRUE(SHGetPathFromIDListA(reinterpret_cast<PCIDLIST_ABSOLUTE>(fits.data()), path));
  EXPECT_EQ(std::string(path), longest);
}

// Each account has a folder of its own: another user's call names that user's folder.
TEST_F(ShellFolderTest, EachAccountGetsItsOwnFolder) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a child as another user";
  passwd *entry = ::getpwuid(kNobody);
  // An account without an entry in the user database goes by "uid" and its number, here uid65534.
  std::string other = entry ? entry->pw_name : "uid" + std::to_string(kNobody);
  // If both accounts had the same name, the test could not tell their folders apart.
  ASSERT_NE(other, platform::win::registryUserName());
  std::filesystem::create_directories(alpha_ + appDataBelowRoot(other));
  // The child is neither owner nor, by this mode, admitted through the group, so it needs the
  // rights for others to get below the top folder.
  std::filesystem::permissions(top_, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  platform::win::testing::ChildOptions options;
  options.environment = {{kWantVariable, appDataOf(other)}};
  options.runAsUser = kNobody;
  options.runAsGroup = kNobody;
  // The DISABLED_ prefix keeps the child test out of ordinary runs, where the variable it needs is
  // not set.
  EXPECT_EQ(platform::win::testing::runChildTest("ShellFolderChild.DISABLED_NamesTheCallersFolder",
                                                 options),
            0);
}

// Run by the test above as the other account, on the parent's machine root.
TEST(ShellFolderChild, DISABLED_NamesTheCallersFolder) {
  const char *want = std::getenv(kWantVariable);
  // Stops here when the variable is missing, before the null pointer reaches the string comparison
  // at the end.
  ASSERT_NE(want, nullptr);
  PIDLIST_ABSOLUTE list = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &list), S_OK);
  char path[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDListA(list, path));
  ILFree(list);
  EXPECT_EQ(std::string(path), want);
}

} // namespace
