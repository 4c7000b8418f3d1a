// common/tests/CompDec_test.cpp - attachment compression: suitability, short names, round
// trips through streams, self-extracting output, hostile archives, concurrency

#include "common/CompDec.h"

#include "common/ExecutionTrace.h"
#include "platform/com/object.h"
#include "platform/com/stream.h"
#include "platform/win/app.h"
#include "platform/win/file.h"
#include "platform/win/machine_root.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/temp.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"
#include "resources/sfx/unz_stub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace zk = platform::zipkit;
using platform::com::ComPtr;
using platform::zipkit::testing::haveTool;
using platform::zipkit::testing::pythonProgram;
using platform::zipkit::testing::runTool;

// Returns an empty string for a file that cannot be opened, so comparing with empty expected data
// does not prove that the file exists.
std::string readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces earlier content, and the stream closes on return, so an external tool started next
// finds the whole file.
void writeBytes(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Data that deflate cannot shrink, the same on every run for one seed. Each engine value fills
// eight bytes, lowest first; a remainder of fewer than eight stays zero, so with size 20 bytes 16
// to 19 are zero.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = engine();
    for (int b = 0; b < 8; ++b) {
      data[i + static_cast<std::size_t>(b)] = static_cast<char>(v >> (8 * b));
    }
  }
  return data;
}

// Data that compresses well, drawn from eight words. The seed is fixed, so a shorter result is a
// prefix of a longer one, and two results differ only in length. The loop may overshoot by part of
// a word, which the final resize cuts off.
std::string textBytes(std::size_t size) {
  static const char *const words[] = {"attachment ", "compression ", "mail ", "store ",
                                      "server\n",    "the ",         "of ",   "2009 "};
  std::mt19937 engine(11);
  std::string data;
  data.reserve(size + 16);
  while (data.size() < size) {
    data += words[engine() % 8];
  }
  data.resize(size);
  return data;
}

// Reads the whole stream from its start and then puts the position back, so a test can look at the
// content and still check afterwards where the code under test left the position.
std::string streamBytes(IStream *stream) {
  ULONGLONG position = platform::com::seekStream(stream, 0, STREAM_SEEK_CUR).value();
  platform::com::seekStream(stream, 0, STREAM_SEEK_SET).value();
  auto bytes = platform::com::readToEnd(stream);
  platform::com::seekStream(stream, static_cast<LONGLONG>(position), STREAM_SEEK_SET).value();
  return {bytes->begin(), bytes->end()};
}

ComPtr<IStream> streamOf(const std::string &data) {
  return platform::com::createMemoryStream(
      {reinterpret_cast<const BYTE *>(data.data()), data.size()});
}

// A memory stream on a medium of `capacity` bytes: a write that would end beyond it fails
// as a full disk does; writes inside the room already taken succeed.
class FailingStream : public platform::com::ComObject<FailingStream, IStream> {
public:
  // The test keeps its own pointer to inner, through which it inspects the content after the
  // failure without passing the limit.
  FailingStream(ComPtr<IStream> inner, ULONGLONG capacity)
      : inner_(std::move(inner)), capacity_(capacity) {}
  STDMETHODIMP Read(void *b, ULONG n, ULONG *r) override { return inner_->Read(b, n, r); }
  // Refuses the whole block rather than writing the part that fits. With capacity 1110 and the
  // position at 100, a write of 1010 bytes passes and one of 1011 fails with nothing written. The
  // count pointer may be null, as IStream allows, so it is tested before it is set to 0.
  STDMETHODIMP Write(const void *b, ULONG n, ULONG *w) override {
    if (platform::com::seekStream(inner_, 0, STREAM_SEEK_CUR).value() + n > capacity_) {
      if (w != nullptr) {
        *w = 0;
      }
      return STG_E_MEDIUMFULL;
    }
    return inner_->Write(b, n, w);
  }
  STDMETHODIMP Seek(LARGE_INTEGER m, DWORD o, ULARGE_INTEGER *p) override {
    return inner_->Seek(m, o, p);
  }
  // The limit applies to Write alone, so a caller can still cut the stream back to its old length
  // after a failure.
  STDMETHODIMP SetSize(ULARGE_INTEGER s) override { return inner_->SetSize(s); }
  STDMETHODIMP CopyTo(IStream *t, ULARGE_INTEGER c, ULARGE_INTEGER *r, ULARGE_INTEGER *w) override {
    return inner_->CopyTo(t, c, r, w);
  }
  STDMETHODIMP Commit(DWORD f) override { return inner_->Commit(f); }
  STDMETHODIMP Revert() override { return inner_->Revert(); }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP Stat(STATSTG *s, DWORD f) override { return inner_->Stat(s, f); }
  // The clone comes from the inner stream and therefore has no capacity limit.
  STDMETHODIMP Clone(IStream **c) override { return inner_->Clone(c); }

private:
  ComPtr<IStream> inner_;
  // Counted from the start of the stream, not from the position at which a test begins to write.
  ULONGLONG capacity_;
};

class CompDecTest : public ::testing::Test {
protected:
  // Gives each test its own folder with a work folder in it, and sends message boxes to a recorder
  // and traces to a file, so that tests can check both. The kit is started first because
  // compression fails without it.
  void SetUp() override {
    ASSERT_TRUE(zk::zipProcessInit(nullptr));
    ASSERT_TRUE(zk::unzipProcessInit(nullptr));
    auto dir = platform::win::TempDirectory::create(fs::temp_directory_path().string(), "compdec");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    fs::create_directory(work());
    platform::win::setUserInterface(&boxes_);
    traceFile_ = path("trace.log");
    SetTraceMode("flushed", 4, traceFile_.c_str());
    cd_.SetTempDirectory(work().c_str());
  }
  // Runs before the members are destroyed: tracing stops while the folder holding its file still
  // exists, and the interface pointer to boxes_ is cleared before boxes_ goes away.
  void TearDown() override {
    SetTraceMode("none", 3, "");
    platform::win::setUserInterface(nullptr);
  }

