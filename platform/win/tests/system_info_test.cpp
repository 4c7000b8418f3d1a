// platform/win/tests/system_info_test.cpp - computer name, module names, current
// directory and user name with their buffer rules

#include "platform/win/system_info.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/path.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Checks the calls that report the computer name, module paths, folders, user name and thread
// locale, mostly for how they treat a caller's buffer: what they return, what they write when it
// is too small, and whether the NUL is counted. The scratch machine folders of the base fixture
// supply the paths behind shares and drives, and expected values that depend on the host are read
// through POSIX calls. Environment variables and the current directory belong to the whole
// process, so the directory and locale tests put them back at the end.
class SystemInfoTest : public platform::win::test::ScratchMachines {};

TEST_F(SystemInfoTest, ComputerNameSourcesAndBufferRule) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The expected name is the part before the first dot, in capitals. Without a dot, find gives
  // npos and substr keeps the whole name.
  std::string hostName = std::string(host).substr(0, std::string(host).find('.'));
  for (char &c : hostName)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char *variable; // COMPUTERNAME, null for unset
    bool mapped;          // whether the network map names the current root
    std::string want;
  };
  // The cases run from the strongest source to the weakest: the variable, the network map, then
  // the host name. The unmapped case must stay last, because it rewrites the map and the loop does
  // not restore it.
  const Case cases[] = {
      {"WS01", true, "WS01"},
      {nullptr, true, "ALPHA"},
      {nullptr, false, hostName},
  };
  for (const Case &c : cases) {
    if (c.variable)
      ::setenv("COMPUTERNAME", c.variable, 1);
    else
      ::unsetenv("COMPUTERNAME");
    if (!c.mapped) {
      // The new map names only the other machine's root, so the current root has no name there and
      // the host name is used.
      writeFile(top_ + "/network.map", "BETA=" + beta_ + "\n");
      platform::win::reloadNetworkMap();
    }
    char name[64] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(std::string(name), c.want);
    EXPECT_EQ(size, c.want.size()) << "success: the length without the NUL";
  }

  ::setenv("COMPUTERNAME", "WS01", 1);
  struct SizeCase {
    DWORD size;
    BOOL want;
    DWORD wantSize;
  };
  // "WS01" needs five bytes. Sizes 0 and 4 fail and report 5, with the NUL; size 5 succeeds and
  // reports 4, without it.
  const SizeCase sizes[] = {{0, FALSE, 5}, {4, FALSE, 5}, {5, TRUE, 4}};
  for (const SizeCase &c : sizes) {
    char name[8] = "zzzzzzz";
    DWORD size = c.size;
    EXPECT_EQ(GetComputerNameA(name, &size), c.want) << "size " << c.size;
    EXPECT_EQ(size, c.wantSize) << "size " << c.size;
    if (!c.want) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    }
  }
}

