// resources/sfx/tests/stub_test.cpp - the self-extractor stub: embedded build and native runs
//
// The native build of stub.c runs on files made as the system makes them (stub bytes,
// then a ZIP): it must give back the member's bytes, ask what the user is asked, open
// through the registered program, and leave no temp file behind unless told to keep it.

#include "resources/sfx/unz_stub.h"

#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace zk = platform::zipkit;
using platform::zipkit::testing::pythonProgram;
using platform::zipkit::testing::readFileBytes;
using platform::zipkit::testing::runTool;
using platform::zipkit::testing::writeFileBytes;

// Checks the stub two ways: the embedded bytes are read as a Windows program header, and the
// native build is run as a child process on real files. In the native tests an archive is made and
// appended to the stub, the program runs with prepared answers, and then the exit status, the
// output, the opener's record and the temp folder are examined. Archive, program and record keep
// fixed names inside one folder per test, so a later step overwrites an earlier one. A loop whose
// runs may leave files must therefore empty the temp folder and remove the record before its next
// case.
unsigned get16(const std::string &b, std::size_t at) {
  // The low byte comes first: 4c 01 gives 0x14c. Plain char may be signed, so without the casts a
  // byte of 0x80 or more would turn negative and spoil the result.
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

unsigned long get32(const std::string &b, std::size_t at) {
  // Two little-endian halves, low half first. Four bytes are read without a range check, so the
  // caller must know that at + 3 is inside the string.
  return get16(b, at) | (static_cast<unsigned long>(get16(b, at + 2)) << 16);
}

TEST(EmbeddedStub, IsA32BitWindowsGuiProgram) {
  // The size is passed because a program holds zero bytes, at which a plain C string would end.
  std::string stub(reinterpret_cast<const char *>(resources::sfx::unzStubData()),
                   resources::sfx::unzStubSize());
  // Also makes the reads at fixed offsets below, up to 0x3f, stay in range.
  ASSERT_GT(stub.size(), 1024u);
  ASSERT_EQ(stub.substr(0, 2), "MZ");
  // The old DOS header keeps the file offset of the PE signature at 0x3c.
  std::size_t pe = get32(stub, 0x3c);
  // 24 is the 4-byte signature plus the 20-byte file header; 70 is the end of the two-byte
  // subsystem field at offset 68, the furthest one read below.
  ASSERT_LT(pe + 24 + 70, stub.size());
  EXPECT_EQ(stub.substr(pe, 4), std::string("PE\0\0", 4));
  EXPECT_EQ(get16(stub, pe + 4), 0x14cu) << "machine: i386";
  std::size_t optional = pe + 24;
  EXPECT_EQ(get16(stub, optional), 0x10bu) << "PE32 optional header";
  EXPECT_EQ(get16(stub, optional + 68), 2u) << "subsystem: Windows GUI";
}

// Fragments of the stub's messages, looked up with find, so the text around them may vary. The
// open quote is where the file's path follows.
constexpr const char kKeepQuestion[] = "Do you want to keep the file '";
constexpr const char kRunQuestion[] = "do you want to run this command now?";
constexpr const char kNoViewer[] = "there does not seem to be an appropriate viewer";
constexpr const char kShortened[] = "Filename has been shortened to '";
constexpr const char kFailed[] =
    "Failed to decompress the file data from this program - either this program is corrupt "
    "or there has been a system problem";

// Scripts, archives and programs lie directly in the test's folder, while the stub gets only the
// "tmp" folder below it as TMPDIR. Whatever appears in "tmp" was therefore put there by the stub.
class NativeStub : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(zk::zipProcessInit(nullptr));
    ASSERT_TRUE(zk::unzipProcessInit(nullptr));
    std::string pattern = (fs::temp_directory_path() / "sfx-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Must come before the lines below, since path() and tmp() build on it.
    dir_ = pattern;
    fs::create_directory(tmp());
    // Appends the path it is given to "opened", so the mere existence of that file shows that the
    // opener ran.
    writeScript("open-ok", "#!/bin/sh\necho \"$1\" >> '" + dir_ + "/opened'\nexit 0\n");
    // A failing opener stands for a system with no viewer; it records nothing.
    writeScript("open-none", "#!/bin/sh\nexit 3\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string tmp() const { return path("tmp"); }

  void writeScript(const std::string &name, const std::string &text) {
    writeFileBytes(path(name), text);
    fs::permissions(path(name), fs::perms::owner_all);
  }

  // The program: native stub bytes, then the archive.
  std::string makeProgram(const std::string &archive) {
    std::string program = path("attachment");
    // The bytes are joined unchanged, so offsets stored in the archive still count from the
    // archive's own start and not from the start of the program.
    writeFileBytes(program, readFileBytes(SFX_NATIVE_STUB) + readFileBytes(archive));
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  // Returns the path of the archive, not its bytes. The next call overwrites it, so a test that
  // collects several archives reads each one first.
  std::string zipOne(const std::string &member, const std::string &data, int level = 5) {
    writeFileBytes(path("source"), data);
    zk::ZipOptions options;
    options.level = level;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(zk::zipFile(path("member.zip"), path("source"), member, options), zk::kKitOk);
    return path("member.zip");
  }

  platform::zipkit::testing::ToolResult run(const std::string &program, const std::string &answers,
                                            const std::string &opener = "open-ok") {
    return runTool({program}, answers, {"TMPDIR=" + tmp(), "SFX_OPENER=" + path(opener)});
  }

  // Every file left under the private temp folders.
  std::vector<std::string> leftFiles() const {
    std::vector<std::string> files;
    // The iterator yields folders too, so one extracted file counts as two entries: its private
    // folder and the file. It throws when "tmp" is missing, which is why clean-up always creates
    // it again.
    for (const auto &e : fs::recursive_directory_iterator(tmp())) {
      files.push_back(e.path().string());
    }
    return files;
  }

  std::string dir_;
};

TEST_F(NativeStub, ExtractsOpensAndAsks) {
  // The fixed seed gives the same data on every run.
  std::mt19937 engine(5);
  std::string data(300000, '\0');
  for (char &c : data) {
    c = static_cast<char>("abcdefgh \n"[engine() % 10]);
  }
  struct Case {
    const char *label;
    std::string member;
    // One line per question. A document is asked about keeping only; a program or unknown type is
    // asked first about running, then about keeping, so "n\ny\n" means not run but kept.
    std::string answers;
    const char *opener;
    bool wantOpened;
    bool wantKept;
    const char *wantText;
    const char *wantBase = nullptr; // the name stored; null: the member's last element
  };
  const Case cases[] = {
      {"opened and kept", "docs/report.txt", "y\n", "open-ok", true, true, kKeepQuestion},
      {"opened, not kept", "report.txt", "n\n", "open-ok", true, false, kKeepQuestion},
      {"no viewer, left", "data.PDF", "y\n", "open-none", false, true, kNoViewer},
      {"no viewer, removed", "data.pdf", "n\n", "open-none", false, false, kNoViewer},
      {"program not run", "setup.EXE", "n\nn\n", "open-ok", false, false, kRunQuestion},
      {"program run", "setup.exe", "y\ny\n", "open-ok", true, true, kRunQuestion},
      {"device name", "CON.txt", "y\n", "open-ok", true, true, kKeepQuestion, "_CON.txt"},
      {"console input", "CONIN$.txt", "y\n", "open-ok", true, true, kKeepQuestion, "_CONIN$.txt"},
      {"console output", "conout$", "n\ny\n", "open-ok", false, true, kRunQuestion, "_conout$"},
      // Windows stores and runs these as evil.exe.
      {"trailing dot", "evil.exe.", "n\ny\n", "open-ok", false, true, kRunQuestion, "evil.exe"},
      {"trailing space", "evil.exe ", "n\ny\n", "open-ok", false, true, kRunQuestion, "evil.exe"},
      {"dots and spaces", "evil.exe. . ", "n\ny\n", "open-ok", false, true, kRunQuestion,
       "evil.exe"},
      {"document with a dot", "notes.txt.", "y\n", "open-ok", true, true, kKeepQuestion,
       "notes.txt"},
      // Types that run or open something are asked about, listed or not.
      {"shell command file", "x.scf", "n\ny\n", "open-ok", false, true, kRunQuestion},
      {"internet shortcut", "x.url", "n\ny\n", "open-ok", false, true, kRunQuestion},
      {"console snap-in", "x.MSC", "n\ny\n", "open-ok", false, true, kRunQuestion},
      {"click-once", "x.application", "n\nn\n", "open-ok", false, false, kRunQuestion},
      {"unknown type", "data.qqq", "n\ny\n", "open-ok", false, true, kRunQuestion},
      {"no type", "README", "y\ny\n", "open-ok", true, true, kRunQuestion},
  };
  // Example: "evil.exe. . " loses its trailing dots and spaces, is asked about as a program, is
  // not run, and is kept as "evil.exe".
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string program = makeProgram(zipOne(c.member, data));
    auto result = run(program, c.answers, c.opener);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(c.wantText), std::string::npos) << result.output;
    EXPECT_EQ(fs::exists(path("opened")), c.wantOpened) << result.output;
    auto left = leftFiles();
    if (!c.wantKept) {
      EXPECT_TRUE(left.empty()) << "temp files remain: " << left.size();
    } else {
      // ASSERT, since the next line indexes both entries.
      ASSERT_EQ(left.size(), 2u) << "one private folder holding the file";
      // The folder's path is the beginning of the file's path, so the longer one is the file in
      // whatever order they were listed.
      std::string file = left[0].size() > left[1].size() ? left[0] : left[1];
      // Comparing inside EXPECT_TRUE keeps 300000 bytes out of the failure message.
      EXPECT_TRUE(readFileBytes(file) == data) << "extracted bytes differ";
      std::string base = fs::path(file).filename().string();
      EXPECT_EQ(base, c.wantBase != nullptr ? c.wantBase : fs::path(c.member).filename().string());
      // The mask drops the set-id and sticky bits, leaving exactly 0700 to compare.
      EXPECT_EQ(fs::status(fs::path(file).parent_path()).permissions() & fs::perms::all,
                fs::perms::owner_all)
          << "the temp folder is private";
      EXPECT_NE(result.output.find(file), std::string::npos) << "the path is shown";
    }
    // Kept files would otherwise be counted in the next case, and an old "opened" would look like
    // a new run.
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    fs::remove(path("opened"));
  }
}

TEST_F(NativeStub, EmptyStoredAndLongNames) {
  auto result = run(makeProgram(zipOne("empty.txt", "")), "y\n");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  auto left = leftFiles();
  ASSERT_EQ(left.size(), 2u);
  // A member without data must still produce a file.
  EXPECT_EQ(fs::file_size(left[0].size() > left[1].size() ? left[0] : left[1]), 0u);
  fs::remove_all(tmp());
  fs::create_directory(tmp());

  // Level 0 asks for no compression, and 70000 bytes is more than a 16-bit length can hold.
  result = run(makeProgram(zipOne("stored.bin", std::string(70000, 's'), 0)), "y\n");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  fs::remove_all(tmp());
  fs::create_directory(tmp());

  // The name alone has 244 characters, so with the folders in front of it the path passes 259 even
  // under a short temp path such as /tmp.
  std::string longName = std::string(240, 'L') + ".txt";
  result = run(makeProgram(zipOne(longName, "long")), "y\n");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find(kShortened), std::string::npos) << result.output;
  left = leftFiles();
  ASSERT_EQ(left.size(), 2u);
  std::string file = left[0].size() > left[1].size() ? left[0] : left[1];
  // 259 characters plus the terminating zero make 260, the classic Windows path limit.
  EXPECT_LE(file.size(), 259u) << file;
  // Shortening must spare the extension, which decides how the file is opened.
  EXPECT_EQ(fs::path(file).extension(), ".txt");
  EXPECT_EQ(readFileBytes(file), "long");
}

