// common/tests/SelfExtract_test.cpp - offset fix-up: shifted archives, refusals leave files alone

#include "common/SelfExtract.h"

#include "platform/win/message_box_recorder.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"
#include "resources/sfx/unz_stub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace zk = platform::zipkit;
using platform::zipkit::testing::haveTool;
using platform::zipkit::testing::pythonProgram;
using platform::zipkit::testing::runTool;

// Builds small ZIP archives, runs FixupSelfExtractZip on them and checks the patched bytes: the
// directory offset in the end record and the local header offsets in the directory grow by the
// size of the program put in front. The fixture supplies a temporary directory, an archive builder
// and a recorder for message boxes, so a refusal can be matched to its text. Where the file form
// and the in-memory form run on the same input, they must agree on bytes and refusals. Small
// helpers read, damage and locate little-endian fields at offsets counted from the end record or
// the directory start.
std::string readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode stops newline translation, and truncation removes the tail of a longer earlier file,
// which matters because names such as bad.zip are reused.
void writeBytes(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Reads four bytes stored lowest first, taking the highest first: C0 F7 00 00 gives 0xF7C0, which
// is 63424. The cast keeps bytes of 0x80 and above from being sign-extended into the higher bits.
unsigned long long get32(const std::string &b, std::size_t at) {
  unsigned long long v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

// Overwrites existing bytes, lowest first, and never lengthens the string, so `at + bytes` must
// lie within it. Higher bytes of the value are dropped: with two bytes, 0x12345 would store 45 23.
void put(std::string &b, std::size_t at, unsigned long long value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    b[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  }
}

// The search runs from the back, so a comment containing the same four bytes would be found
// instead of the real record. Use it on archives without such a comment.
std::size_t endRecordOf(const std::string &zip) { return zip.rfind(std::string("PK\5\6", 4)); }

// The same seed gives the same text on every run, so a failure can be repeated.
std::string randomText(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string data(size, '\0');
  for (char &c : data) {
    c = static_cast<char>('a' + engine() % 26);
  }
  return data;
}

// Serves as the shift in most tests. Where a program is assembled, the prefix must have exactly
// the length used as the shift, or the offsets point to the wrong bytes.
constexpr unsigned long long kStub = 63424;

class FixupSelfExtractZipTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(zk::zipProcessInit(nullptr));
    ASSERT_TRUE(zk::unzipProcessInit(nullptr));
    // create_directory returns false for a directory that exists already, so a clash of random
    // names fails the setup instead of mixing the files of two runs.
    std::random_device seed;
    dir_ = (fs::temp_directory_path() / ("fixup-test-" + std::to_string(seed()))).string();
    ASSERT_TRUE(fs::create_directory(dir_)) << dir_;
    platform::win::setUserInterface(&boxes_);
  }
  void TearDown() override {
    // The recorder is a member of the fixture, so the global pointer to it must be withdrawn
    // before the fixture is destroyed.
    platform::win::setUserInterface(nullptr);
    fs::remove_all(dir_);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Both file names are fixed, so each call reuses data and work.zip. A caller that needs several
  // archives at once has to copy each one before the next call.
  std::string zipOf(const std::string &member, const std::string &data, int level = 5) {
    writeBytes(path("data"), data);
    zk::ZipOptions options;
    options.level = level;
    EXPECT_EQ(zk::zipFile(path("work.zip"), path("data"), member, options), zk::kKitOk);
    return path("work.zip");
  }

  // The program as the system writes it: `prefix` bytes, then the fixed archive.
  std::string program(const std::string &prefix, const std::string &zip) {
    writeBytes(path("program.exe"), prefix + readBytes(zip));
    return path("program.exe");
  }

  platform::win::MessageBoxRecorder boxes_;
  std::string dir_;
};

TEST_F(FixupSelfExtractZipTest, ShiftsOneMemberArchive) {
  std::string data = randomText(120000, 1);
  std::string zip = zipOf("report.txt", data);
  std::string before = readBytes(zip);
  std::size_t end = endRecordOf(before);
  // An end record without a comment is 22 bytes long, so this confirms both that the record was
  // found and that nothing follows it.
  ASSERT_EQ(end + 22, before.size()) << "no comment";
  ASSERT_TRUE(FixupSelfExtractZip(zip.c_str(), nullptr, kStub));
  std::string after = readBytes(zip);
  ASSERT_EQ(after.size(), before.size());
  // The in-memory form makes the same bytes.
  std::vector<BYTE> inMemory(before.begin(), before.end());
  EXPECT_EQ(FixupSelfExtractZipInMemory(inMemory, kStub), nullptr);
  EXPECT_TRUE(std::string(inMemory.begin(), inMemory.end()) == after);
  // The directory position comes from the old bytes. The fix-up changes the stored numbers but
  // moves nothing, so the patched archive on its own still has its directory at this place.
  std::size_t directory = static_cast<std::size_t>(get32(before, end + 16));
  EXPECT_EQ(get32(after, directory + 42), kStub) << "local header offset of the one member";
  EXPECT_EQ(get32(after, end + 16), directory + kStub) << "directory offset";
  EXPECT_TRUE(boxes_.boxes().empty());

  // Any 63,424 bytes in front: standard tools and our kit read the whole as an archive.
  std::string exe = program(std::string(kStub, 'S'), zip);
  // The tool is optional, and without it the kit's own check below still runs. unzip speaks of
  // extra bytes when the stored offsets do not account for the data in front.
  if (haveTool("unzip")) {
    auto tested = runTool({"unzip", "-tq", exe});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    EXPECT_EQ(tested.output.find("extra bytes"), std::string::npos) << tested.output;
  }
  ASSERT_EQ(zk::unzipToPath(exe, 0, path("back.txt")), zk::kKitOk);
  EXPECT_TRUE(readBytes(path("back.txt")) == data);
}

TEST_F(FixupSelfExtractZipTest, DirectoryBeyond16BitsAndManyMembers) {
  // A stored member sized so that the central directory starts at byte 347,984.
  std::string zip = zipOf("a.bin", std::string(347000, 'x'), 0);
  // The first archive serves to measure the bytes before the directory that are not member data. A
  // stored member is not compressed, so that overhead stays the same when the data size changes,
  // and the second archive can be sized to hit 347,984 exactly.
  std::size_t overhead =
      static_cast<std::size_t>(get32(readBytes(zip), endRecordOf(readBytes(zip)) + 16)) - 347000;
  zip = zipOf("a.bin", std::string(347984 - overhead, 'x'), 0);
  std::string before = readBytes(zip);
  ASSERT_EQ(get32(before, endRecordOf(before) + 16), 347984u);
  ASSERT_TRUE(FixupSelfExtractZip(zip.c_str(), nullptr, kStub));
  std::string after = readBytes(zip);
  // Neither number fits in 16 bits: 347,984 + 63,424 = 411,408, so a patch of the low two bytes
  // alone would fail here.
  EXPECT_EQ(get32(after, endRecordOf(after) + 16), 347984u + kStub);
  EXPECT_EQ(get32(after, 347984 + 42), kStub);
  if (haveTool("unzip")) {
    auto tested = runTool({"unzip", "-tq", program(std::string(kStub, 'S'), zip)});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    EXPECT_EQ(tested.output.find("extra bytes"), std::string::npos) << tested.output;
  }

  // The skip leaves the test at this point, after the checks above have run.
  if (pythonProgram().empty() || !haveTool("unzip")) {
    GTEST_SKIP() << "python3 or unzip missing";
  }
  // The fake comment holds the signature and 18 zero bytes, together the 22 bytes of an end
  // record. Its comment length reads as zero although 17 more characters follow, so it does not
  // end where the file ends, and the real record in front of it must be chosen.
  constexpr const char *kMake = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(40):
        z.writestr('member%02d.txt' % i, ('text %d ' % i) * (500 + 97 * i))
    if sys.argv[2] == 'fake':
        z.comment = b'a comment with a fake PK\x05\x06' + bytes(18) + b' record inside it'
)PY";
  for (const char *kind : {"plain", "fake"}) {
    SCOPED_TRACE(kind);
    auto made = runTool({pythonProgram(), "-c", kMake, path("many.zip"), kind});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::string before = readBytes(path("many.zip"));
    ASSERT_TRUE(FixupSelfExtractZip(path("many.zip").c_str(), nullptr, 1000));
    std::vector<BYTE> inMemory(before.begin(), before.end());
    EXPECT_EQ(FixupSelfExtractZipInMemory(inMemory, 1000), nullptr);
    EXPECT_TRUE(std::string(inMemory.begin(), inMemory.end()) == readBytes(path("many.zip")));
    std::string exe = program(std::string(1000, 'S'), path("many.zip"));
    if (std::string(kind) == "plain") {
      // unzip and zipfile take the last "PK\5\6" they meet, so only the plain one
      // is theirs to check; our kit checks both.
      auto tested = runTool({"unzip", "-tq", exe});
      EXPECT_EQ(tested.exitCode, 0) << tested.output;
      EXPECT_EQ(tested.output.find("extra bytes"), std::string::npos) << tested.output;
    }
    int count = 0;
    ASSERT_EQ(zk::unzipCount(exe, &count), zk::kKitOk);
    EXPECT_EQ(count, 40);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(zk::unzipToPath(exe, i, path("m.txt")), zk::kKitOk) << "member " << i;
    }
    // Each member was unpacked to the same path, so m.txt now holds the last one, number 39, with
    // 500 + 97 * 39 = 4283 repeats.
    EXPECT_EQ(readBytes(path("m.txt")), [] {
      std::string s;
      for (int n = 0; n < 500 + 97 * 39; ++n)
        s += "text 39 ";
      return s;
    }());
  }
}