TEST_F(SystemInfoTest, ModuleFileNameOfTheProgramAndALibrary) {
  char exe[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink does not end its result with a NUL, so the string is built from the returned length.
  std::string want(exe, static_cast<size_t>(n));
  EXPECT_EQ(std::filesystem::path(want).filename(), "platform_win_tests");

  char name[PATH_MAX] = {};
  EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof name), want.size());
  EXPECT_EQ(std::string(name), want);
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetModuleFileNameA(self, name, sizeof name), want.size());
  EXPECT_EQ(std::string(name), want) << "the program's own base address";

  char small[6] = "zzzzz";
  SetLastError(0);
  // When the path is cut, the result is the full buffer size, 6, although five characters and a
  // NUL are stored; a caller detects truncation by comparing the result with the size.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small), want.substr(0, sizeof small - 1)) << "truncated and ended";

  HMODULE libc = GetModuleHandleA("libc.so.6");
  ASSERT_NE(libc, nullptr);
  ASSERT_GT(GetModuleFileNameA(libc, name, sizeof name), 0u);
  EXPECT_EQ(std::filesystem::path(name).filename(), "libc.so.6") << name;
  // The value from dlopen is passed directly as a module handle, so the name lookup must accept it
  // besides the handles that GetModuleHandleA gives.
  void *libm = ::dlopen("libm.so.6", RTLD_NOW);
  ASSERT_NE(libm, nullptr);
  ASSERT_GT(GetModuleFileNameA(libm, name, sizeof name), 0u) << "a dlopen handle";
  EXPECT_EQ(std::filesystem::path(name).filename(), "libm.so.6") << name;
  ::dlclose(libm);
  EXPECT_EQ(GetModuleHandleA("nosuch.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(SystemInfoTest, CurrentDirectoryThroughShares) {
  // The current directory is shared by the whole process, so it is saved here and restored on the
  // last line for the tests that follow.
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  std::filesystem::create_directories(alpha_ + "/shares/Work/Sub");
  writeFile(alpha_ + "/shares/Work/file.txt", "x");

  // The share path is in lower case while the folders are "Work" and "Sub": the match ignores
  // case, and the directory reported afterwards is the host path in its real spelling.
  EXPECT_TRUE(SetCurrentDirectoryA("\\\\alpha\\work\\sub"));
  std::string want = alpha_ + "/shares/Work/Sub";
  char buffer[PATH_MAX];
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), want.size());
  EXPECT_EQ(std::string(buffer), want);
  char small[4] = "zzz";
  EXPECT_EQ(GetCurrentDirectoryA(sizeof small, small), want.size() + 1)
      << "too small: the size needed with the NUL";
  EXPECT_STREQ(small, "zzz");
  // The relative path starts from Sub, so ".." leads to Work. Both sides are compared after
  // canonical, as the resolved path may still hold the "..".
  auto relative = platform::win::resolvePath("..\\file.txt");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(std::filesystem::canonical(*relative), alpha_ + "/shares/Work/file.txt");

  // An existing file and a missing name fail with different codes, so a caller can tell them
  // apart.
  EXPECT_FALSE(SetCurrentDirectoryA("\\\\alpha\\work\\file.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(SetCurrentDirectoryA("\\\\alpha\\work\\none"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(::chdir(saved), 0);
}

TEST_F(SystemInfoTest, UserNameBufferRule) {
  passwd *entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  std::string want = entry->pw_name;
  char name[UNLEN + 1] = {};
  DWORD size = sizeof name;
  ASSERT_TRUE(GetUserNameA(name, &size));
  EXPECT_EQ(std::string(name), want);
  EXPECT_EQ(size, want.size() + 1) << "success: the length with the NUL";

  // The size leaves room for the characters but not for the NUL, the largest size that must still
  // fail. Unlike the computer name, the length reported on success counts the NUL too.
  size = static_cast<DWORD>(want.size());
  EXPECT_FALSE(GetUserNameA(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, want.size() + 1);
}

} // namespace

namespace {

// The Windows and system folders: their texts, the buffer rule, and where the path rules
// put them (the current machine's drive folder).
TEST_F(SystemInfoTest, WindowsAndSystemFoldersLieInTheMachineRoot) {
  struct Case {
    const char *label;
    UINT (*call)(LPSTR, UINT);
    std::string want;
    std::string below; // where it resolves, below the machine root
  };
  const Case cases[] = {
      {"Windows folder", &GetWindowsDirectoryA, "C:\\WINDOWS", "/drives/c/WINDOWS"},
      {"system folder", &GetSystemDirectoryA, "C:\\WINDOWS\\system32", "/drives/c/WINDOWS/system32"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    char buffer[MAX_PATH] = {};
    EXPECT_EQ(c.call(buffer, sizeof buffer), c.want.size());
    EXPECT_EQ(std::string(buffer), c.want);
    char exact[64] = "unchanged";
    // The size passed, not the real 64 bytes, is the limit: "C:\WINDOWS" has 10 characters, so a
    // size of 10 fails and asks for 11.
    EXPECT_EQ(c.call(exact, static_cast<UINT>(c.want.size())), c.want.size() + 1)
        << "no room for the NUL: the size needed";
    EXPECT_STREQ(exact, "unchanged");
    // A null buffer with size 0 is the way to ask for the size needed.
    EXPECT_EQ(c.call(nullptr, 0), c.want.size() + 1);
    std::filesystem::create_directories(alpha_ + c.below);
    writeFile(alpha_ + c.below + "/probe.txt", "here");
    EXPECT_EQ(readFile(*platform::win::resolvePath(c.want + "\\probe.txt")), "here");
  }
}

// A thread's locale: the user's POSIX locale as its Windows identifier, until the
// thread sets its own; the setting stays with the thread that made it.
TEST_F(SystemInfoTest, ThreadLocaleFollowsTheUsersLocaleUntilSet) {
  // Listed from highest to lowest priority. The `values` array below uses the same order, so one
  // index serves both.
  const char *variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[3];
  bool had[3] = {};
  // `had` keeps a variable that was set to an empty text apart from one that was not set, so the
  // last loop can restore either state.
  for (int i = 0; i < 3; ++i)
    if (const char *value = std::getenv(variables[i]))
      saved[i] = value, had[i] = true;
  struct Case {
    const char *lcAll, *lcMessages, *lang;
    DWORD want;
  };
  // The first variable that is set decides: with all three given, en_GB from LC_ALL yields 0x0809.
  // The encoding and the "@euro" part are ignored, so de_CH gives 0x0807, and "C" or no variable
  // at all falls back to 0x0409.
  const Case cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 0x0407},
      {nullptr, "fr_FR", "de_DE.UTF-8", 0x040C},
      {"en_GB.UTF-8", "fr_FR", "de_DE", 0x0809},
      {nullptr, nullptr, "de_CH.UTF-8@euro", 0x0807},
      {nullptr, nullptr, "C", 0x0409},
      {nullptr, nullptr, nullptr, 0x0409},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcMessages ? c.lcMessages : "-") +
                 " " + (c.lang ? c.lang : "-"));
    const char *values[] = {c.lcAll, c.lcMessages, c.lang};
    for (int i = 0; i < 3; ++i)
      values[i] ? ::setenv(variables[i], values[i], 1) : ::unsetenv(variables[i]);
    EXPECT_EQ(GetThreadLocale(), c.want);
  }
  EXPECT_FALSE(SetThreadLocale(0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(SetThreadLocale(0x0413));
  EXPECT_EQ(GetThreadLocale(), 0x0413u);
  DWORD other = 0;
  // The last case left all three variables unset, so a new thread must report 0x0409 and not the
  // 0x0413 set on this one. Joining at once makes `other` ready to read.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, 0x0409u) << "another thread keeps the user's";
  for (int i = 0; i < 3; ++i)
    had[i] ? ::setenv(variables[i], saved[i].c_str(), 1) : ::unsetenv(variables[i]);
}

} // namespace