TEST_F(NativeStub, RefusesBrokenAndHostileArchives) {
  std::mt19937 engine(9);
  std::string data(200000, '\0');
  for (char &c : data) {
    // Random letters need over four bits each even when compressed, so the middle of the archive
    // surely lies in the member's data.
    c = static_cast<char>('a' + engine() % 26);
  }
  std::string good = readFileBytes(zipOne("q.txt", data));
  std::string corrupt = good;
  corrupt[good.size() / 2] ^= 0x20; // inside the compressed data
  struct Case {
    const char *label;
    std::string archive; // bytes appended to the stub
  };
  // Cutting 30 bytes removes the whole end record, which takes 22 bytes without a comment, and
  // part of the central directory before it.
  std::vector<Case> cases = {
      {"no archive", ""},
      {"corrupt data", corrupt},
      {"cut short", good.substr(0, good.size() - 30)},
  };
  // python3 is a declared dependency: without it the crafted cases must not silently go.
  ASSERT_FALSE(pythonProgram().empty()) << "python3 is not installed";
  {
    // For other kinds the kind itself becomes the member's name. The encrypted case only sets bit
    // 0 of the flags, at offset 6 in the local header and 8 in the central entry; the data stays
    // plain.
    constexpr const char *kMake = R"PY(
import sys, zipfile
out, kind = sys.argv[1:3]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    if kind == 'two':
        z.writestr('a.txt', 'a'); z.writestr('b.txt', 'b')
    elif kind == 'encrypted-flag':
        zi = zipfile.ZipInfo('e.txt'); z.writestr(zi, 'e')
    else:
        z.writestr(kind, 'hostile')
if kind == 'encrypted-flag':
    b = bytearray(open(out, 'rb').read())
    for sig, at in ((b'PK\x03\x04', 6), (b'PK\x01\x02', 8)):
        i = b.find(sig); b[i + at] |= 1
    open(out, 'wb').write(b)
)PY";
    for (const char *kind : {"two", "encrypted-flag", "../evil.txt", "/abs.txt", "a\\..\\b.txt",
                             "dir/", "bad\x01name"}) {
      auto made = runTool({pythonProgram(), "-c", kMake, path("crafted.zip"), kind});
      ASSERT_EQ(made.exitCode, 0) << made.output;
      // The bytes are read at once because the next kind overwrites crafted.zip.
      cases.push_back({kind, readFileBytes(path("crafted.zip"))});
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    writeFileBytes(path("crafted"), c.archive);
    std::string program = makeProgram(path("crafted"));
    // Yes to everything, so that a stub which wrongly went on would open and keep the file and be
    // caught below.
    auto result = run(program, "y\ny\n");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(kFailed), std::string::npos) << result.output;
    EXPECT_TRUE(leftFiles().empty()) << "temp files remain";
    // "../evil.txt" would land here if joined to "tmp" itself; joined to a private folder it would
    // land in "tmp", where leftFiles() sees it.
    EXPECT_FALSE(fs::exists(path("evil.txt")));
    EXPECT_FALSE(fs::exists(path("opened")));
  }
}

