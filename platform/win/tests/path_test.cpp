// platform/win/tests/path_test.cpp - drive, UNC, POSIX and relative paths; the network map

#include "platform/win/path.h"
#include "platform/win/network_map.h"

#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/file_stream.h"
#include "platform/win/handle.h"
#include "platform/win/system_info.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using platform::win::networkNameOfRoot;
using platform::win::reloadNetworkMap;
using platform::win::resolvePath;
using platform::win::setMachineRoot;

// Checks how Windows-style paths become paths on disk, and how machine names are worked out from a
// network map and back from a root folder. The fixture adds shares, a drive folder and symbolic
// links to the scratch machines alpha and beta; some of the links lead out of their share or
// drive. The table test compares resolved strings, two tests run real file calls as root while a
// forked child keeps swapping a folder with a link, and the later ones change map files and
// environment variables between questions, where the order of writing, reloading and asking
// decides the answer.
class PathTest : public platform::win::test::ScratchMachines {
protected:
  void SetUp() override {
    ScratchMachines::SetUp();
    std::filesystem::create_directories(alpha_ + "/shares/Data/Sub");
    writeFile(alpha_ + "/shares/Data/Sub/File.txt", "x");
    // Two names that differ in case alone, so the table can tell an exact match from a match that
    // ignores case.
    std::filesystem::create_directories(alpha_ + "/shares/Data/ABC");
    std::filesystem::create_directories(alpha_ + "/shares/Data/abc");
    std::filesystem::create_directories(beta_ + "/shares/Public");
    writeFile(beta_ + "/shares/Public/readme", "r");
    // Links out of the share or drive folder, to nothing, and within it.
    namespace fs = std::filesystem;
    const std::string data = alpha_ + "/shares/Data";
    const std::string drive = alpha_ + "/drives/c";
    writeFile(top_ + "/outside/secret", "s");
    fs::create_symlink(top_ + "/outside", data + "/Out");
    fs::create_symlink(top_ + "/outside/secret", data + "/Secret");
    // Relative to the folder holding the link: four steps up from Sub pass Data, shares and the
    // machine root and end in top_, so this leads to top_/outside.
    fs::create_symlink("../../../../outside", data + "/Sub/Up");
    // The target does not exist, so creating a file through this link would make it outside the
    // share.
    fs::create_symlink(top_ + "/outside/not-yet", data + "/Dangling");
    // Stays within the share, so this link has to keep working while the others are refused.
    fs::create_symlink("Sub", data + "/Inside");
    // Another machine's share still counts as outside when it is reached from a drive folder.
    fs::create_symlink(beta_ + "/shares/Public", drive + "/public");
    fs::create_symlink("/", drive + "/root");
  }