  // Only joins the strings, so path("") is the folder with a trailing slash; TargetPathRules
  // builds on that.
  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
  std::string work() const { return path("work"); }
  std::string traces() const { return readBytes(traceFile_); }
  // Searches everything traced since SetUp, the earlier cases of a loop included.
  bool traced(const std::string &text) const { return traces().find(text) != std::string::npos; }
  // Bare names of one level, without going into subfolders. A set makes the comparison independent
  // of the order in which the directory is listed.
  std::set<std::string> entries(const std::string &folder) const {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  // Holds after success and failure alike: whatever the calls under test put into the temp
  // directory must be gone when they return.
  void expectNoWorkFiles() const {
    EXPECT_TRUE(entries(work()).empty()) << "work files remain: " << entries(work()).size();
  }

  // A ZIP made by the kit, as bytes.
  std::string kitZip(const std::string &member, const std::string &data) {
    // Source and archive have fixed names and are overwritten by the next call, which is why the
    // bytes are returned. The member's name is passed separately and need not match the source
    // file's.
    writeBytes(path("kit-source"), data);
    EXPECT_EQ(zk::zipFile(path("kit.zip"), path("kit-source"), member), zk::kKitOk);
    return readBytes(path("kit.zip"));
  }

  // A ZIP made by Python from lines "name|kind|hexdata". Kinds: file (deflated), stored,
  // link, dd and dd-stored (written with data descriptors, deflated or stored).
  std::string pythonZip(const std::vector<std::string> &entries) {
    // NoSeek offers no seek or tell, so zipfile treats the target as a pipe and writes data
    // descriptors. One dd member switches the whole archive to that form. The suffix test covers
    // both "stored" and "dd-stored". For a link, system 3 marks the entry as Unix, and the upper
    // 16 bits of the attributes carry the mode 0120777, a symbolic link; the member's data is then
    // the link's target. Names must not contain "|", which separates the fields.
    constexpr const char *kMake = R"PY(
import io, sys, zipfile
class NoSeek:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
out = sys.argv[1]
members = [a.split('|') for a in sys.argv[2:]]
with io.open(out, 'wb') as raw:
    target = NoSeek(raw) if any(s[1].startswith('dd') for s in members) else raw
    with zipfile.ZipFile(target, 'w') as z:
        for name, kind, data in members:
            zi = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            zi.compress_type = zipfile.ZIP_STORED if kind.endswith('stored') else zipfile.ZIP_DEFLATED
            if kind == 'link':
                zi.create_system = 3; zi.external_attr = 0o120777 << 16
            z.writestr(zi, bytes.fromhex(data))
)PY";
    // With -c Python puts "-c" into sys.argv[0], so the output path becomes argv[1] and the
    // members start at argv[2], as the script expects.
    std::vector<std::string> argv = {pythonProgram(), "-c", kMake, path("py.zip")};
    argv.insert(argv.end(), entries.begin(), entries.end());
    auto made = runTool(argv);
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return readBytes(path("py.zip"));
  }

  // Declared first and so destroyed last, after cd_, whose temp directory lies inside it.
  platform::win::TempDirectory dir_;
  platform::win::MessageBoxRecorder boxes_;
  std::string traceFile_;
  CompressionDecompression cd_;
};