TEST_F(FixupSelfExtractZipTest, RefusalsLeaveTheFileAlone) {
  // Every case damages its own copy of these bytes, so the two positions below are valid in each
  // copy when its damage starts.
  const std::string good = readBytes(zipOf("r.txt", randomText(5000, 2)));
  const std::size_t end = endRecordOf(good);
  const std::size_t directory = static_cast<std::size_t>(get32(good, end + 16));
  // The damage functions keep references to `end` and `directory`, so those must outlive the
  // table. The shift is separate because the overflow case needs intact bytes and an extreme
  // shift.
  struct Case {
    const char *label;
    std::function<void(std::string &)> damage;
    unsigned long long shift;
    const char *wantBox;
  };
  const Case cases[] = {
      {"empty", [](std::string &b) { b.clear(); }, kStub, "Empty working file, not usable"},
      {"no archive", [](std::string &b) { b = randomText(3000, 3); }, kStub,
       "No embedded ZIP file found"},
      {"comment runs past the end", [&](std::string &b) { put(b, end + 20, 5, 2); }, kStub,
       "No embedded ZIP file found"},
      {"disk 1", [&](std::string &b) { put(b, end + 4, 1, 2); }, kStub,
       "Multi-volume ZIP files not supported"},
      {"disk 2", [&](std::string &b) { put(b, end + 4, 2, 2); }, kStub,
       "Multi-volume ZIP files not supported"},
      {"directory on disk 1", [&](std::string &b) { put(b, end + 6, 1, 2); }, kStub,
       "Multi-volume ZIP files not supported"},
      {"entry on disk 1", [&](std::string &b) { put(b, directory + 34, 1, 2); }, kStub,
       "Multi-volume ZIP files not supported"},
      {"ZIP64 directory offset", [&](std::string &b) { put(b, end + 16, 0xFFFFFFFF, 4); }, kStub,
       "ZIP64 files not supported"},
      {"ZIP64 entry count",
       [&](std::string &b) {
         // Offsets 8 and 10 hold the entry count for this disk and for the whole archive. Both get
         // the ZIP64 marker 0xFFFF, so the two counts do not contradict each other.
         put(b, end + 8, 0xFFFF, 2);
         put(b, end + 10, 0xFFFF, 2);
       },
       kStub, "ZIP64 files not supported"},
      {"ZIP64 member offset", [&](std::string &b) { put(b, directory + 42, 0xFFFFFFFF, 4); }, kStub,
       "ZIP64 files not supported"},
      {"offset overflow", [](std::string &) {}, 0xFFFFFFF0ull,
       "Embedded ZIP file too large for a self-extracting file"},
      {"directory signature", [&](std::string &b) { b[directory] = 'X'; }, kStub,
       "Embedded ZIP file has structure error"},
      {"local header signature", [&](std::string &b) { b[0] = 'X'; }, kStub,
       "Embedded ZIP file has structure error"},
      {"directory offset past its place",
       [&](std::string &b) { put(b, end + 16, directory + 1, 4); }, kStub,
       "Embedded ZIP file has structure error"},
      {"more entries than the directory holds",
       [&](std::string &b) {
         // The counts agree with each other but exceed the single entry present, so a reader that
         // trusts them runs off the directory.
         put(b, end + 8, 2, 2);
         put(b, end + 10, 2, 2);
       },
       kStub, "Embedded ZIP file has structure error"},
      {"name runs past the directory", [&](std::string &b) { put(b, directory + 28, 4000, 2); },
       kStub, "Embedded ZIP file has structure error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = good;
    c.damage(bytes);
    writeBytes(path("bad.zip"), bytes);
    boxes_.clear();
    EXPECT_FALSE(FixupSelfExtractZip(path("bad.zip").c_str(), nullptr, c.shift));
    // This requires the checks to be finished before the first write. With the shift 0xFFFFFFF0
    // the member offset 0 still fits in 32 bits and just the directory offset overflows, so
    // patching entry by entry would leave a changed file.
    EXPECT_TRUE(readBytes(path("bad.zip")) == bytes) << "the refused file was changed";
    auto shown = boxes_.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.wantBox);
    EXPECT_EQ(shown[0].caption, "Self-Extract Maker Alert");
    // The mask picks out the icon bits, so the choice of buttons does not affect the check.
    EXPECT_EQ(shown[0].type & MB_ICONMASK, MB_ICONINFORMATION);
    // In memory: the same refusal, given back, the bytes as they were, no box.
    boxes_.clear();
    std::vector<BYTE> inMemory(bytes.begin(), bytes.end());
    const char *refusal = FixupSelfExtractZipInMemory(inMemory, c.shift);
    EXPECT_STREQ(refusal, c.wantBox);
    EXPECT_TRUE(std::string(inMemory.begin(), inMemory.end()) == bytes);
    EXPECT_TRUE(boxes_.boxes().empty());
  }
  boxes_.clear();
  EXPECT_FALSE(FixupSelfExtractZip(path("missing.zip").c_str(), nullptr, kStub));
  ASSERT_EQ(boxes_.boxes().size(), 1u);
  EXPECT_EQ(boxes_.boxes()[0].text, "Could not open destination file");
}