  // {A}, {B} and {CWD} stand for alpha's root, beta's root and the current directory.
  std::string expand(std::string text) const {
    char cwd[PATH_MAX];
    const std::pair<std::string, std::string> names[] = {
        {"{A}", alpha_}, {"{B}", beta_}, {"{CWD}", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
    // Searches from the start again after each replacement, so it ends only because no substituted
    // path contains its own placeholder.
    for (const auto &[from, to] : names)
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
  }
};

TEST_F(PathTest, ResolvesTable) {
  struct Case {
    const char *path;
    const char *want; // null when the call fails
    DWORD code;
  };
  // Climbing above a share or drive root is an error, not clamped to the root: in C:\a\..\..\b the
  // first .. returns to the drive folder and the second would leave it. In UNC paths, parts that
  // exist take the spelling found on disk, while missing ones keep the caller's: new\X.txt stays
  // new/X.txt. A link that stays inside appears in the result under its own name, as in
  // Data/Inside/File.txt, not as its target.
  const Case cases[] = {
      {"/usr/lib\\x", "/usr/lib/x", 0},
      {"C:\\dir\\f.txt", "{A}/drives/c/dir/f.txt", 0},
      {"c:/Dir/../f", "{A}/drives/c/f", 0},
      {"D:", "{A}/drives/d", 0},
      {"C:\\..\\etc\\passwd", nullptr, ERROR_ACCESS_DENIED},
      {"C:\\a\\..\\..\\b", nullptr, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\data\\sub\\file.TXT", "{A}/shares/Data/Sub/File.txt", 0},
      {"\\\\ALPHA\\Data\\Sub\\File.txt", "{A}/shares/Data/Sub/File.txt", 0},
      {"//beta/PUBLIC/README", "{B}/shares/Public/readme", 0},
      {"\\\\Beta/Public\\new\\X.txt", "{B}/shares/Public/new/X.txt", 0},
      {"\\\\alpha\\data\\sub\\.\\..\\SUB\\\\file.txt", "{A}/shares/Data/Sub/File.txt", 0},
      {"\\\\alpha\\data\\abc", "{A}/shares/Data/abc", 0}, // exact wins
      {"\\\\alpha\\data\\aBc", "{A}/shares/Data/ABC", 0}, // first in byte order
      {"\\\\alpha\\data\\..\\..\\x", nullptr, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\data\\..", nullptr, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\..\\x", nullptr, ERROR_INVALID_NAME},
      {"\\\\gamma\\data\\x", nullptr, ERROR_BAD_NETPATH},
      {"\\\\alpha\\nosuch\\x", nullptr, ERROR_BAD_NET_NAME},
      {"\\\\beta\\data\\x", nullptr, ERROR_BAD_NET_NAME}, // Data is alpha's share
      {"\\\\alpha", nullptr, ERROR_INVALID_NAME},
      {"\\\\alpha\\", nullptr, ERROR_INVALID_NAME},
      {"\\\\", nullptr, ERROR_INVALID_NAME},
      {"", nullptr, ERROR_PATH_NOT_FOUND},
      {"rel\\f.txt", "{CWD}/rel/f.txt", 0},
      {"\\\\alpha\\data\\out\\secret", nullptr, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\data\\Out\\new.txt", nullptr, ERROR_ACCESS_DENIED}, // would be made outside
      {"\\\\alpha\\data\\secret", nullptr, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\data\\sub\\up\\secret", nullptr, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\data\\dangling", nullptr, ERROR_ACCESS_DENIED},
      {"C:\\public\\readme", nullptr, ERROR_ACCESS_DENIED},
      {"C:\\root\\etc\\passwd", nullptr, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\data\\inside\\file.txt", "{A}/shares/Data/Inside/File.txt", 0},
      {"\\\\alpha\\data\\sub\\new\\deeper.txt", "{A}/shares/Data/Sub/new/deeper.txt", 0},
  };
  for (const Case &c : cases) {
    auto got = resolvePath(c.path);
    if (c.want) {
      // Ends the whole table on failure, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << c.path << ": got error " << got.detail();
      EXPECT_EQ(*got, expand(c.want)) << c.path;
    } else {
      ASSERT_FALSE(got.ok()) << c.path << ": got " << *got << ", want error " << c.code;
      EXPECT_EQ(platform::win::win32CodeOf(got.code()), c.code) << c.path << ": " << got.detail();
    }
  }
}

// A share whose content another account (nobody) controls: while it swaps a folder of
// the share with a link out of it as fast as it can, root's opens of a file in that
// folder either land inside the share or fail; none writes outside.
TEST_F(PathTest, ALinkSwappedInDuringAnOpenNeverLeadsOutOfTheShare) {
  // Root is needed to give the share away and to let the child change its account; without it the
  // test is skipped, not failed.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the swapper as another account";
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  constexpr int kOpens = 20000;
  // The child runs as another account and has to pass through these folders to reach the share.
  for (const auto &dir : {top_, alpha_, alpha_ + "/shares"})
    fs::permissions(dir, fs::perms(0755));
  const std::string share = alpha_ + "/shares/Race";
  const std::string outside = top_ + "/outside";
  fs::create_directories(share + "/sub");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, share + "/swap");
  // Exchanging two names needs write access to the folder that holds them, so the share itself is
  // given away too.
  for (const auto &entry : {share, share + "/sub"})
    ASSERT_EQ(::chown(entry.c_str(), kNobody, kNobody), 0);
  // lchown changes the link itself; chown would follow it and give away the outside folder
  // instead.
  ASSERT_EQ(::lchown((share + "/swap").c_str(), kNobody, kNobody), 0);

  struct Opener {
    const char *name;
    std::function<bool(const std::string &)> open;
  };
  const Opener openers[] = {
      {"CreateFileA",
       [](const std::string &path) {
         // CREATE_ALWAYS makes the file wherever the path leads, so an open that went outside
         // would leave a file there for the check below.
         HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                   nullptr);
         return file != INVALID_HANDLE_VALUE && CloseHandle(file);
       }},
      {"FileStream",
       [](const std::string &path) {
         platform::win::FileStream stream;
         return stream.open(path, platform::win::FileStream::Mode::Truncate);
       }},
  };
  for (const auto &opener : openers) {
    SCOPED_TRACE(opener.name);
    // Each opener has its own file name, so a file left outside is blamed on the opener that made
    // it.
    const std::string name = std::string(opener.name) + ".txt";
    // The child loops until it is killed and leaves by _exit, so it never returns into the test
    // framework's code.
    pid_t swapper = ::fork();
    if (swapper == 0) {
      ::alarm(120); // never outlives a test that lost it
      // The user id goes last: once root is given up, the process may no longer change its groups
      // or group id.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(1);
      const std::string a = share + "/sub", b = share + "/swap";
      // RENAME_EXCHANGE swaps both names in one atomic step. At any moment sub is either the real
      // folder or the link, and is never missing.
      for (;;)
        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper, 0);
    int inside = 0;
    // Ends the loop on slow machines, well before the child's 120 second alarm, so the swapping
    // lasts as long as the opens do.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kOpens && std::chrono::steady_clock::now() < deadline; ++i)
      inside += opener.open("\\\\alpha\\Race\\sub\\" + name) ? 1 : 0;
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_FALSE(fs::exists(outside + "/" + name)) << "an open escaped the share";
    // Without this the check above would pass even if every open had failed.
    EXPECT_GT(inside, 0) << "no open reached the share at all";
  }
}

// The same swapper, while root makes, removes, moves and copies names in that folder and
// changes their attributes: every call lands inside the share or fails, and the folder
// outside stays as it was.
TEST_F(PathTest, ALinkSwappedInNeverTakesANameCallOutOfTheShare) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the swapper as another account";
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  constexpr int kCalls = 5000;
  for (const auto &dir : {top_, alpha_, alpha_ + "/shares"})
    fs::permissions(dir, fs::perms(0755));
  const std::string share = alpha_ + "/shares/Race";
  const std::string outside = top_ + "/outside-names";
  fs::create_directories(share + "/sub");
  // The outside folder holds the same names the calls use in the share, so a call that followed
  // the link would find something to remove, move, read or change.
  fs::create_directories(outside + "/victim-dir");
  writeFile(outside + "/victim", "v");
  writeFile(outside + "/movable", "m");
  writeFile(outside + "/source", "outside");
  writeFile(outside + "/attributes", "a");
  ::chmod((outside + "/attributes").c_str(), 0644);
  fs::create_directory_symlink(outside, share + "/swap");
  for (const auto &entry : {share, share + "/sub"})
    ASSERT_EQ(::chown(entry.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown((share + "/swap").c_str(), kNobody, kNobody), 0);
  // The folder itself, whichever name leads to it, for putting back what a call took.
  const int inside = ::open((share + "/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // This descriptor stays on the real folder through every swap, so the *at calls below prepare
  // and tidy it even while the name sub leads to the link.
  ASSERT_GE(inside, 0);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(outside))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets two listings be compared directly.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  const std::string in = "\\\\alpha\\Race\\sub\\";
  // run makes one attempt and tells whether the call reported success. Each one also restores what
  // it needs in the real folder, so that thousands of attempts in a row can each succeed.
  struct Call {
    const char *name;
    std::function<bool()> run;
  };
  const Call calls[] = {
      {"CreateDirectoryA",
       [&] {
         // The folder is removed again right after the call, or the next attempt would fail
         // because it already exists.
         bool made = CreateDirectoryA((in + "made").c_str(), nullptr);
         ::unlinkat(inside, "made", AT_REMOVEDIR);
         return made;
       }},
      {"RemoveDirectoryA",
       [&] {
         ::mkdirat(inside, "victim-dir", 0755);
         // The call uses up its target, so the folder is made anew before each attempt. If an
         // earlier attempt failed and left it there, mkdirat fails and the old one serves.
         return RemoveDirectoryA((in + "victim-dir").c_str()) != FALSE;
       }},
      {"DeleteFileA",
       [&] {
         ::close(::openat(inside, "victim", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         return DeleteFileA((in + "victim").c_str()) != FALSE;
       }},
      {"MoveFileExA",
       [&] {
         ::close(::openat(inside, "movable", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         // Nothing removes moved between attempts, so replacing has to be allowed for a second
         // move to succeed.
         return MoveFileExA((in + "movable").c_str(), (in + "moved").c_str(),
                            MOVEFILE_REPLACE_EXISTING) != FALSE;
       }},
      // Nothing read from outside either: a copy holds the share's own source.
      {"CopyFileA",
       [&] {
         bool copied = CopyFileA((in + "source").c_str(), (in + "copied").c_str(), FALSE);
         // Zero-filled and read one byte short of its size, so the text stays terminated for the
         // string comparison.
         char got[16] = {};
         int fd = ::openat(inside, "copied", O_RDONLY | O_CLOEXEC);
         if (fd >= 0) {
           if (::read(fd, got, sizeof got - 1) < 0)
             got[0] = '\0';
           ::close(fd);
         }
         ::unlinkat(inside, "copied", 0);
         // The content is compared only after a reported success; a failed copy may have left no
         // file, and got is then empty.
         if (copied) {
           EXPECT_STREQ(got, "inside") << "a copy read outside the share";
         }
         return copied;
       }},
      {"SetFileAttributesA",
       [&] {
         // Read-only only: one call that reached outside leaves its mark there.
         ::close(::openat(inside, "attributes", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         ::fchmodat(inside, "attributes", 0644, 0);
         return SetFileAttributesA((in + "attributes").c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
       }},
  };
  {
    // Written once, before any swapping starts, since copying does not use up its source. The text
    // differs from the outside file's, which tells which of the two was read.
    int source = ::openat(inside, "source", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(source, "inside", 6), 6);
    ::close(source);
  }
  for (const auto &call : calls) {
    SCOPED_TRACE(call.name);
    // Each call gets a fresh swapper. The previous one may have been killed with the names either
    // way round, which does no harm: the exchange works from both states.
    pid_t swapper = ::fork();
    if (swapper == 0) {
      ::alarm(120); // never outlives a test that lost it
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(1);
      const std::string a = share + "/sub", b = share + "/swap";
      for (;;)
        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper, 0);
    int landed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kCalls && std::chrono::steady_clock::now() < deadline; ++i)
      landed += call.run() ? 1 : 0;
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    // The listing shows names added, removed or moved outside; changed content and modes are
    // checked after the loop.
    EXPECT_EQ(listing(), before) << "a call reached outside the share";
    EXPECT_GT(landed, 0) << "no call reached the share at all";
  }
  ::close(inside);
  EXPECT_EQ(readFile(outside + "/victim"), "v");
  EXPECT_EQ(readFile(outside + "/movable"), "m");
  struct stat attributes {};
  ASSERT_EQ(::stat((outside + "/attributes").c_str(), &attributes), 0);
  // The mask drops the file type bits from st_mode. Had a read-only call reached this file, its
  // write permission would be gone.
  EXPECT_EQ(attributes.st_mode & 07777, 0644u) << "a mode changed outside the share";
}

TEST_F(PathTest, NulByteRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; as a plain C string the path would end at C:\a and
  // the test would prove nothing.
  auto got = resolvePath("C:\\a\0b"s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(platform::win::win32CodeOf(got.code()), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(PathTest, CurrentMachineReachableByItsComputerName) {
  ::setenv("COMPUTERNAME", "WS01", 1);
  // WS01 comes from the variable alone, yet it leads to alpha, the current machine, and its case
  // is ignored like that of names from the map.
  auto got = resolvePath("\\\\ws01\\data\\sub");
  ASSERT_TRUE(got.ok()) << got.detail();
  EXPECT_EQ(*got, alpha_ + "/shares/Data/Sub");
  EXPECT_EQ(platform::win::computerName(), "WS01");
}

TEST_F(PathTest, MachineNamesFromTheMap) {
  // Leading backslashes are accepted and case is ignored.
  auto beta = platform::win::machineRootOf("\\\\BETA");
  ASSERT_TRUE(beta.ok()) << beta.detail();
  EXPECT_EQ(*beta, beta_);
  EXPECT_EQ(platform::win::networkNameOfRoot(alpha_ + "/"), "ALPHA");
  // Roots are compared as folders, not as text: a trailing slash or a detour through .. still
  // finds the machine, and the answer has the map's spelling, Beta rather than beta.
  EXPECT_EQ(platform::win::networkNameOfRoot(top_ + "/beta/../beta"), "Beta");
  // A folder that is no machine's root gives an empty name, even though the machines lie below it.
  EXPECT_EQ(platform::win::networkNameOfRoot(top_), "");
  EXPECT_EQ(platform::win::computerName(), "ALPHA") << "the map names the current root";
}

TEST_F(PathTest, MapFromVariableAndReload) {
  std::string other = top_ + "/other.map";
  // Of these four lines only DELTA counts: the others have no equals sign, an empty name or a
  // relative root. A bad line does not stop the ones after it from being read.
  writeFile(other, "bad line\n=/x\nGAMMA=relative\nDELTA=" + beta_ + "\n");
  ::setenv("NETWORK_MAP", other.c_str(), 1);
  EXPECT_TRUE(platform::win::machineRootOf("delta").ok()) << "a new map file is read";
  EXPECT_FALSE(platform::win::machineRootOf("gamma").ok()) << "a relative root is skipped";
  // The new map takes the place of the old one and is not merged with it.
  EXPECT_FALSE(platform::win::machineRootOf("beta").ok());

  // Rewriting the same file goes unnoticed until a reload, while naming a different file, as
  // above, took effect at once.
  writeFile(other, "EPSILON=" + beta_ + "\n");
  EXPECT_TRUE(platform::win::machineRootOf("delta").ok()) << "cached until reloaded";
  platform::win::reloadNetworkMap();
  EXPECT_FALSE(platform::win::machineRootOf("delta").ok());
  EXPECT_TRUE(platform::win::machineRootOf("epsilon").ok());
}

// The map is read whole: a line longer than the old reader's 4 KiB buffer is one line,
// whose tail never stands as a line of its own; lines no UNC path could name, or with
// a NUL byte in them, are skipped.
TEST_F(PathTest, MapLinesReadWhole) {
  const std::string head = "LONG=/";
  // LONG=/ is 6 characters and 4089 more follow, so exactly 4095 stand before EVIL, as many as a
  // 4096 byte buffer holds beside its terminator. A reader working in such pieces would begin the
  // next one at EVIL= and take it for an entry.
  std::string text = head + std::string(4095 - head.size(), 'r') + "EVIL=" + beta_ + "\n";
  text += "A\\B=" + beta_ + "\nC/D=" + beta_ + "\n";
  text += "NUL=" + beta_ + std::string(1, '\0') + "\n";
  // Blanks around the name and the root, the carriage return and the trailing slash are all
  // dropped, so the root equals beta_.
  text += " Spaced = " + beta_ + "/ \r\n";
  const std::string map = top_ + "/long.map";
  writeFile(map, text);
  ::setenv("NETWORK_MAP", map.c_str(), 1);
  reloadNetworkMap();
  EXPECT_FALSE(platform::win::machineRootOf("EVIL").ok()) << "a long line's tail is no line";
  EXPECT_FALSE(platform::win::machineRootOf("NUL").ok());
  auto spaced = platform::win::machineRootOf("spaced");
  ASSERT_TRUE(spaced.ok()) << spaced.detail();
  EXPECT_EQ(*spaced, beta_);

  std::vector<std::string> names;
  for (const auto &e : platform::win::parseNetworkMap(text, map))
    names.push_back(e.name);
  // LONG is kept as a single entry although no such folder was made: parsing does not ask whether
  // a root exists. Entries come in file order.
  EXPECT_EQ(names, (std::vector<std::string>{"LONG", "Spaced"}));
}

// A name worked out through real paths is kept, so each case asks twice to fill what is
// kept, then once after the change, which must see the change.
TEST_F(PathTest, KeptMachineNamesFollowTheMapAndTheFolders) {
  namespace fs = std::filesystem;
  const std::string gamma = top_ + "/gamma";
  const std::string link = top_ + "/gamma-link"; // asked about: the real-path walk decides
  const std::string lateLink = top_ + "/late-link";
  const std::string theta = top_ + "/theta";
  const std::string other = top_ + "/other.map";
  // before and after are the names expected around the change; an empty one means that no machine
  // has this root.
  struct Case {
    const char *what;
    std::string root;
    std::string map; // the map file at the start
    std::function<void()> change;
    const char *before;
    const char *after;
  };
  // The first two cases change the map, the last two the folders. In the last two the first answer
  // is empty, and it must not be kept once the missing link appears. Only the rewritten map needs
  // a reload; the other changes have to be noticed without one.
  const Case cases[] = {
      {"the map rewritten and read again", link, "GAMMA=" + gamma + "\n",
       [&] {
         writeFile(top_ + "/network.map", "ZETA=" + gamma + "\n");
         reloadNetworkMap();
       },
       "GAMMA", "ZETA"},
      {"another map file named", link, "GAMMA=" + gamma + "\n",
       [&] {
         writeFile(other, "ETA=" + gamma + "\n");
         ::setenv("NETWORK_MAP", other.c_str(), 1);
       },
       "GAMMA", "ETA"},
      {"the root made after the first question", lateLink, "GAMMA=" + gamma + "\n",
       [&] { fs::create_directory_symlink(gamma, lateLink); }, "", "GAMMA"},
      {"a machine of the map made after the first question", link, "THETA=" + theta + "\n",
       [&] { fs::create_directory_symlink(gamma, theta); }, "", "THETA"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("NETWORK_MAP");
    std::error_code ignored;
    // Every case starts from the same folders. remove takes away the link and not its target, and
    // a link that is not there is no error.
    for (const std::string &made : {link, lateLink, theta})
      fs::remove(made, ignored);
    fs::create_directories(gamma);
    fs::create_directory_symlink(gamma, link);
    writeFile(top_ + "/network.map", c.map);
    reloadNetworkMap();

    EXPECT_EQ(networkNameOfRoot(c.root), c.before);
    // By now the answer may come from what was kept, and it must equal the one just worked out.
    EXPECT_EQ(networkNameOfRoot(c.root), c.before) << "asked again, nothing changed";
    c.change();
    EXPECT_EQ(networkNameOfRoot(c.root), c.after);
  }
}

TEST_F(PathTest, ComputerNameFollowsTheCurrentRoot) {
  EXPECT_EQ(platform::win::computerName(), "ALPHA");
  setMachineRoot(beta_);
  EXPECT_EQ(platform::win::computerName(), "Beta") << "the name of the root now current";
  // Switching back, this time with a trailing slash, shows that the name follows the current root
  // and not the one asked about last.
  setMachineRoot(alpha_ + "/");
  EXPECT_EQ(platform::win::computerName(), "ALPHA");
  ::setenv("COMPUTERNAME", "WS01", 1);
  EXPECT_EQ(platform::win::computerName(), "WS01") << "the variable still comes first";
}

} // namespace
