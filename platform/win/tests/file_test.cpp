// platform/win/tests/file_test.cpp - CreateFileA dispositions, handle I/O, move/copy,
// folders, attributes and FindFirstFileA patterns

#include "platform/win/file.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The tests act through Windows-style names and check the result through dir_, the same folder
// under its host path, so a fault in the path mapping can't hide itself.
class FileTest : public platform::win::test::ScratchMachines {
protected:
  // Share "Files" of alpha, reached as \\ALPHA\files.
  void SetUp() override {
    // The base must be set up first, since dir_ is built from the inherited alpha_.
    ScratchMachines::SetUp();
    dir_ = alpha_ + "/shares/Files";
    std::filesystem::create_directories(dir_);
  }

  // lstat looks at the entry itself, so a link whose target is gone still counts as existing. The
  // comparison is with the exact spelling on disk, without the case folding of the Windows names.
  static bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Returns the permission bits alone, without the file type. st starts zeroed, so a missing file
  // gives mode 0 and not a random value.
  static mode_t modeOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileTest, CreateDispositionsTable) {
  struct Case {
    DWORD disposition;
    bool existing;
    bool wantOk;
    DWORD wantError;         // the failure, or what CREATE_ALWAYS/OPEN_ALWAYS report
    const char *wantContent; // after writing "NEW" at the start; null: no file
  };
  // The content tells the dispositions apart. Writing three bytes over "old-content" gives
  // "NEW-content" if the file was opened as it stood, but plain "NEW" if it was emptied first.
  const Case cases[] = {
      {CREATE_NEW, false, true, 0, "NEW"},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old-content"},
      {CREATE_ALWAYS, false, true, 0, "NEW"},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "NEW"},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, 0, "NEW-content"},
      {OPEN_ALWAYS, false, true, 0, "NEW"},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "NEW-content"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, 0, "NEW"},
      {0, true, false, ERROR_INVALID_PARAMETER, "old-content"},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Each row has a file name of its own, so no row sees what an earlier one created.
    std::string name = "case" + std::to_string(n++) + ".txt";
    std::string posix = dir_ + "/" + name;
    if (c.existing)
      writeFile(posix, "old-content");
    std::string path = "\\\\alpha\\files\\" + name;
    // A marker no row expects: when CREATE_ALWAYS or OPEN_ALWAYS makes a new file, the last error
    // must be reset to 0, and a value left untouched would show as 12345.
    SetLastError(12345);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Saved at once, because the calls that follow may change the last error.
    DWORD error = GetLastError();
    SCOPED_TRACE("disposition " + std::to_string(c.disposition) +
                 (c.existing ? " on an existing file" : " on a missing file"));
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.wantOk);
    // These two dispositions succeed in both cases and use the last error to say whether the file
    // was there before. For other successful rows the value isn't checked.
    bool reportsCreation = c.disposition == CREATE_ALWAYS || c.disposition == OPEN_ALWAYS;
    if (!c.wantOk || reportsCreation) {
      EXPECT_EQ(error, c.wantError);
    }
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      EXPECT_TRUE(WriteFile(h, "NEW", 3, &written, nullptr));
      EXPECT_EQ(written, 3u);
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.wantContent) {
      EXPECT_EQ(readFile(posix), c.wantContent);
    } else {
      EXPECT_FALSE(exists(posix));
    }
    if (c.wantOk && !c.existing) {
      // Tests the group and other bits; what the owner may do is left open.
      EXPECT_EQ(modeOf(posix) & 0077, 0u) << "new files are private";
    }
  }
}