constexpr const char kTooLarge[] = "is larger than this program extracts";
constexpr const char kNoSpace[] = "There is not enough free disk space to extract the file";

// The archive's central directory entry of its one member.
std::size_t centralEntry(const std::string &zip) {
  // The central directory follows the member's data, so searching from the end finds the entry
  // rather than a chance match in the data.
  std::size_t at = zip.rfind("PK\x01\x02");
  EXPECT_NE(at, std::string::npos);
  return at;
}

TEST_F(NativeStub, MembersOverTheLimitsAreRefusedBeforeAnyWrite) {
  struct Case {
    const char *label;
    std::string archive;
    const char *wantText; // null: extracted
  };
  std::vector<Case> cases;
  // A declared size over the limit: nothing may be written trusting it.
  std::string huge = readFileBytes(zipOne("huge.txt", "small"));
  std::size_t entry = centralEntry(huge);
  // 0x40000001, one byte over 1 GiB, written below low byte first as 01 00 00 40. Offset 24 of the
  // central entry is the uncompressed size; the real data is five bytes.
  const unsigned long declared = 1024UL * 1024UL * 1024UL + 1;
  for (int b = 0; b < 4; ++b)
    huge[entry + 24 + b] = static_cast<char>((declared >> (8 * b)) & 0xff);
  cases.push_back({"declared over the size limit", huge, kTooLarge});
  // 20 MiB is far below the size limit, but zeros pack about a thousand to one, so the ratio is
  // what refuses it. The 1 MiB case is about as dense and must still pass.
  cases.push_back(
      {"bomb", readFileBytes(zipOne("zeros.txt", std::string(20u << 20, '\0'), 9)), kTooLarge});
  cases.push_back({"dense up to the ratio floor",
                   readFileBytes(zipOne("floor.txt", std::string(1u << 20, '\0'), 9)), nullptr});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    writeFileBytes(path("crafted"), c.archive);
    auto result = run(makeProgram(path("crafted")), "y\n");
    if (c.wantText == nullptr) {
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find(kKeepQuestion), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.exitCode, 1) << result.output;
      EXPECT_NE(result.output.find(c.wantText), std::string::npos) << result.output;
      EXPECT_TRUE(leftFiles().empty()) << "temp files remain";
      EXPECT_FALSE(fs::exists(path("opened")));
    }
    fs::remove_all(tmp());
    fs::create_directory(tmp());
  }
}

