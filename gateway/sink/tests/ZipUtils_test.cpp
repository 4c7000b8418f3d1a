// gateway/sink/tests/ZipUtils_test.cpp - zipping ADO streams into archives and back

#include "gateway/sink/ZipUtils.h"

#include "gateway/sink/EventSink.h"

#include "platform/com/variant.h"
#include "platform/smtp/ado.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;
using platform::com::Variant;
using platform::zipkit::testing::pythonProgram;
using platform::zipkit::testing::runTool;

// Sends data through the zip helpers and back: streams or files go in, an archive lands in a
// folder made for the test, and its member name and bytes are read out and compared. Python's
// zipfile and bsdtar supply further archives, so reading is also checked against other writers.
// SetUp starts the gateway library before a test body runs, and TearDown removes the folder with
// the archives and extracted files in it. The helpers return 0 for success, and the failure tests
// look at the nonzero codes.
class ZipUtils : public ::testing::Test {
protected:
  void SetUp() override {
    GatewayLibraryStart(); // the kit's process state
    std::random_device random;
    // The random suffix keeps test runs that share the system's temp folder apart.
    dir_ = fs::temp_directory_path() / ("plim-zu-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // TearDown.
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // An archive made by Python's zipfile: members given as name, data pairs.
  std::string pythonZip(const std::string &name,
                        const std::vector<std::pair<std::string, std::string>> &members) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    for (const auto &[member, data] : members)
      script += "z.writestr(" + quoted(member) + ", " + quoted(data) + ")\n";
    // Closing writes the central directory, which lists the members for readers.
    script += "z.close()\n";
    std::string target = path(name);
    // With -c, Python sets sys.argv[0] to "-c", so the target path arrives as sys.argv[1].
    auto result = runTool({pythonProgram(), "-c", script, target});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return target;
  }

  // Makes a Python string literal by escaping quotes and backslashes: it's becomes 'it\'s'. Line
  // breaks pass through as they are and would end the literal early, so names and data must not
  // contain them.
  static std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'' || c == '\\')
        out += '\\';
      out += c;
    }
    return out + "'";
  }

  static std::string streamText(_Stream *stream) {
    // Read starts at the current position, which is the end after a write, so the stream is
    // rewound first.
    EXPECT_EQ(stream->put_Position(0), S_OK);
    Variant data;
    EXPECT_EQ(stream->Read(adReadAll, &data), S_OK);
    auto bytes = platform::com::bytesOfVariant(data);
    // A variant without a byte array yields a marker text, so that it can't be mistaken for empty
    // content.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<no bytes>");
  }

  fs::path dir_;
};

std::vector<BYTE> bytesOf(const std::string &text) { return {text.begin(), text.end()}; }

TEST_F(ZipUtils, StreamRoundTripKeepsBytesAndName) {
  // The fixed seed gives the same bytes on each run. They cover zeros, line breaks and high
  // values, which a text conversion anywhere on the way would damage.
  std::mt19937 engine(7);
  std::string data(200000, '\0');
  for (char &c : data)
    c = static_cast<char>(engine());
  ComPtr<_Stream> source = platform::smtp::createAdoStream(bytesOf(data));
  std::string zip = path("a.zip");
  ASSERT_EQ(ZUZipFile(source, "report.bin", zip), 0);

  std::string name;
  ASSERT_EQ(ZUGetName(zip, name), 0);
  EXPECT_EQ(name, "report.bin");
  ComPtr<_Stream> target = platform::smtp::createAdoStream();
  ASSERT_EQ(ZUUnzipFile(target, zip), 0);
  // Comparing inside EXPECT_TRUE keeps 200000 raw bytes out of the failure output.
  EXPECT_TRUE(streamText(target) == data) << "the unzipped bytes differ from the zipped ones";
}

TEST_F(ZipUtils, EmptyStreamGivesAnEmptyMember) {
  ComPtr<_Stream> source = platform::smtp::createAdoStream();
  std::string zip = path("empty.zip");
  ASSERT_EQ(ZUZipFile(source, "empty.txt", zip), 0);
  platform::zipkit::MemberInfo info;
  ASSERT_EQ(platform::zipkit::unzipMemberInfo(zip, 0, &info), 0);
  EXPECT_EQ(info.name, "empty.txt");
  EXPECT_EQ(info.size, 0u);
}

TEST_F(ZipUtils, TextStreamIsSwitchedToBinaryFirst) {
  std::string text = "line one\r\nline two\r\n";
  ComPtr<_Stream> source =
      platform::smtp::createAdoStream(bytesOf(text), nullptr, adTypeText, "utf-8");
  std::string zip = path("text.zip");
  ASSERT_EQ(ZUZipFile(source, "notes.txt", zip), 0);
  StreamTypeEnum type = adTypeText;
  ASSERT_EQ(source->get_Type(&type), S_OK);
  // The switch happens on the caller's own stream and remains after the call.
  EXPECT_EQ(type, adTypeBinary);
  ComPtr<_Stream> target = platform::smtp::createAdoStream();
  ASSERT_EQ(ZUUnzipFile(target, zip), 0);
  EXPECT_EQ(streamText(target), text);
}