// Each row fails for a different reason: a missing parent folder gives path-not-found rather than
// file-not-found, a folder can't be opened as a file for reading or writing, TRUNCATE_EXISTING
// needs write access, and an unknown machine is a network path error.
TEST_F(FileTest, CreateRefusals) {
  struct Case {
    const char *path;
    DWORD access;
    DWORD disposition;
    DWORD want;
  };
  const Case cases[] = {
      {"\\\\alpha\\files\\nosuch\\f.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"\\\\alpha\\files", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\files", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"\\\\alpha\\files\\t.txt", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
      {"\\\\nobody\\files\\f.txt", GENERIC_READ, OPEN_EXISTING, ERROR_BAD_NETPATH},
  };
  // The file for the truncation row. Its content is compared after the loop to show that the bad
  // argument was rejected before anything was cut off.
  writeFile(dir_ + "/t.txt", "keep");
  for (const Case &c : cases) {
    HANDLE h = CreateFileA(c.path, c.access, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.want) << c.path;
  }
  EXPECT_EQ(readFile(dir_ + "/t.txt"), "keep");
}

TEST_F(FileTest, HandleReadWriteSeekAndSize) {
  HANDLE h = CreateFileA("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // Closes the handle on every way out, including an ASSERT that leaves the test early.
  platform::win::UniqueHandle holder(h);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &done, nullptr));

  // Ten bytes are in the file: 4 back from the end is 6, and 2 back from there is 4. The read that
  // follows therefore gets the six bytes from "4" to "9", though the buffer has room for 16.
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_CURRENT), 4u);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "456789") << "reads up to the end";
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 0u) << "TRUE with 0 bytes at the end";

  // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so the return value
  // alone doesn't prove a failure; the last error has to be checked with it.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

  // The high half is both input and output. The last error must also go back to NO_ERROR here,
  // since the failed seek above left its own code behind.
  LONG high = 1; // 4 GiB + 5: a 64-bit position in two halves
  EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  LARGE_INTEGER to{}, at{};
  to.QuadPart = 3;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  EXPECT_EQ(at.QuadPart, 3);
  // Cuts the file at the current position, 3, leaving "012". Seeking past 4 GiB earlier didn't
  // lengthen it, because nothing was written there.
  ASSERT_TRUE(SetEndOfFile(h));

  // Starts at a wrong value, so the 0 expected below must really have been stored by the call.
  DWORD sizeHigh = 99;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 3u);
  EXPECT_EQ(sizeHigh, 0u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 3);

  // The offset in the structure decides where to read, not the file pointer, which stands at 3:
  // offset 1 in "012" gives "12".
  OVERLAPPED at1{};
  at1.u.s.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buffer, 2, &done, &at1));
  EXPECT_EQ(std::string(buffer, done), "12") << "positioned read";
  // Offset 3 is exactly the file size. A positioned read there fails with an end-of-file error,
  // whereas the read through the file pointer above returned TRUE with 0 bytes.
  at1.u.s.Offset = 3;
  EXPECT_FALSE(ReadFile(h, buffer, 2, &done, &at1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_TRUE(FlushFileBuffers(h));

  FILETIME created{}, written{};
  ASSERT_TRUE(GetFileTime(h, &created, nullptr, &written));
  std::uint64_t now = platform::fileTimeNow();
  std::uint64_t write = platform::fileTimeValue(written);
  // Allows the file's time to be up to a second ahead of the clock read here.
  EXPECT_LE(write, now + platform::kTicksPerSecond);
  // Adds the hour to the older time instead of subtracting the two: the values are unsigned, and a
  // file time slightly ahead of now would make the difference wrap to a huge number.
  EXPECT_GT(write + 3600 * platform::kTicksPerSecond, now) << "written within the hour";
  // The handle is still open, so the content must be visible to other readers before the close.
  EXPECT_EQ(readFile(alpha_ + "/drives/c/data.bin"), "012");
}

TEST_F(FileTest, HandleAccessAndStaleHandles) {
  writeFile(dir_ + "/r.txt", "abc");
  // The file on disk is r.txt; opening it as R.TXT relies on names in a share matching without
  // regard to case.
  HANDLE reader = CreateFileA("\\\\alpha\\files\\R.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Changing the length counts as writing, so a handle opened for reading refuses it too.
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_TRUE(CloseHandle(reader));
  char c;
  // The variable still holds the old value after the close; using it must fail cleanly instead of
  // reaching the closed file.
  EXPECT_FALSE(ReadFile(reader, &c, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(readFile(dir_ + "/r.txt"), "abc");
}

TEST_F(FileTest, MoveAndCopyTable) {
  std::filesystem::create_directories(dir_ + "/other");
  std::filesystem::create_directories(dir_ + "/folder");
  writeFile(dir_ + "/src.txt", "source");
  writeFile(dir_ + "/dst.txt", "target");
  writeFile(dir_ + "/ro.txt", "read-only");
  ::chmod((dir_ + "/ro.txt").c_str(), 0444);

  // The copy variants differ in the last argument of CopyFileA, which is TRUE to fail when the
  // target exists; the move variants differ in the replace flag.
  enum class Call { Move, MoveReplace, CopyFail, CopyOver };
  struct Case {
    Call call;
    const char *from;
    const char *to;
    DWORD wantError;    // 0: succeeds
    const char *wantTo; // content of `to` afterwards (null: `to` is not a file)
    bool fromKept;
  };
  // The rows share one folder and run in order, so they can't be rearranged freely. The first
  // seven fail and must change nothing. Then copy.txt is created, moved over dst.txt by way of
  // DST.TXT, src.txt goes into "other", and "other" goes into "folder". The last row renames the
  // dst.txt that the earlier rows filled with "source".
  const Case cases[] = {
      {Call::Move, "src.txt", "dst.txt", ERROR_ALREADY_EXISTS, "target", true},
      {Call::CopyFail, "src.txt", "dst.txt", ERROR_FILE_EXISTS, "target", true},
      {Call::CopyOver, "src.txt", "ro.txt", ERROR_ACCESS_DENIED, "read-only", true},
      {Call::MoveReplace, "src.txt", "ro.txt", ERROR_ACCESS_DENIED, "read-only", true},
      {Call::MoveReplace, "src.txt", "folder", ERROR_ACCESS_DENIED, nullptr, true},
      {Call::Move, "absent.txt", "x.txt", ERROR_FILE_NOT_FOUND, nullptr, false},
      {Call::CopyFail, "absent.txt", "x.txt", ERROR_FILE_NOT_FOUND, nullptr, false},
      {Call::CopyFail, "src.txt", "copy.txt", 0, "source", true},
      {Call::CopyOver, "src.txt", "dst.txt", 0, "source", true},
      {Call::MoveReplace, "copy.txt", "DST.TXT", 0, "source", false},
      {Call::Move, "src.txt", "other\\moved.txt", 0, "source", false},
      {Call::Move, "other", "folder\\other", 0, nullptr, false},
      // A change of case only; the old name still finds the file, without regard to case.
      {Call::Move, "dst.txt", "Dst.TXT", 0, "source", true},
  };
  for (const Case &c : cases) {
    std::string from = std::string("\\\\alpha\\files\\") + c.from;
    std::string to = std::string("\\\\alpha\\files\\") + c.to;
    BOOL ok = FALSE;
    switch (c.call) {
    case Call::Move: ok = MoveFileA(from.c_str(), to.c_str()); break;
    case Call::MoveReplace:
      ok = MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
      break;
    case Call::CopyFail: ok = CopyFileA(from.c_str(), to.c_str(), TRUE); break;
    case Call::CopyOver: ok = CopyFileA(from.c_str(), to.c_str(), FALSE); break;
    }
    SCOPED_TRACE(from + " -> " + to);
    EXPECT_EQ(ok != FALSE, c.wantError == 0);
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.wantError);
    }
    // Resolved after the call, against the names that exist now. That is why the last row expects
    // its source to be kept: "dst.txt" then leads to Dst.TXT.
    auto fromPath = platform::win::resolvePath(from);
    auto toPath = platform::win::resolvePath(to);
    ASSERT_TRUE(fromPath.ok() && toPath.ok());
    // Null skips the content check, which suits rows where the target is a folder or was never
    // created.
    if (c.wantTo) {
      EXPECT_EQ(readFile(*toPath), c.wantTo);
    }
    EXPECT_EQ(exists(*fromPath), c.fromKept);
  }
  EXPECT_TRUE(exists(dir_ + "/folder/other")) << "folders move too";
  // These two checks use host paths, where case matters, so they see the new spelling that the
  // lookup without case in the loop can't tell from the old one.
  EXPECT_TRUE(exists(dir_ + "/Dst.TXT"));
  EXPECT_FALSE(exists(dir_ + "/dst.txt"));
  EXPECT_EQ(modeOf(dir_ + "/ro.txt"), 0444u);
  std::vector<std::string> leftovers;
  // rfind with position 0 is a prefix test: it collects the names that begin with ".~", which
  // neither a failed nor a finished copy may leave in the folder.
  for (const auto &e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().rfind(".~", 0) == 0)
      leftovers.push_back(e.path().string());
  EXPECT_TRUE(leftovers.empty()) << "no temporary copies left behind";
}

TEST_F(FileTest, CopyKeepsModeAndMoveCrossesFileSystems) {
  writeFile(dir_ + "/tool.sh", "#!/bin/sh\n");
  ::chmod((dir_ + "/tool.sh").c_str(), 0750);
  // Besides showing that the mode is copied, tool2.sh is the source for the last refused move
  // below.
  ASSERT_TRUE(CopyFileA("\\\\alpha\\files\\tool.sh", "\\\\alpha\\files\\tool2.sh", TRUE));
  EXPECT_EQ(modeOf(dir_ + "/tool2.sh"), 0750u);

  // mkdtemp fills in this string in place. The folder lies outside the fixture's own, so the test
  // has to remove it itself, also when it skips.
  std::string shm = "/dev/shm/plim-move.XXXXXX";
  struct stat a {
  }, b{};
  if (::mkdtemp(shm.data()) == nullptr)
    GTEST_SKIP() << "no /dev/shm here";
  ::stat(shm.c_str(), &a);
  ::stat(dir_.c_str(), &b);
  // Equal device numbers mean a plain rename would work, and the code for crossing file systems
  // wouldn't be reached.
  if (a.st_dev == b.st_dev) {
    std::filesystem::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  std::string target = shm + "/moved.sh";
  // Without a flag that permits copying, a move to another file system must fail. MoveFileA,
  // called next with the same arguments, is allowed to copy the file and delete the source.
  EXPECT_FALSE(MoveFileExA("\\\\alpha\\files\\tool.sh", target.c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_TRUE(MoveFileA("\\\\alpha\\files\\tool.sh", target.c_str())) << GetLastError();
  EXPECT_EQ(readFile(target), "#!/bin/sh\n");
  // The move had to create a new file here, so the mode has to be carried over along with the
  // content.
  EXPECT_EQ(modeOf(target), 0750u);
  EXPECT_FALSE(exists(dir_ + "/tool.sh"));
  // An existing target is refused across file systems as well, and the source must survive the
  // refusal.
  EXPECT_FALSE(MoveFileA("\\\\alpha\\files\\tool2.sh", target.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "no replacing across";
  EXPECT_TRUE(exists(dir_ + "/tool2.sh"));
  std::filesystem::remove_all(shm);
}

TEST_F(FileTest, FoldersDeleteAndAttributes) {
  const char *sub = "\\\\alpha\\files\\sub";
  EXPECT_TRUE(CreateDirectoryA(sub, nullptr));
  EXPECT_EQ(modeOf(dir_ + "/sub"), 0700u);
  EXPECT_FALSE(CreateDirectoryA(sub, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // One call creates one level: "a" doesn't exist, so this is path-not-found and "a" isn't made on
  // the way.
  EXPECT_FALSE(CreateDirectoryA("\\\\alpha\\files\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  writeFile(dir_ + "/sub/f.txt", "x");
  // Three mismatches, each with its own code: removing a folder that isn't empty, removing a file
  // as if it were a folder, and deleting a folder as if it were a file.
  EXPECT_FALSE(RemoveDirectoryA(sub));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(RemoveDirectoryA("\\\\alpha\\files\\sub\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(DeleteFileA(sub));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  struct Case {
    const char *path;
    DWORD want;
  };
  const char *file = "\\\\alpha\\files\\SUB\\F.txt";
  // The attribute is kept in the file's mode: setting it clears all write bits, for owner, group
  // and others.
  ASSERT_TRUE(SetFileAttributesA(file, FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(modeOf(dir_ + "/sub/f.txt") & 0222, 0u);
  // The row for the missing file has to stay last, because the check after the loop reads the last
  // error that this row left.
  const Case attributes[] = {
      {"\\\\alpha\\files", FILE_ATTRIBUTE_DIRECTORY},
      {sub, FILE_ATTRIBUTE_DIRECTORY},
      {file, FILE_ATTRIBUTE_READONLY},
      {"\\\\alpha\\files\\none", INVALID_FILE_ATTRIBUTES},
  };
  for (const Case &c : attributes)
    EXPECT_EQ(GetFileAttributesA(c.path), c.want) << c.path;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // CREATE_ALWAYS and TRUNCATE_EXISTING would empty the file if they got through, so the content
  // check after the loop also shows that the refusal came before any change.
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    SetLastError(0);
    EXPECT_EQ(CreateFileA(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << "read-only files refuse write access, root too; disposition " << disposition;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  HANDLE reading = CreateFileA(file, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reading, INVALID_HANDLE_VALUE);
  CloseHandle(reading);
  EXPECT_EQ(readFile(dir_ + "/sub/f.txt"), "x");
  EXPECT_FALSE(DeleteFileA(file)) << "read-only files are not deleted";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Setting the normal attribute gives write permission back, which the delete two lines below
  // depends on.
  ASSERT_TRUE(SetFileAttributesA(file, FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA(file), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA(file));
  EXPECT_FALSE(DeleteFileA(file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Works now because the file inside is gone; the same call failed earlier on the full folder.
  EXPECT_TRUE(RemoveDirectoryA(sub));
  EXPECT_FALSE(exists(dir_ + "/sub"));
}

// Each file in the listed folder contains its own name, so its size must equal the length of the
// name, and the find helper can check sizes without a table.
class FindTest : public FileTest {
protected:
  void SetUp() override {
    FileTest::SetUp();
    for (const char *name : {"a.txt", "B.TXT", "noext", "readme.md", "prefix_one.log", "Prefix2"})
      writeFile(dir_ + "/list/" + name, name);
    std::filesystem::create_directories(dir_ + "/list/sub");
  }

  // Names FindFirstFileA/FindNextFileA give for `pattern`, or the error of the first call.
  std::vector<std::string> find(const std::string &pattern, DWORD &error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    // Read before anything else can change the last error; 0 stands for a first call that
    // succeeded.
    error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h == INVALID_HANDLE_VALUE)
      return names;
    do {
      names.push_back(data.cFileName);
      if (names.back() == "sub") {
        EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
      } else {
        EXPECT_EQ(data.nFileSizeLow, names.back().size()) << "each file holds its own name";
      }
    } while (names.size() < 100 && FindNextFileA(h, &data));
    // Fails if the loop stopped at its cap of 100 names, so a search that never ends is reported
    // instead of hanging the test.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return names;
  }
};

TEST_F(FindTest, PatternTable) {
  using Names = std::vector<std::string>;
  // Sorted as Windows lists them: by upper-cased name, so '2' comes before '_'.
  const Names all = {"a.txt", "B.TXT", "noext", "Prefix2", "prefix_one.log", "readme.md", "sub"};
  struct Case {
    const char *pattern;
    Names want;
    DWORD error;
  };
  // "*.*" takes in names without a dot, such as noext and sub, and "noext.*" likewise finds noext.
  // A pattern without wildcards looks up one name, and a folder counts as a match just like a
  // file.
  const Case cases[] = {
      {"*", all, 0},
      {"*.*", all, 0},
      {"*.txt", {"a.txt", "B.TXT"}, 0},
      {"*.TXT", {"a.txt", "B.TXT"}, 0},
      {"prefix*", {"Prefix2", "prefix_one.log"}, 0},
      {"?.txt", {"a.txt", "B.TXT"}, 0},
      {"noext.*", {"noext"}, 0},
      {"README.MD", {"readme.md"}, 0},
      {"sub", {"sub"}, 0},
      {"*.none", {}, ERROR_FILE_NOT_FOUND},
      {"nothing", {}, ERROR_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    DWORD error = 0;
    // The folder was created as "list" but is searched as "List", so the folder part must match
    // without case as well as the pattern.
    Names got = find(std::string("\\\\ALPHA\\Files\\List\\") + c.pattern, error);
    EXPECT_EQ(got, c.want) << c.pattern;
    EXPECT_EQ(error, c.error) << c.pattern;
  }
}

TEST_F(FindTest, FolderErrorsAndDriveRoot) {
  DWORD error = 0;
  // A missing folder gives path-not-found, unlike a pattern without matches in an existing folder,
  // which gives file-not-found.
  EXPECT_TRUE(find("\\\\alpha\\files\\missing\\*", error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Wildcards are accepted in the last part only: "l*t" would fit the existing folder "list", yet
  // the name is refused as invalid.
  EXPECT_TRUE(find("\\\\alpha\\files\\l*t\\*", error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME));
  writeFile(alpha_ + "/drives/c/root.txt", "root.txt");
  EXPECT_EQ(find("C:\\*.txt", error), std::vector<std::string>{"root.txt"});
  // Without a backslash after the colon the search still gives the file in the root of the drive.
  EXPECT_EQ(find("c:*.TXT", error), std::vector<std::string>{"root.txt"});
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

TEST(FindPattern, MatchTable) {
  struct Case {
    const char *pattern;
    const char *name;
    bool want;
  };
  // "*a*b" against "xxaxxbxb" needs a second try: stopping at the first b leaves "xb" unmatched,
  // so the star must stretch to the final b. "a*" shows that a star may match nothing, while "?"
  // needs exactly one character, so "a?c" rejects "ac".
  const Case cases[] = {
      {"*a*b", "xxaxxbxb", true}, {"*a*b", "xxaxxbx", false}, {"a*", "a", true},
      {"a?c", "abc", true},       {"a?c", "ac", false},       {"*.*", "x", true},
      {"x.*", "x.y.z", true},     {"x.*", "xy", false},       {"", "x", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(platform::win::matchesFindPattern(c.pattern, c.name), c.want)
        << c.pattern << " vs " << c.name;
}

} // namespace

// Linux keeps as conventions what Windows keeps as attributes: dot files are hidden,
// devices and pipes are system files.
TEST_F(FileTest, HiddenAndSystemAttributesOfLinuxFiles) {
  std::filesystem::create_directories(dir_ + "/attributes");
  for (const char *name : {"plain.txt", ".profile"})
    std::fclose(std::fopen((dir_ + "/attributes/" + name).c_str(), "w"));
  // A pipe is made because it needs no special rights, unlike a device; /dev/null in the table
  // stands for the devices and is given by its plain Linux path.
  ASSERT_EQ(::mkfifo((dir_ + "/attributes/pipe").c_str(), 0600), 0);
  struct Case {
    const char *path;
    DWORD want;
  } cases[] = {
      {"\\\\alpha\\files\\attributes\\plain.txt", FILE_ATTRIBUTE_NORMAL},
      {"\\\\alpha\\files\\attributes\\.profile", FILE_ATTRIBUTE_HIDDEN},
      {"\\\\alpha\\files\\attributes\\pipe", FILE_ATTRIBUTE_SYSTEM},
      {"/dev/null", FILE_ATTRIBUTE_SYSTEM},
      {"\\\\alpha\\files\\attributes", FILE_ATTRIBUTE_DIRECTORY},
  };
  // The comparison is for the whole value: an ordinary file reports the normal attribute alone,
  // and the others must not carry it next to their own.
  for (const Case &c : cases)
    EXPECT_EQ(GetFileAttributesA(c.path), c.want) << c.path;
}