// The loop variable is unsigned so that bytes from 0x80 up give an index from 0 to 15; a signed
// char would shift to a negative one. Byte 0x50 becomes "50".
std::string hex(const std::string &data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// end the test body itself.
#define REQUIRE_PYTHON()                                                                           \
  if (pythonProgram().empty()) {                                                                   \
    GTEST_SKIP() << "python3 is not installed";                                                    \
  }

// ---------------------------------------------------------------------------------------
// Suitability and short names

TEST_F(CompDecTest, SuitabilityReasons) {
  struct Case {
    const char *name;
    LONGLONG size;
    bool exe;
    const char *banned;
    // In units of 1024 bytes: with 2, a file of 1500 bytes is refused and one of 2048 passes.
    int minimumKB;
    bool want;
    const char *reason;
    // Text the trace must contain, or nullptr where the trace is not checked.
    const char *line;
  };
  // The limits are tested on both sides: 1000 and 1024 bytes for the general 1K, 60000 and 61440
  // (60 * 1024) for self-extracting output. A size equal to the limit passes. "huge.iso" is 5 GiB,
  // more than 32 bits hold, and is set against a minimum of 1,024,000,000 bytes. A file named just
  // ".zip" does not count as a ZIP but is still matched against the banned list. In the last case
  // the dot belongs to the folder, so "exe\readme" must not be taken for the file's type.
  const Case cases[] = {
      {"report.zip", 100000, false, "", 0, false, "AlreadyZIP",
       "IsFileSuitableType: file 'report.zip' is ZIP so not for compression"},
      {"REPORT.Zip", 100000, false, "", 0, false, "AlreadyZIP", nullptr},
      {".zip", 100000, false, "zip", 0, false, "BadType",
       "IsFileSuitableType: file '.zip' type not for compression"},
      {".zip", 100000, false, "exe", 0, true, "", nullptr},
      {"setup.EXE", 100000, false, "exe,dll", 0, false, "BadType",
       "IsFileSuitableType: file 'setup.EXE' type not for compression"},
      {"readme", 100000, false, "exe,dll", 0, true, "", nullptr},
      {"big.doc", 60000, true, "", 0, false, "SmallerThanEXE",
       "IsFileSuitableForCompression: file 'big.doc' smaller than system minimum size for EXE "
       "compression at 60000 bytes"},
      {"big.doc", 60000, false, "", 0, true, "", nullptr},
      {"big.doc", 61440, true, "", 0, true, "", nullptr},
      {"small.doc", 1000, false, "", 0, false, "SmallerThan1K",
       "IsFileSuitableForCompression: file 'small.doc' less than 1K at 1000 bytes"},
      {"small.doc", 1024, false, "", 0, true, "", nullptr},
      {"mid.doc", 1500, false, "", 2, false, "SmallerThanMinimum",
       "IsFileSuitableForCompression: file 'mid.doc' smaller than user defined minimum size at "
       "1500 bytes"},
      {"mid.doc", 2048, false, "", 2, true, "", nullptr},
      {"huge.iso", 5LL << 30, true, "exe", 1000000, true, "", nullptr},
      {"C:\\dir.exe\\readme", 100000, false, "exe\\readme,exe", 0, true, "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    // Declared anew for each case, so a reason left by one case cannot satisfy or spoil the next.
    SString reason;
    bool got = CompressionDecompression::IsFileSuitableForCompression(
        c.name, c.size, c.exe, c.banned, c.minimumKB, reason);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(reason, c.reason);
    if (c.line != nullptr) {
      EXPECT_TRUE(traced(c.line)) << "trace lacks: " << c.line;
    }
  }
}

TEST_F(CompDecTest, ShortNames) {
  struct Case {
    const char *name;
    int mode;
    bool a, b, c;
    bool want;
    // Where want is false the output must keep its old value, so those cases expect the
    // "untouched" it was given.
    const char *shortName;
  };
  // Mode 1 cuts the base to eight characters, mode 2 to six plus "~1": "longfilename" gives
  // "longfile" or "longfi~1". Extensions are cut to three. "my file.txt" is short enough and still
  // loses its space. "ABCDEFGH.TXT", with exactly eight and three, needs no change and returns
  // false. Mode 0 does not shorten; with it the extra dots become underscores or stay, depending
  // on the flags.
  const Case cases[] = {
      {"Annual report 2009.xlsx", 1, true, true, false, true, "Annualre.xls"},
      {"Annual report 2009.xlsx", 2, true, true, false, true, "Annual~1.xls"},
      {"a.b.c.txt", 0, true, true, true, true, "a_b_c.txt"},
      {"a.b.c.txt", 0, true, false, true, true, "a.b.c.txt"},
      {"a.b.c.txt", 1, true, true, false, true, "abc.txt"},
      {".profile", 1, true, true, false, true, "1.pro"},
      {"longfilename", 1, true, true, false, true, "longfile"},
      {"longfilename", 2, true, true, false, true, "longfi~1"},
      {"my file.txt", 1, true, true, false, true, "myfile.txt"},
      {"REPORT.DOC", 1, true, true, true, false, "untouched"},
      {"ABCDEFGH.TXT", 2, true, true, true, false, "untouched"},
      {"README", 1, true, true, true, false, "untouched"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    SString shortName = "untouched";
    EXPECT_EQ(
        CompressionDecompression::ConvertToShortFilename(c.name, shortName, c.mode, c.a, c.b, c.c),
        c.want);
    EXPECT_EQ(shortName, c.shortName);
  }
}

TEST_F(CompDecTest, MoveToShortFilenameRenamesOrPutsBack) {
  fs::create_directory(path("in"));
  writeBytes(path("in/Annual report 2009.xlsx"), "sheet");
  SString newPath;
  // Starts as true, so the check below proves that the call sets it to false.
  bool moved = true;
  // No such file exists in the folder. The call succeeds all the same, because a name that needs
  // no change leads to no move.
  EXPECT_TRUE(cd_.MoveToShortFilename(path("in/readme").c_str(), newPath, 0, moved, false));
  EXPECT_FALSE(moved);
  ASSERT_TRUE(cd_.MoveToShortFilename(path("in/Annual report 2009.xlsx").c_str(), newPath, 1, moved,
                                      false));
  EXPECT_TRUE(moved);
  EXPECT_EQ(newPath, path("in/Annualre.xls"));
  EXPECT_EQ(readBytes(path("in/Annualre.xls")), "sheet");
  // The old name must be gone and no intermediate file may remain.
  EXPECT_EQ(entries(path("in")), (std::set<std::string>{"Annualre.xls"}));

  // The short name is taken: the file goes back under its own name.
  writeBytes(path("in/Other report.xlsx"), "other");
  writeBytes(path("in/Otherrep.xls"), "in the way");
  // "Other report.xlsx" shortens to "Otherrep.xls", which exists. The rename goes through an
  // intermediate file, so the failure comes when the original name is already vacated, and the
  // file has to be moved back.
  EXPECT_FALSE(
      cd_.MoveToShortFilename(path("in/Other report.xlsx").c_str(), newPath, 1, moved, false));
  EXPECT_TRUE(traced("MoveToShortFilename: Move intermediate file '"));
  EXPECT_EQ(readBytes(path("in/Other report.xlsx")), "other");
  EXPECT_EQ(readBytes(path("in/Otherrep.xls")), "in the way");
  // The three are Annualre.xls from the first move, the restored source and the file that was in
  // the way.
  EXPECT_EQ(entries(path("in")).size(), 3u) << "no intermediate file left";
  // A bare file name is refused, since the path must contain a slash that separates folder and
  // name.
  EXPECT_FALSE(cd_.MoveToShortFilename("nofolder.txt", newPath, 1, moved, false));
  EXPECT_TRUE(traced("MoveToShortFilename:no slash in filename 'nofolder.txt'"));
}

// ---------------------------------------------------------------------------------------
// Round trips

TEST_F(CompDecTest, RoundTripsAreByteIdenticalAndReadableByOtherTools) {
  struct Case {
    const char *label;
    std::string data;
  };
  // Without self-extracting output, data that gains nothing is still stored as a ZIP: the empty
  // file, the single byte and the random data all have to succeed. The large cases are 52,428,800
  // bytes each.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"50 MB random", randomBytes(50u << 20, 1)},
      {"50 MB text", textBytes(50u << 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    writeBytes(path("Original name.doc"), c.data);
    ComPtr<IStream> stream = platform::com::createMemoryStream();
    ULONGLONG written = 0;
    ASSERT_TRUE(cd_.CompressFileToStream(path("Original name.doc").c_str(), stream, false, 0,
                                         &written, false));
    std::string zip = streamBytes(stream);
    // The count reported to the caller covers the whole archive with its headers, not just the
    // member's compressed data.
    EXPECT_EQ(written, zip.size());
    writeBytes(path("attachment.zip"), zip);
    if (haveTool("unzip")) {
      // Option -t makes unzip decompress the member and check its CRC without writing a file.
      auto tested = runTool({"unzip", "-tq", path("attachment.zip")});
      EXPECT_EQ(tested.exitCode, 0) << tested.output;
    }
    if (!pythonProgram().empty()) {
      // An independent reader confirms a single member without any folder part in its name,
      // deflated even when empty, with the source's exact bytes.
      auto checked =
          runTool({pythonProgram(), "-c",
                   "import io, sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "assert z.namelist() == ['Original name.doc'], z.namelist()\n"
                   "assert z.infolist()[0].compress_type == zipfile.ZIP_DEFLATED\n"
                   "assert z.read('Original name.doc') == io.open(sys.argv[2], 'rb').read()\n",
                   path("attachment.zip"), path("Original name.doc")});
      EXPECT_EQ(checked.exitCode, 0) << checked.output;
    }
    // Compression leaves the position behind the archive, so reading has to start with a rewind.
    platform::com::seekStream(stream, 0, STREAM_SEEK_SET).value();
    bool single = false;
    SString name;
    ASSERT_TRUE(cd_.GetNameFromStream(stream, single, name));
    EXPECT_TRUE(single);
    EXPECT_EQ(name, "Original name.doc");
    // No seek is needed here: GetNameFromStream puts the stream back to its start.
    ASSERT_TRUE(cd_.DecompressStreamToFile(stream, path("back.doc").c_str(), true));
    // Compared inside EXPECT_TRUE so that a failure does not print 50 MB of data, as EXPECT_EQ
    // would.
    EXPECT_TRUE(readBytes(path("back.doc")) == c.data) << "decompressed bytes differ";
    expectNoWorkFiles();
  }
  EXPECT_TRUE(traced("Compressed file to stream successful"));
  EXPECT_TRUE(
      traced("CompressFileToStream compressing '" + path("Original name.doc") + "', exe=0"));
}

TEST_F(CompDecTest, ShortNameBecomesTheMemberAndTheSourceStays) {
  writeBytes(path("Annual report 2009.xlsx"), textBytes(20000));
  ComPtr<IStream> stream = platform::com::createMemoryStream();
  // The byte count is optional, so nullptr is passed. Mode 2 shortens the name given to the
  // member; the file on disk has to keep its own.
  ASSERT_TRUE(cd_.CompressFileToStream(path("Annual report 2009.xlsx").c_str(), stream, false, 2,
                                       nullptr, false));
  platform::com::seekStream(stream, 0, STREAM_SEEK_SET).value();
  bool single = false;
  SString name;
  ASSERT_TRUE(cd_.GetNameFromStream(stream, single, name));
  EXPECT_EQ(name, "Annual~1.xls");
  EXPECT_TRUE(fs::exists(path("Annual report 2009.xlsx")));
  EXPECT_FALSE(fs::exists(path("Annual~1.xls"))) << "the caller's file is never renamed";

  writeBytes(path("a.b.c.txt"), textBytes(3000));
  ComPtr<IStream> dotted = platform::com::createMemoryStream();
  // Mode 0 with the last argument true: the name is not shortened, but its extra dots become
  // underscores.
  ASSERT_TRUE(cd_.CompressFileToStream(path("a.b.c.txt").c_str(), dotted, false, 0, nullptr, true));
  platform::com::seekStream(dotted, 0, STREAM_SEEK_SET).value();
  ASSERT_TRUE(cd_.GetNameFromStream(dotted, single, name));
  EXPECT_EQ(name, "a_b_c.txt");
  EXPECT_TRUE(fs::exists(path("a.b.c.txt")));
}

TEST_F(CompDecTest, OtherToolsArchivesDecompress) {
  // Mixes data that compresses well with data that does not, so the decompressor meets both in one
  // member.
  std::string data = textBytes(300000) + randomBytes(20000, 4);
  writeBytes(path("doc.txt"), data);
  std::vector<std::pair<std::string, std::string>> archives; // label, bytes
  if (haveTool("zip")) {
    // Level 0 stores the member and level 5 deflates it, which covers both methods.
    for (const char *level : {"-0", "-5"}) {
      // zip updates an archive that already exists, so the previous one is removed to start
      // afresh.
      fs::remove(path("iz.zip"));
      auto made = runTool({"zip", "-q", "-j", level, path("iz.zip"), path("doc.txt")});
      ASSERT_EQ(made.exitCode, 0) << made.output;
      archives.emplace_back(std::string("Info-ZIP ") + level, readBytes(path("iz.zip")));
    }
    fs::remove(path("iz.zip"));
    // zip cannot know the length of piped input in advance; -fz- keeps it from switching to Zip64
    // entries for that reason. The member has no real file name, which does not matter because the
    // caller names the target.
    auto streamed = runTool({"zip", "-q", "-fz-", path("iz.zip"), "-"}, data);
    ASSERT_EQ(streamed.exitCode, 0) << streamed.output;
    archives.emplace_back("Info-ZIP from a pipe", readBytes(path("iz.zip")));
  }
  if (!pythonProgram().empty()) {
    for (const char *kind : {"stored", "file", "dd", "dd-stored"}) {
      // The data travels as an argument: keep it well inside the kernel's limit.
      archives.emplace_back(
          std::string("zipfile ") + kind,
          pythonZip({std::string("doc.txt|") + kind + "|" + hex(data.substr(0, 60000))}));
    }
  }
  // Skips only when neither tool could make an archive; with one of them the test runs on what
  // that one produced.
  if (archives.empty()) {
    GTEST_SKIP() << "neither zip nor python3 is installed";
  }
  for (const auto &[label, bytes] : archives) {
    SCOPED_TRACE(label);
    ComPtr<IStream> stream = streamOf(bytes);
    ASSERT_TRUE(cd_.DecompressStreamToFile(stream, path("out.txt").c_str(), false));
    // The zipfile archives hold only the first 60000 bytes, which travel as 120000 hex digits. The
    // label's prefix tells which content to expect.
    std::string want = label.rfind("zipfile", 0) == 0 ? data.substr(0, 60000) : data;
    EXPECT_TRUE(readBytes(path("out.txt")) == want) << "decompressed bytes differ";
  }
  expectNoWorkFiles();
}

// bsdtar leaves the local headers' CRC and compressed size zero beside a data descriptor,
// and pads what it writes to a pipe; such attachments come from mail like any other.
TEST_F(CompDecTest, BsdtarArchivesDecompressToTheirBytes) {
  ASSERT_TRUE(haveTool("bsdtar")) << "bsdtar (libarchive-tools) is a declared dependency";
  std::string data = textBytes(250000) + randomBytes(10000, 6);
  writeBytes(path("doc.txt"), data);
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "written to a pipe" : "written to a file");
    fs::remove(path("bsd.zip"));
    // Option -C enters the folder first, so the member is recorded as plain "doc.txt". With "-" as
    // the archive name the ZIP arrives on standard output and is taken from the tool's captured
    // output.
    auto made = runTool({"bsdtar", "-C", dir_.path(), "--format", "zip", "-cf",
                         piped ? "-" : path("bsd.zip"), "doc.txt"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::string zip = piped ? made.output : readBytes(path("bsd.zip"));
    // A one-member archive has to pass with the count check on and off.
    for (bool countCheck : {false, true}) {
      ComPtr<IStream> stream = streamOf(zip);
      ASSERT_TRUE(cd_.DecompressStreamToFile(stream, path("out.txt").c_str(), countCheck))
          << traces();
      EXPECT_TRUE(readBytes(path("out.txt")) == data) << "decompressed bytes differ";
      // Removed so that the next pass cannot succeed on the file left by this one.
      fs::remove(path("out.txt"));
    }
  }
  expectNoWorkFiles();
}

// ---------------------------------------------------------------------------------------
// Self-extracting output

TEST_F(CompDecTest, SelfExtractingOutputPassesToolsAndTheStub) {
  // Large and repetitive, so the ZIP together with the stub is still smaller than the source;
  // otherwise compression would stop for lack of benefit.
  std::string data = textBytes(400000);
  writeBytes(path("letter.txt"), data);
  ComPtr<IStream> stream = platform::com::createMemoryStream();
  ULONGLONG written = 0;
  ASSERT_TRUE(
      cd_.CompressFileToStream(path("letter.txt").c_str(), stream, true, 0, &written, false));
  std::string exe = streamBytes(stream);
  // For self-extracting output the count includes the stub as well as the ZIP.
  ASSERT_EQ(written, exe.size());
  const std::size_t stubSize = resources::sfx::unzStubSize();
  ASSERT_GT(exe.size(), stubSize);
  EXPECT_TRUE(exe.compare(0, stubSize,
                          std::string(reinterpret_cast<const char *>(resources::sfx::unzStubData()),
                                      stubSize)) == 0)
      << "the stub comes first, unchanged";
  EXPECT_TRUE(traced("CompressFileToStream: Original file size=400000  comp size="));
  writeBytes(path("letter.exe"), exe);
  if (haveTool("unzip")) {
    auto tested = runTool({"unzip", "-tq", path("letter.exe")});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    // unzip reports extra bytes when the archive's offsets do not allow for what precedes it, so
    // silence here shows that they count the stub in.
    EXPECT_EQ(tested.output.find("extra bytes"), std::string::npos) << tested.output;
  }
  // Our own decompression reads the program as an archive.
  platform::com::seekStream(stream, 0, STREAM_SEEK_SET).value();
  ASSERT_TRUE(cd_.DecompressStreamToFile(stream, path("back.txt").c_str(), true));
  EXPECT_TRUE(readBytes(path("back.txt")) == data);

  // The native stub in place of the Windows one extracts the original bytes.
  fs::create_directory(path("tmp"));
  // Everything from stubSize on is the ZIP part. It is put unchanged behind a stub that can run on
  // the test machine.
  std::string native = readBytes(SFX_NATIVE_STUB) + exe.substr(stubSize);
  writeBytes(path("native-letter"), native);
  fs::permissions(path("native-letter"), fs::perms::owner_all);
  // The "y" on standard input answers the program's question, and TMPDIR directs its output into
  // an empty folder where the test can find it.
  auto run = runTool({path("native-letter")}, "y\n", {"TMPDIR=" + path("tmp"), "SFX_OPENER=true"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> files;
  // Searched recursively, because the program may create a folder of its own below TMPDIR.
  for (const auto &e : fs::recursive_directory_iterator(path("tmp"))) {
    if (e.is_regular_file()) {
      files.push_back(e.path().string());
    }
  }
  ASSERT_EQ(files.size(), 1u) << run.output;
  EXPECT_EQ(fs::path(files[0]).filename(), "letter.txt");
  EXPECT_TRUE(readBytes(files[0]) == data) << "the stub's bytes differ";
  expectNoWorkFiles();
}

// Random data does not shrink and the stub comes on top, so the result would be larger than the
// source. The decision has to fall before the stream is touched: content and position both stay.
// The check belongs to self-extracting output, as the round trip of random data without a stub
// succeeds.
TEST_F(CompDecTest, NoBenefitDecidedBeforeAnyWrite) {
  writeBytes(path("dense.bin"), randomBytes(100000, 5));
  const std::string before = "earlier content of the stream";
  ComPtr<IStream> stream = streamOf(before);
  // A position in the middle shows that it is really kept and not just reset to 0.
  platform::com::seekStream(stream, 7, STREAM_SEEK_SET).value();
  EXPECT_FALSE(
      cd_.CompressFileToStream(path("dense.bin").c_str(), stream, true, 0, nullptr, false));
  EXPECT_TRUE(traced("CompressFileToStream: No benefit in compression - aborting"));
  EXPECT_EQ(streamBytes(stream), before);
  EXPECT_EQ(platform::com::seekStream(stream, 0, STREAM_SEEK_CUR).value(), 7u);
  expectNoWorkFiles();
}

TEST_F(CompDecTest, FailedWriteLeavesTheStreamAsItWas) {
  writeBytes(path("letter.txt"), textBytes(300000));
  writeBytes(path("dense.bin"), randomBytes(150000, 6));
  // The writes start at byte 100, so the A's must never change, while the B's are overwritten and
  // have to be put back after a failure.
  const std::string before = std::string(100, 'A') + std::string(1000, 'B');
  const std::size_t stubSize = resources::sfx::unzStubSize();
  struct Case {
    const char *label;
    const char *source;
    bool exe;
    ULONGLONG capacity;
  };
  // The first case leaves 1010 bytes of room after the position, too little for the stub. The
  // second has room for the stub and 20000 more bytes, so the copy of the ZIP is what fails. The
  // third has room for 70000 of roughly 150000 bytes that do not compress, so the copy fails part
  // way. Every capacity is at least the 1100 bytes already held, which lets the old content be
  // written back.
  const Case cases[] = {
      {"stub write fails", "letter.txt", true, 1100 + 10},
      {"ZIP copy fails after the stub", "letter.txt", true, 100 + stubSize + 20000},
      {"ZIP copy fails after its first block", "dense.bin", false, 100 + 70000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ComPtr<IStream> inner = streamOf(before);
    platform::com::seekStream(inner, 100, STREAM_SEEK_SET).value();
    auto failing = platform::com::makeObject<FailingStream, IStream>(inner, c.capacity);
    EXPECT_FALSE(
        cd_.CompressFileToStream(path(c.source).c_str(), failing, c.exe, 0, nullptr, false));
    // Read through inner, beneath the limit, and compared in full length: a leftover tail of the
    // failed write would show as well.
    EXPECT_TRUE(streamBytes(inner) == before) << "the stream was changed";
    EXPECT_EQ(platform::com::seekStream(inner, 0, STREAM_SEEK_CUR).value(), 100u);
    expectNoWorkFiles();
  }
  EXPECT_FALSE(traced("Could not restore the stream"));
  EXPECT_TRUE(traced("CompressFileToStream: Failed to copy compressed file to stream"));
  // 80030070 is STG_E_MEDIUMFULL, the code that FailingStream::Write returns.
  EXPECT_TRUE(traced("CopyFileToStream: Write returned 80030070"));

  // A successful write ends the stream with what was written, after the position.
  ComPtr<IStream> stream = streamOf(before);
  platform::com::seekStream(stream, 100, STREAM_SEEK_SET).value();
  ULONGLONG written = 0;
  ASSERT_TRUE(
      cd_.CompressFileToStream(path("letter.txt").c_str(), stream, false, 0, &written, false));
  std::string after = streamBytes(stream);
  // The length is exactly 100 plus the count written, so none of the old B's can remain behind the
  // archive.
  EXPECT_EQ(after.size(), 100 + written);
  EXPECT_EQ(after.substr(0, 100), before.substr(0, 100));
  // The signature of a ZIP local file header stands right at the old position, with nothing in
  // front of it.
  EXPECT_EQ(after.substr(100, 4), "PK\x03\x04");
}

TEST_F(CompDecTest, WriteEXEToStreamWritesTheStub) {
  ComPtr<IStream> stream = platform::com::createMemoryStream();
  ULONGLONG size = 0;
  ASSERT_TRUE(cd_.WriteEXEToStream(stream, &size));
  EXPECT_EQ(size, resources::sfx::unzStubSize());
  EXPECT_TRUE(streamBytes(stream) ==
              std::string(reinterpret_cast<const char *>(resources::sfx::unzStubData()), size));
  // A capacity of 100 bytes is less than the stub needs, so the write is refused with
  // STG_E_MEDIUMFULL.
  auto failing =
      platform::com::makeObject<FailingStream, IStream>(platform::com::createMemoryStream(), 100);
  EXPECT_FALSE(cd_.WriteEXEToStream(failing, &size));
  EXPECT_TRUE(traced("WriteEXEToStream: Write returned 80030070"));
}

// ---------------------------------------------------------------------------------------
// Failures of compression

TEST_F(CompDecTest, UnreadableSourceTellsTheUser) {
  ComPtr<IStream> stream = platform::com::createMemoryStream();
  std::string missing = path("missing.doc");
  EXPECT_FALSE(cd_.CompressFileToStream(missing.c_str(), stream, false, 0, nullptr, false));
  auto boxes = boxes_.boxes();
  // ASSERT, because boxes[0] is read next and must exist.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "ZIP operation failed because the file \"" + missing +
                               "\" could not be read. Could it be hidden or not readable?");
  EXPECT_TRUE(streamBytes(stream).empty());
  expectNoWorkFiles();
}

TEST_F(CompDecTest, ThreadInitFailureStopsCompression) {
  writeBytes(path("a.txt"), "abc");
  // Undoes the start made in SetUp, so that the thread's own initialisation fails inside both
  // compression calls.
  zk::zipProcessEnd();
  ComPtr<IStream> stream = platform::com::createMemoryStream();
  EXPECT_FALSE(cd_.CompressFileToStream(path("a.txt").c_str(), stream, false, 0, nullptr, false));
  SString zip, tmp;
  EXPECT_FALSE(cd_.CompressFileToFile(path("a.txt").c_str(), zip, tmp));
  // Started again before the remaining checks. The two calls above use EXPECT and not ASSERT, so a
  // failure there cannot leave the kit stopped.
  ASSERT_TRUE(zk::zipProcessInit(nullptr));
  EXPECT_TRUE(traced("CompressFileToStream DZipThreadInit failed"));
  EXPECT_TRUE(traced("CompressFileToFile: DZipThreadInit failed"));
  expectNoWorkFiles();
}

TEST_F(CompDecTest, CompressFileToFileHandsOverBothNames) {
  writeBytes(path("report.doc"), textBytes(50000));
  SString zip, tmp;
  // On success two files stay in the work folder and their names go to the caller, who has to
  // delete both.
  ASSERT_TRUE(cd_.CompressFileToFile(path("report.doc").c_str(), zip, tmp));
  EXPECT_NE(GetFileAttributesA(zip.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(tmp.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(zip.substr(zip.size() - 4), ".ZIP");
  // The names agree up to and including the dot and differ at most in the last three letters, so
  // the pair can be recognised as belonging together.
  EXPECT_EQ(tmp.substr(0, tmp.size() - 3), zip.substr(0, zip.size() - 3));
  int count = 0;
  ASSERT_EQ(zk::unzipCount(zip, &count), zk::kKitOk);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(traced("Compressed file to file successful, created '" + zip + "'"));
  // The test acts as the caller here; both deletions have to succeed, which also shows that no
  // file was removed early.
  EXPECT_TRUE(DeleteFileA(zip.c_str()));
  EXPECT_TRUE(DeleteFileA(tmp.c_str()));
}

// ---------------------------------------------------------------------------------------
// Member names and decompression of hostile archives

TEST_F(CompDecTest, GetNameFromStreamHandsOutOnlySafeNames) {
  REQUIRE_PYTHON();
  const std::string payload = hex("payload");
  struct Case {
    const char *label;
    std::string zip;
    // True in all these cases: an archive without a usable name is not a failure of the call. It
    // is reported by single being false and an empty name.
    bool result;
    bool single;
    const char *name;
    const char *line;
  };
  // A folder part is cut off and the last component returned. A name that starts at the root or
  // climbs with ".." is refused as a whole and not shortened to its last part; "a\..\b" shows that
  // backslashes count as separators too.
  std::vector<Case> cases = {
      {"folder part", pythonZip({"docs/report.doc|file|" + payload}), true, true, "report.doc",
       nullptr},
      {"two members", pythonZip({"a|file|" + payload, "b|file|" + payload}), true, false, "",
       "GetNameFromStream: Zip has 2 files, skipping"},
      {"parent", pythonZip({"../x|file|" + payload}), true, false, "",
       "GetNameFromStream: Zip member name is not safe, skipping"},
      {"absolute", pythonZip({"/abs|file|" + payload}), true, false, "",
       "GetNameFromStream: Zip member name is not safe, skipping"},
      {"backslash parent", pythonZip({"a\\..\\b|file|" + payload}), true, false, "",
       "GetNameFromStream: Zip member name is not safe, skipping"},
      {"link", pythonZip({"link|link|" + hex("/etc/passwd")}), true, false, "",
       "GetNameFromStream: Zip member is not a file, skipping"},
      {"not a zip", std::string(3000, 'n'), true, false, "",
       "GetNameFromStream: CountAllZIPMembers failed for '"},
  };
  if (haveTool("zip")) {
    // The encrypted archive needs the zip tool, because Python's zipfile cannot write encrypted
    // members. Without the tool this case is left out and the others still run.
    writeBytes(path("secret.txt"), "secret");
    fs::remove(path("enc.zip"));
    auto made = runTool({"zip", "-q", "-j", "-P", "pw", path("enc.zip"), path("secret.txt")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    cases.push_back({"encrypted", readBytes(path("enc.zip")), true, false, "",
                     "GetNameFromStream: Zip is encrypted, skipping"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ComPtr<IStream> stream = streamOf(c.zip);
    platform::com::seekStream(stream, 0, STREAM_SEEK_END).value();
    platform::com::seekStream(stream, 0, STREAM_SEEK_SET).value();
    // Starts as the opposite of what is expected, so the check passes only if the call sets it.
    bool single = !c.single;
    SString name = "";
    EXPECT_EQ(cd_.GetNameFromStream(stream, single, name), c.result);
    EXPECT_EQ(single, c.single);
    EXPECT_EQ(name, c.name);
    if (c.line != nullptr) {
      EXPECT_TRUE(traced(c.line)) << "trace lacks: " << c.line;
    }
    // Callers decompress from the same stream afterwards and rely on finding it at its start.
    EXPECT_EQ(platform::com::seekStream(stream, 0, STREAM_SEEK_CUR).value(), 0u)
        << "the stream is rewound";
    expectNoWorkFiles();
  }
}

TEST_F(CompDecTest, DecompressionRefusesHostileArchivesAndLeavesNothing) {
  REQUIRE_PYTHON();
  const std::string payload = hex("payload");
  struct Case {
    const char *label;
    std::string zip;
    bool countCheck;
    const char *line;
  };
  // Each line names the check that has to refuse the archive, so a refusal for another reason
  // fails the test. The bomb is 300000 zero bytes, which shrink to a very small ZIP; only the
  // decompressed size shows that it exceeds the limit of 200000 set below.
  std::vector<Case> cases = {
      {"two members without the count check", pythonZip({"a|file|" + payload, "b|file|" + payload}),
       false, "DecompressStreamToFile: Zip has 2 files, not extracting"},
      {"parent", pythonZip({"../x|file|" + payload}), true, "- err 14 'member name is unsafe'"},
      {"absolute", pythonZip({"/abs|file|" + payload}), true, "- err 14 'member name is unsafe'"},
      {"backslash parent", pythonZip({"a\\..\\b|file|" + payload}), true,
       "- err 14 'member name is unsafe'"},
      {"link", pythonZip({"link|link|" + hex("/etc/passwd")}), true,
       "- err 15 'member is a link or folder, not a file'"},
      {"bomb over the limit", kitZip("bomb.txt", std::string(300000, '\0')), true,
       "- err 16 'member is larger than the size limit'"},
      {"not a zip", std::string(5000, 'n'), true,
       "DecompressStreamToFile: EnableZipCountCheck count of zip members failed for '"},
  };
  if (haveTool("zip")) {
    writeBytes(path("secret.txt"), "secret");
    fs::remove(path("enc.zip"));
    auto made = runTool({"zip", "-q", "-j", "-P", "pw", path("enc.zip"), path("secret.txt")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    cases.push_back(
        {"encrypted", readBytes(path("enc.zip")), true, "- err 9 'member is encrypted'"});
  }
  cd_.SetDecompressionLimit(200000);
  fs::create_directory(path("target"));
  // Taken after the archives and the target folder are made, since making them leaves files of
  // their own in this folder.
  const std::set<std::string> outside = entries(dir_.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew for each case: a refused archive must leave an existing target with its old
    // content and not empty or cut short.
    writeBytes(path("target/keep.doc"), "what the target held");
    ComPtr<IStream> stream = streamOf(c.zip);
    EXPECT_FALSE(cd_.DecompressStreamToFile(stream, path("target/keep.doc").c_str(), c.countCheck));
    EXPECT_TRUE(traced(c.line)) << "trace lacks: " << c.line;
    EXPECT_EQ(readBytes(path("target/keep.doc")), "what the target held");
    EXPECT_EQ(entries(path("target")), (std::set<std::string>{"keep.doc"})) << "temp file left";
    EXPECT_EQ(entries(dir_.path()), outside) << "written outside the folder";
    // From the work folder or the target folder, "../x" would land exactly here.
    EXPECT_FALSE(fs::exists(path("x")));
    expectNoWorkFiles();
  }
  // The limit is inclusive: 300000 bytes pass with a limit of 300000.
  cd_.SetDecompressionLimit(300000);
  ComPtr<IStream> exact = streamOf(kitZip("exact.txt", std::string(300000, '\0')));
  EXPECT_TRUE(cd_.DecompressStreamToFile(exact, path("target/keep.doc").c_str(), true))
      << "a member of exactly the limit passes";
}

TEST_F(CompDecTest, CountCheckExtractsTheLastMember) {
  REQUIRE_PYTHON();
  // With the count check on, several members are accepted and the last in the archive's order is
  // extracted; with it off, the same kind of archive is refused.
  ComPtr<IStream> stream =
      streamOf(pythonZip({"first.txt|file|" + hex("first"), "second.txt|file|" + hex("second")}));
  ASSERT_TRUE(cd_.DecompressStreamToFile(stream, path("out.txt").c_str(), true));
  EXPECT_EQ(readBytes(path("out.txt")), "second");
  EXPECT_TRUE(traced("DecompressStreamToFile: EnableZipCountCheck count of zip members returned "
                     "2, extracting the last one of them"));
}

TEST_F(CompDecTest, TargetPathRules) {
  ComPtr<IStream> stream = streamOf(kitZip("a.txt", "a"));
  EXPECT_FALSE(cd_.DecompressStreamToFile(stream, "noslash.txt", false));
  EXPECT_TRUE(traced("DecompressStreamToFile: Path 'noslash.txt' has no slash!"));
  // 261 characters for the file name alone exceed the 260 of MAX_PATH, so the path is too long
  // however short the temp folder's name is.
  std::string longPath = path("") + std::string(261, 'l');
  EXPECT_FALSE(cd_.DecompressStreamToFile(stream, longPath.c_str(), false));
  EXPECT_TRUE(traced("DecompressStreamToFile: Path '" + longPath + "' is too long!"));
  expectNoWorkFiles();
}

TEST_F(CompDecTest, DecompressionLimitComesFromTheProfile) {
  // Without an application object there is no profile to read, and the default of 1024 MB, or
  // 1,073,741,824 bytes, applies.
  EXPECT_EQ(CompressionDecompression().GetDecompressionLimit(), 1024ull << 20)
      << "default without an application";
  // The machine root is shared by the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  std::string savedRoot = platform::win::machineRoot();
  platform::win::setMachineRoot(path("machine"));
  {
    // The block destroys the application before the root is restored, so it lives entirely under
    // the test's own root.
    CWinApp app("CompDecTest");
    app.SetRegistryKey("Test Maker");
    ASSERT_TRUE(app.WriteProfileInt("Settings", "MaxDecompressedSizeMB", 3));
    // A new object for each check, so that the value just written is the one read. The setting
    // counts in megabytes: 3 becomes 3,145,728 bytes.
    EXPECT_EQ(CompressionDecompression().GetDecompressionLimit(), 3ull << 20);
    // Zero does not mean a limit of no bytes or no limit at all; it falls back to the default.
    ASSERT_TRUE(app.WriteProfileInt("Settings", "MaxDecompressedSizeMB", 0));
    EXPECT_EQ(CompressionDecompression().GetDecompressionLimit(), 1024ull << 20);
  }
  platform::win::setMachineRoot(savedRoot);
}

// ---------------------------------------------------------------------------------------
// Concurrency

TEST_F(CompDecTest, EightThreadsCompressSameNamedFilesAtOnce) {
  constexpr int kThreads = 8;
  // Same-named files in four folders, each compressed by two threads at once.
  std::vector<std::string> sources;
  // Threads 0 and 1 share user0, 2 and 3 share user1, and so on up to user3. The even one of each
  // pair writes the file, and the odd one finds it already there.
  for (int t = 0; t < kThreads; ++t) {
    std::string folder = path("user" + std::to_string(t / 2));
    fs::create_directories(folder);
    sources.push_back(folder + "/Quarterly report.docx");
    if (t % 2 == 0) {
      // The sizes are 100000, 102000, 104000 and 106000 bytes, so a mix-up between folders shows
      // as differing content although all files have the same name.
      writeBytes(sources.back(), textBytes(100000 + 1000 * static_cast<std::size_t>(t)));
    }
  }
  // Integers and not vector<bool>, which packs its elements into shared words: threads writing
  // neighbouring elements would then race.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      // Each thread has its own object, but all use one work folder, so the names of the work
      // files have to stay distinct between threads.
      CompressionDecompression cd;
      cd.SetTempDirectory(work().c_str());
      auto i = static_cast<std::size_t>(t);
      // The thread's number is part of the name, because both threads of a pair write into the
      // same folder.
      std::string back = sources[i] + "." + std::to_string(t) + ".back";
      ComPtr<IStream> stream = platform::com::createMemoryStream();
      // Odd threads make self-extracting output and even ones plain ZIPs, so each source is
      // compressed both ways at once. The chain stops at the first failure and leaves 0 in that
      // thread's slot.
      ok[i] = cd.CompressFileToStream(sources[i].c_str(), stream, t % 2 == 1, 1, nullptr, true) &&
              SUCCEEDED(platform::com::seekStream(stream, 0, STREAM_SEEK_SET).code()) &&
              cd.DecompressStreamToFile(stream, back.c_str(), true) &&
              readBytes(back) == readBytes(sources[i]);
    });
  }
  // All threads are joined before ok is read and before the work folder is checked, since a
  // running thread may still have files there.
  for (auto &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(ok[static_cast<std::size_t>(t)]) << "thread " << t;
  }
  expectNoWorkFiles();
}

} // namespace