TEST_F(ZipUtils, NamesOfOtherArchives) {
  if (pythonProgram().empty())
    GTEST_SKIP() << "no python3";
  std::string two = pythonZip("two.zip", {{"a.txt", "A"}, {"b.txt", "B"}});
  // The preset value shows that the output name is left alone when the archive is refused for
  // holding two members.
  std::string name = "untouched";
  EXPECT_EQ(ZUGetName(two, name), kZipNotSingleMember);
  EXPECT_EQ(name, "untouched");

  std::string nested = pythonZip("nested.zip", {{"docs/report.doc", "R"}});
  ASSERT_EQ(ZUGetName(nested, name), 0);
  // The folder part of a member's name is kept, so callers get a relative path here and not a bare
  // file name.
  EXPECT_EQ(name, "docs/report.doc");
}

// bsdtar's archives (zero local sizes beside a data descriptor; padded when piped) arrive
// by mail like any other and must unzip to their bytes.
TEST_F(ZipUtils, BsdtarArchivesUnzipToTheirBytes) {
  ASSERT_TRUE(platform::zipkit::testing::haveTool("bsdtar"))
      << "bsdtar (libarchive-tools) is a declared dependency";
  std::mt19937 engine(3);
  std::string data(150000, '\0');
  // Picks among the 19 characters of the literal, leaving out its terminating zero. So few
  // distinct characters make data that compresses, unlike the random bytes of the round trip test.
  for (char &c : data)
    c = static_cast<char>("mail store gateway\n"[engine() % 19]);
  std::ofstream(path("doc.txt"), std::ios::binary) << data;
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "written to a pipe" : "written to a file");
    std::string zip = path("bsd.zip");
    auto made = runTool(
        {"bsdtar", "-C", dir_.string(), "--format", "zip", "-cf", piped ? "-" : zip, "doc.txt"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // With "-" the archive goes to standard output and comes back as the tool's output. Binary
    // mode keeps its bytes, and truncation replaces the archive of the first pass.
    if (piped)
      std::ofstream(zip, std::ios::binary | std::ios::trunc) << made.output;
    std::string name;
    ASSERT_EQ(ZUGetName(zip, name), 0);
    EXPECT_EQ(name, "doc.txt");
    ComPtr<_Stream> target = platform::smtp::createAdoStream();
    ASSERT_EQ(ZUUnzipFile(target, zip), 0);
    EXPECT_TRUE(streamText(target) == data) << "the unzipped bytes differ";
    fs::create_directories(dir_ / "out");
    std::string extracted;
    ASSERT_EQ(ZUUnzipToDirectory(zip, path("out"), extracted), 0);
    std::ifstream in(extracted, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data);
    // Emptied so that the second pass can't succeed on the file extracted by the first.
    fs::remove_all(dir_ / "out");
  }
}

TEST_F(ZipUtils, CorruptArchiveExtractsNothing) {
  std::string corrupt = path("corrupt.zip");
  // Begins with the signature of a local file header, so the first four bytes alone would look
  // like an archive.
  std::ofstream(corrupt, std::ios::binary) << "PK\x03\x04 this is no archive at all";
  fs::create_directories(dir_ / "out");
  std::string extracted;
  int code = ZUUnzipToDirectory(corrupt, path("out"), extracted);
  std::string name;
  // No particular code is fixed: both calls must fail alike, and the next check rules out that
  // they agree on 0.
  EXPECT_EQ(code, ZUGetName(corrupt, name)) << "the count's failure comes back";
  EXPECT_NE(code, 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

TEST_F(ZipUtils, FileToFileAndIntoAFolder) {
  std::string source = path("plain.txt");
  std::ofstream(source, std::ios::binary) << "plain text";
  std::string zip = path("plain.zip");
  ASSERT_EQ(ZUZipFileToFile(source, zip), 0);
  fs::create_directories(dir_ / "out");
  std::string extracted;
  ASSERT_EQ(ZUUnzipToDirectory(zip, path("out"), extracted), 0);
  EXPECT_EQ(fs::path(extracted).filename(), "plain.txt");
  std::ifstream in(extracted, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "plain text");
}

TEST_F(ZipUtils, UnzipStopsAtTheLimit) {
  // One byte over the first limit, to show that the limit is inclusive: 100001 bytes fail against
  // 100000 and pass against 100001.
  std::string data(100001, 'z');
  ComPtr<_Stream> source = platform::smtp::createAdoStream(bytesOf(data));
  std::string zip = path("big.zip");
  ASSERT_EQ(ZUZipFile(source, "big.txt", zip), 0);
  ComPtr<_Stream> target = platform::smtp::createAdoStream();
  EXPECT_EQ(ZUUnzipFile(target, zip, 100000), platform::zipkit::kKitTooLarge);
  // A new stream, so nothing left by the stopped attempt can affect the second result.
  ComPtr<_Stream> exact = platform::smtp::createAdoStream();
  EXPECT_EQ(ZUUnzipFile(exact, zip, 100001), 0);
}

} // namespace