TEST_F(FixupSelfExtractZipTest, RunsInManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::string> zips;
  for (int t = 0; t < kThreads; ++t) {
    std::string name = path("t" + std::to_string(t) + ".zip");
    // The archives are made one after another in this thread and copied away, because zipOf writes
    // to the same work.zip each time.
    fs::copy_file(zipOf("same.txt", randomText(20000 + 1000 * t, 10 + t)), name);
    zips.push_back(name);
  }
  // The elements are int because vector<bool> packs several flags into one unit, and writes from
  // different threads would then collide.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The vectors are captured by
    // reference, which holds because they keep their size and the threads are joined before they
    // go away.
    threads.emplace_back([&, t] {
      ok[static_cast<std::size_t>(t)] =
          FixupSelfExtractZip(zips[static_cast<std::size_t>(t)].c_str(), nullptr, kStub + t);
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(ok[static_cast<std::size_t>(t)]) << "thread " << t;
    std::string after = readBytes(zips[static_cast<std::size_t>(t)]);
    std::size_t directory = static_cast<std::size_t>(get32(after, endRecordOf(after) + 16));
    // The stored directory offset already includes this thread's shift, so the shift is taken off
    // to find the entry within the file. Each thread uses a different shift, so a value shared
    // between calls would show up here.
    EXPECT_EQ(get32(after, directory - kStub - static_cast<unsigned>(t) + 42), kStub + t)
        << "thread " << t << " patched with its own shift";
  }
}

} // namespace