// The temp folder's disk is a 4 MiB tmpfs in a mount namespace of the run's own.
TEST_F(NativeStub, MemberLargerThanTheFreeSpaceIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "mounting the small disk needs root";
  std::mt19937 engine(12);
  // The engine is captured by reference, so each call continues the sequence and gives different
  // data.
  auto letters = [&](std::size_t size) {
    std::string data(size, '\0');
    for (char &c : data)
      c = static_cast<char>('a' + engine() % 26);
    return data;
  };
  struct Case {
    const char *label;
    std::size_t size;
    // Of 4 MiB, a 2 MiB file leaves 2 MiB free and passes; 3.5 MiB would fit but leaves only half
    // a MiB, so it is refused.
    bool wantExtracted;
  };
  // A MiB stays free beside the file.
  const Case cases[] = {{"fits", 2u << 20, true}, {"does not fit", (3u << 20) + (1u << 19), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string program = makeProgram(zipOne("big.txt", letters(c.size)));
    // The mount covers only "tmp" and vanishes with the run, so leftFiles() could not see what was
    // written; the output and "opened", which lies outside it, are checked instead. In the script
    // $0 is the folder and $1 the program, and exec makes the stub's exit status the command's
    // own.
    auto result =
        runTool({"unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o size=4m,mode=0700 tmpfs \"$0\" && exec \"$1\"", tmp(), program},
                "n\n", {"TMPDIR=" + tmp(), "SFX_OPENER=" + path("open-ok")});
    if (c.wantExtracted) {
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find(kKeepQuestion), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.exitCode, 1) << result.output;
      EXPECT_NE(result.output.find(kNoSpace), std::string::npos) << result.output;
      EXPECT_FALSE(fs::exists(path("opened")));
    }
    fs::remove(path("opened"));
  }
}

} // namespace
