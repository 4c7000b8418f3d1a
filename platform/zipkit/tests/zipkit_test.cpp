// platform/zipkit/tests/zipkit_test.cpp - zip and unzip through the kit, checked by other tools
//
// Archives we write must pass Info-ZIP's unzip and Python's zipfile; archives they write
// (stored, deflated, with data descriptors, encrypted) must read back; hostile members
// must be refused with nothing written outside the folder and no temp file left.

#include "platform/zipkit/zipkit.h"

#include "platform/win/machine_root.h"
#include "platform/zipkit/testing/run_tool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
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
using namespace platform::zipkit;
using platform::zipkit::testing::haveTool;
using platform::zipkit::testing::pythonProgram;
using platform::zipkit::testing::runTool;

// Read in one piece: a character iterator costs seconds a file under the sanitizers.
std::string readBytes(const std::string &path) {
  // Opening at the end makes tellg the file's size, so the buffer can be allocated once before
  // seeking back. A file that cannot be opened reads as empty, the same as an empty file, so
  // callers that care check existence separately.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return {};
  }
  std::string data(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // gcount is what the read really delivered; trimming to it keeps a short read from leaving zero
  // bytes at the end.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

void writeBytes(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. Such bytes hardly
// compress, which exercises the opposite case to textBytes.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::string data(size, '\0');
  for (char &c : data) {
    c = static_cast<char>(engine() & 0xff);
  }
  return data;
}

// Strings together slices of one sentence, each starting at 0 to 19 and asking for 20 to 49
// characters, until the size is reached, and cuts off the excess. The repetition makes the result
// compress well, and the fixed seed makes it the same for the same size.
std::string textBytes(std::size_t size) {
  static const std::string words = "the quick brown fox jumps over the lazy dog 0123456789\n";
  std::string data;
  data.reserve(size);
  std::mt19937 engine(7);
  while (data.size() < size) {
    data += words.substr(engine() % 20, 20 + engine() % 30);
  }
  data.resize(size);
  return data;
}

// Python writes an archive from a JSON description of its entries. "descriptor" writes
// through an unseekable wrapper, which makes zipfile use data descriptors.
constexpr const char *kMakeArchive = R"PY(
import json, sys, zipfile
out, plan = sys.argv[1], json.loads(sys.argv[2])
class NoSeek:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(out, 'wb') as raw:
    with zipfile.ZipFile(NoSeek(raw) if plan.get('descriptor') else raw, 'w') as z:
        for e in plan['entries']:
            zi = zipfile.ZipInfo(e['name'], (2020, 1, 1, 0, 0, 0))
            zi.compress_type = zipfile.ZIP_DEFLATED if e.get('deflate', True) else zipfile.ZIP_STORED
            if 'system' in e: zi.create_system = e['system']
            if 'attr' in e: zi.external_attr = e['attr']
            data = open(e['file'], 'rb').read() if 'file' in e else bytes.fromhex(e.get('hex', ''))
            z.writestr(zi, data)
)PY";

// Python checks an archive: testzip passes, one member with the given name, Deflate,
// and its bytes equal the file given.
constexpr const char *kCheckArchive = R"PY(
import sys, zipfile
archive, name, original = sys.argv[1:4]
with zipfile.ZipFile(archive) as z:
    assert z.testzip() is None, 'bad member'
    infos = z.infolist()
    assert len(infos) == 1, 'members: %d' % len(infos)
    assert infos[0].filename == name, 'name: %r' % infos[0].filename
    assert infos[0].compress_type == zipfile.ZIP_DEFLATED, 'method %d' % infos[0].compress_type
    assert z.read(infos[0]) == open(original, 'rb').read(), 'data differs'
print('ok')
)PY";

// Writes the high half of each byte first, the order Python's bytes.fromhex expects: "p" is 0x70
// and becomes "70". This carries arbitrary bytes through the JSON plan of kMakeArchive.
std::string hex(const std::string &data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Gives each test a temporary folder of its own and an initialised kit. Tests build their file
// names with path() and compare folder listings with entries() to see that nothing was left
// behind.
class ZipKit : public ::testing::Test {
protected:
  void SetUp() override {
    // TearDown does not end the process state, so when several tests share a process these calls
    // meet a kit that is already initialised and must still return true.
    ASSERT_TRUE(zipProcessInit(nullptr));
    ASSERT_TRUE(unzipProcessInit(nullptr));
    std::string pattern = (fs::temp_directory_path() / "zipkit-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so the folder's real name can be
    // taken from pattern just after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Lists names directly inside the folder, without descending. A set makes the comparison
  // independent of the order in which the file system returns them.
  std::set<std::string> entries(const std::string &folder) const {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Makes an archive with Python's zipfile; skips the test without python3.
  std::string pythonArchive(const std::string &name, const std::string &json) {
    std::string archive = path(name);
    auto made = runTool({pythonProgram(), "-c", kMakeArchive, archive, json});
    // This has to be EXPECT: the ASSERT macros return without a value and so cannot be used in a
    // function that returns a string. A failed run therefore still returns the path.
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return archive;
  }

  std::string dir_;
};

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// must be the test body. Python is looked up through pythonProgram so that the check agrees with
// the program the tests then run.
#define REQUIRE_TOOL(name)                                                                         \
  if (std::string(name) == "python3" ? pythonProgram().empty() : !haveTool(name)) {                \
    GTEST_SKIP() << name << " is not installed";                                                   \
  }

// Zips a file, has unzip and Python check the archive, then reads it back through the kit. Using
// both outside readers means an error shared by the kit's writer and reader cannot hide.
TEST_F(ZipKit, RoundTripsPassOtherTools) {
  REQUIRE_TOOL("unzip");
  REQUIRE_TOOL("python3");
  struct Case {
    const char *label;
    std::string data;
  };
  // The sizes run from no bytes through one byte to 1048576 random and 3145728 text bytes, so both
  // empty input and input larger than one buffer of the tools are met.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"random 1 MB", randomBytes(1 << 20, 1)},
      {"text 3 MB", textBytes(3 << 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string source = path("source.bin");
    std::string archive = path("out.zip");
    writeBytes(source, c.data);
    ASSERT_EQ(zipFile(archive, source, "Annual report.xlsx"), kKitOk);

    auto tested = runTool({"unzip", "-tq", archive});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    // Searching the text as well catches a complaint about surplus bytes in the archive regardless
    // of the exit code.
    EXPECT_EQ(tested.output.find("extra bytes"), std::string::npos) << tested.output;
    auto checked =
        runTool({pythonProgram(), "-c", kCheckArchive, archive, "Annual report.xlsx", source});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;

    // Starts at a value no archive can have, so a call that returned success without storing a
    // count would fail the next check.
    int count = -1;
    ASSERT_EQ(unzipCount(archive, &count), kKitOk);
    EXPECT_EQ(count, 1);
    MemberInfo info;
    ASSERT_EQ(unzipMemberInfo(archive, 0, &info), kKitOk);
    EXPECT_EQ(info.name, "Annual report.xlsx");
    EXPECT_EQ(info.size, c.data.size());
    EXPECT_EQ(info.flags & kMemberEncrypted, 0u);
    EXPECT_EQ(info.kind, MemberKind::File);

    std::string target = path("back.bin");
    ASSERT_EQ(unzipToPath(archive, 0, target), kKitOk);
    EXPECT_TRUE(readBytes(target) == c.data) << "extracted bytes differ";
  }
  if (haveTool("unzip")) {
    std::string big = path("out.zip");
    // out.zip is still the archive of the last case, the 3 MB text, which compresses well enough
    // for the listing to show Deflate.
    auto listed = runTool({"unzip", "-v", big});
    EXPECT_NE(listed.output.find("Defl:"), std::string::npos) << "Deflate: " << listed.output;
  }
}

TEST_F(ZipKit, StoredLevelAndStreamSource) {
  REQUIRE_TOOL("unzip");
  std::string data = textBytes(300000);
  // Progress of the stream source: at counts the bytes already handed out, and the callback finds
  // this state again through the user pointer. The string is borrowed and must outlive the call.
  struct Feed {
    const std::string *data;
    std::size_t at = 0;
    int calls = 0;
  } feed{&data};
  auto read = [](void *user, BYTE *buffer, DWORD *size) {
    auto &f = *static_cast<Feed *>(user);
    ++f.calls;
    // The piece is the least of the buffer's room, 7000 and what remains. If the buffer has room
    // for 7000, the 300000 bytes go out in 43 calls: 42 full pieces and a last one of 6000.
    std::size_t n = std::min<std::size_t>({*size, 7000, f.data->size() - f.at});
    std::copy_n(f.data->data() + f.at, n, buffer);
    f.at += n;
    *size = static_cast<DWORD>(n);
    // The last bytes and the end mark travel in the same call, so the source need not be asked
    // again just to learn that it is exhausted.
    return f.at == f.data->size() ? kStreamLast : kStreamMore;
  };
  std::string archive = path("stream.zip");
  ASSERT_EQ(zipStream(archive, "body.txt", read, &feed), kKitOk);
  EXPECT_GT(feed.calls, 1) << "the callback is asked for pieces";
  auto tested = runTool({"unzip", "-tq", archive});
  EXPECT_EQ(tested.exitCode, 0) << tested.output;

  struct Collect {
    std::string got;
  } collect;
  // Gathers the pieces in the order they come. Answering kStreamMore asks for the next one;
  // another answer, kStreamFailed, is used further down to stop an extraction.
  auto write = [](void *user, const BYTE *bytes, DWORD size) {
    static_cast<Collect *>(user)->got.append(reinterpret_cast<const char *>(bytes), size);
    return kStreamMore;
  };
  ASSERT_EQ(unzipToCallback(archive, 0, write, &collect), kKitOk);
  EXPECT_TRUE(collect.got == data)
      << "callback got " << collect.got.size() << " bytes, want " << data.size();

  std::string source = path("plain.txt");
  writeBytes(source, data);
  ZipOptions stored;
  // With level 0 the member's data is kept as it is, so its compressed size has to equal the
  // source's size exactly.
  stored.level = 0;
  ASSERT_EQ(zipFile(path("stored.zip"), source, "plain.txt", stored), kKitOk);
  MemberInfo info;
  ASSERT_EQ(unzipMemberInfo(path("stored.zip"), 0, &info), kKitOk);
  EXPECT_EQ(info.compressedSize, data.size()) << "level 0 stores";
}

// Lets the source, the message callback and the sink fail in turn. Each must surface as the same
// kit code, and the two archives looked for afterwards must not exist.
TEST_F(ZipKit, CallbackFailuresStopWithoutArchive) {
  auto failing = [](void *, BYTE *, DWORD *size) {
    *size = 0;
    return kStreamFailed;
  };
  EXPECT_EQ(zipStream(path("fail.zip"), "x", failing, nullptr), kKitCallbackFailed);
  EXPECT_FALSE(fs::exists(path("fail.zip")));

  auto never = [](void *, BYTE *, DWORD *size) {
    *size = 0;
    return kStreamMore; // endless "more" without data must not hang the kit
  };
  EXPECT_EQ(zipStream(path("never.zip"), "x", never, nullptr), kKitCallbackFailed);

  writeBytes(path("src"), "abc");
  ZipOptions options;
  // Returning 0 tells the kit to stop. The callback does so just for the message about adding
  // "named.txt", so the test also checks that this message carries the member's name, not the
  // source path.
  options.message = [](void *, int id, const char *text) {
    return id == kMessageAdding && std::string(text) == "named.txt" ? 0 : 1;
  };
  EXPECT_EQ(zipFile(path("stopped.zip"), path("src"), "named.txt", options), kKitCallbackFailed);
  EXPECT_FALSE(fs::exists(path("stopped.zip")));

  // An empty file already sits at the archive's path, so this call also needs zipFile to replace
  // an existing file that is not a ZIP.
  writeBytes(path("packed.zip"), "");
  ASSERT_EQ(zipFile(path("packed.zip"), path("src"), "src"), kKitOk);
  auto refuse = [](void *, const BYTE *, DWORD) { return kStreamFailed; };
  EXPECT_EQ(unzipToCallback(path("packed.zip"), 0, refuse, nullptr), kKitCallbackFailed);
}

// Covers the sources that cannot be read, a missing file, a folder and a file without permissions,
// and then two bad arguments with a source that is readable.
TEST_F(ZipKit, UnreadableSourceIsCode12) {
  fs::create_directory(path("folder"));
  EXPECT_EQ(zipFile(path("a.zip"), path("missing.txt"), "missing.txt"), kKitSourceUnreadable);
  EXPECT_EQ(zipFile(path("a.zip"), path("folder"), "folder"), kKitSourceUnreadable);
  // Root can read a file whatever its permission bits say, so the locked case would succeed there
  // and is left out.
  if (::geteuid() != 0) {
    writeBytes(path("locked.txt"), "secret");
    fs::permissions(path("locked.txt"), fs::perms::none);
    EXPECT_EQ(zipFile(path("a.zip"), path("locked.txt"), "locked.txt"), kKitSourceUnreadable);
  }
  // Checked before the first readable source is used: the failures above share one archive path,
  // and none of them may have created it.
  EXPECT_FALSE(fs::exists(path("a.zip")));
  writeBytes(path("ok.txt"), "ok");
  // The source exists and is readable here, so the code can come just from the member name. Names
  // are held to the extraction rule when writing, too.
  EXPECT_EQ(zipFile(path("a.zip"), path("ok.txt"), "../ok.txt"), kKitUnsafeName);
  EXPECT_EQ(zipFile(path("a.zip"), path("ok.txt"), "ok.txt", ZipOptions{10}), kKitBadArgument);
}

TEST_F(ZipKit, ReadsArchivesOfOtherTools) {
  REQUIRE_TOOL("zip");
  REQUIRE_TOOL("python3");
  // Compressible text followed by random bytes, 205000 in all, makes the decoder handle both kinds
  // of data within one member.
  std::string data = textBytes(200000) + randomBytes(5000, 3);
  writeBytes(path("doc.txt"), data);
  struct Case {
    const char *label;
    std::string archive;
    std::string name;
  };
  std::vector<Case> cases;
  // The levels cover stored, normal and strongest compression. The -j option drops the folder from
  // the stored name, which is why the expected name is plain "doc.txt".
  for (const char *level : {"-0", "-5", "-9"}) {
    std::string archive = path(std::string("infozip") + level + ".zip");
    auto made = runTool({"zip", "-q", "-j", level, archive, path("doc.txt")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    cases.push_back({level, archive, "doc.txt"});
  }
  // zip reading standard input streams with data descriptors.
  auto streamed = runTool({"zip", "-q", "-fz-", path("infozip-stdin.zip"), "-"}, data);
  ASSERT_EQ(streamed.exitCode, 0) << streamed.output;
  // Data from standard input has no file name, and zip stores such a member as "-". That is also a
  // valid last element, so it can be extracted to a folder below.
  cases.push_back({"zip stdin", path("infozip-stdin.zip"), "-"});
  // Combines data descriptors on and off with stored and deflated, giving four archives named
  // py-st, py-defl, py-dd-st and py-dd-defl.
  for (bool descriptor : {false, true}) {
    for (bool deflate : {false, true}) {
      std::string name =
          std::string("py") + (descriptor ? "-dd" : "") + (deflate ? "-defl" : "-st");
      std::string json =
          std::string("{\"descriptor\":") + (descriptor ? "true" : "false") +
          ",\"entries\":[{\"name\":\"dir/doc.txt\",\"deflate\":" + (deflate ? "true" : "false") +
          ",\"file\":\"" + path("doc.txt") + "\"}]}";
      cases.push_back({"python", pythonArchive(name + ".zip", json), "dir/doc.txt"});
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label + std::string(" ") + c.archive);
    MemberInfo info;
    ASSERT_EQ(unzipMemberInfo(c.archive, 0, &info), kKitOk);
    EXPECT_EQ(info.name, c.name);
    std::string target = path("out.txt");
    ASSERT_EQ(unzipToPath(c.archive, 0, target), kKitOk);
    EXPECT_TRUE(readBytes(target) == data) << "extracted bytes differ";
    // Created and removed within the pass because several cases share the name "doc.txt"; the
    // listing below must show what this case alone extracted.
    fs::create_directory(path("into"));
    std::string extracted;
    ASSERT_EQ(unzipToFolder(c.archive, 0, path("into"), &extracted), kKitOk);
    // For "dir/doc.txt" this gives "doc.txt". Without a slash find_last_of returns npos, and
    // adding 1 wraps it to 0, so the whole name is kept.
    std::string base = c.name.substr(c.name.find_last_of('/') + 1);
    EXPECT_EQ(extracted, path("into") + "/" + base);
    EXPECT_EQ(entries(path("into")), (std::set<std::string>{base}))
        << "no folder is made from a member name";
    fs::remove_all(path("into"));
  }
}

// bsdtar leaves the CRC and compressed size of each local header zero and gives them in a
// data descriptor; written to a pipe, it also pads the archive to its block size. unzip,
// 7-Zip and Python read both; so must the kit, with its own checks still in force.
TEST_F(ZipKit, ReadsArchivesOfBsdtar) {
  ASSERT_TRUE(haveTool("bsdtar")) << "bsdtar (libarchive-tools) is a declared dependency";
  std::string data = textBytes(200000) + randomBytes(5000, 8);
  writeBytes(path("doc.txt"), data);
  struct Case {
    const char *label;
    std::vector<std::string> options;
    bool piped;
  };
  const Case cases[] = {
      {"deflated", {}, false},
      {"stored", {"--options", "zip:compression=store"}, false},
      {"written to a pipe", {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string archive = path("bsd.zip");
    std::vector<std::string> argv = {"bsdtar", "-C", dir_, "--format", "zip"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // An output name of "-" makes bsdtar write the archive to standard output, where runTool
    // collects it.
    argv.insert(argv.end(), {"-cf", c.piped ? "-" : archive, "doc.txt"});
    auto made = runTool(argv);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    if (c.piped) {
      // runTool joins standard output and standard error, so these bytes are the archive as long
      // as bsdtar prints no message; a stray warning would end up inside the file.
      writeBytes(archive, made.output);
    }
    int count = 0;
    ASSERT_EQ(unzipCount(archive, &count), kKitOk);
    EXPECT_EQ(count, 1);
    MemberInfo info;
    ASSERT_EQ(unzipMemberInfo(archive, 0, &info), kKitOk);
    EXPECT_EQ(info.name, "doc.txt");
    EXPECT_EQ(info.size, data.size());
    ASSERT_EQ(unzipToPath(archive, 0, path("out.txt")), kKitOk);
    EXPECT_TRUE(readBytes(path("out.txt")) == data) << "extracted bytes differ";

    ExtractOptions small;
    // One byte less than the member's 205000. The limit has to hold for this kind of archive as
    // well, where the local header does not give the compressed size, and the refused file must
    // not appear.
    small.maxSize = data.size() - 1;
    EXPECT_EQ(unzipToPath(archive, 0, path("capped.txt"), small), kKitTooLarge);
    EXPECT_FALSE(fs::exists(path("capped.txt")));
  }
  // The CRC is still checked while extracting: change one byte of the stored data.
  auto made = runTool({"bsdtar", "-C", dir_, "--format", "zip", "--options",
                       "zip:compression=store", "-cf", path("bad.zip"), "doc.txt"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::string bytes = readBytes(path("bad.zip"));
  // Storing keeps the member's bytes unchanged in the archive, so a 64-byte sample from offset
  // 1000 finds a place that is surely data and not a header.
  std::size_t at = bytes.find(data.substr(1000, 64));
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit leaves every size and header intact, so the CRC is the one thing that can
  // reveal it.
  bytes[at] ^= 0x01;
  writeBytes(path("bad.zip"), bytes);
  EXPECT_EQ(unzipToPath(path("bad.zip"), 0, path("bad.txt")), kKitCrc);
  EXPECT_FALSE(fs::exists(path("bad.txt")));
}

// An encrypted member can still be described: its information is read without a password and
// carries the flag. Extraction is then refused by both file forms, with the output folder left
// empty.
TEST_F(ZipKit, EncryptedMemberIsFlaggedAndNotExtracted) {
  REQUIRE_TOOL("zip");
  writeBytes(path("secret.txt"), "top secret text");
  auto made = runTool({"zip", "-q", "-j", "-P", "pass", path("enc.zip"), path("secret.txt")});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  MemberInfo info;
  ASSERT_EQ(unzipMemberInfo(path("enc.zip"), 0, &info), kKitOk);
  EXPECT_EQ(info.flags & kMemberEncrypted, kMemberEncrypted);
  fs::create_directory(path("out"));
  EXPECT_EQ(unzipToPath(path("enc.zip"), 0, path("out/secret.txt")), kKitEncrypted);
  EXPECT_EQ(unzipToFolder(path("enc.zip"), 0, path("out"), nullptr), kKitEncrypted);
  EXPECT_TRUE(entries(path("out")).empty());
}

TEST_F(ZipKit, HostileMembersAreRefusedAndLeaveNothing) {
  REQUIRE_TOOL("python3");
  struct Case {
    const char *label;
    std::string entry; // JSON of the one entry
    int want;
  };
  // The payload goes into the JSON as hex, which needs no escaping there.
  const std::string dataHex = hex("payload");
  // Builds the JSON of one member; extra is pasted in before the closing brace and so must begin
  // with a comma. Names are already escaped for JSON: four backslashes in the source are two in
  // the JSON and one in the stored name.
  auto entry = [&](const std::string &name, const std::string &extra = "") {
    return "{\"name\":\"" + name + "\",\"hex\":\"" + dataHex + "\"" + extra + "}";
  };
  // For Unix entries the file mode occupies the upper 16 bits of the attributes, hence the shift:
  // 0120777 is a symbolic link and 0020644 a character device. For DOS entries the value 16 is the
  // folder attribute.
  const Case cases[] = {
      {"parent", entry("../x"), kKitUnsafeName},
      {"deep parent", entry("a/../../x"), kKitUnsafeName},
      {"absolute", entry("/abs"), kKitUnsafeName},
      {"backslash parent", entry("a\\\\..\\\\b"), kKitUnsafeName},
      {"drive", entry("C:\\\\x"), kKitUnsafeName},
      {"control character", entry("a\\u0001b"), kKitUnsafeName},
      {"folder", entry("dir/"), kKitUnsafeName},
      {"unix link", entry("link", ",\"system\":3,\"attr\":" + std::to_string(0120777u << 16)),
       kKitNotRegularFile},
      {"unix device", entry("dev", ",\"system\":3,\"attr\":" + std::to_string(0020644u << 16)),
       kKitNotRegularFile},
      {"dos folder", entry("plain", ",\"system\":0,\"attr\":16"), kKitNotRegularFile},
  };
  // The target lies two levels down so that a climb is visible: "../x" taken from inner would land
  // in box, whose listing is checked as well as that of the test folder.
  fs::create_directory(path("box"));
  fs::create_directory(path("box/inner"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string archive = pythonArchive("hostile.zip", "{\"entries\":[" + c.entry + "]}");
    // Taken after the archive is written, so that hostile.zip itself belongs to the expected
    // listing.
    auto before = entries(dir_);
    EXPECT_EQ(unzipToFolder(archive, 0, path("box/inner"), nullptr), c.want);
    EXPECT_EQ(unzipToPath(archive, 0, path("box/inner/t")), c.want);
    auto write = [](void *, const BYTE *, DWORD) { return kStreamMore; };
    // The callback form creates no file, yet must refuse the same members with the same code, so a
    // caller cannot receive the content of a link or device entry this way.
    EXPECT_EQ(unzipToCallback(archive, 0, write, nullptr), c.want);
    EXPECT_TRUE(entries(path("box/inner")).empty()) << "temp or member left in the folder";
    EXPECT_EQ(entries(path("box")), (std::set<std::string>{"inner"}));
    EXPECT_EQ(entries(dir_), before);
  }
}

TEST_F(ZipKit, SizeLimitAndLyingSizesStopExtraction) {
  REQUIRE_TOOL("python3");
  std::string data(100000, 'z');
  writeBytes(path("z.txt"), data);
  ASSERT_EQ(zipFile(path("z.zip"), path("z.txt"), "z.txt"), kKitOk);
  fs::create_directory(path("out"));
  ExtractOptions limit;
  // The limit is inclusive: 99999 refuses the member of 100000 bytes, and 100000 lets it through.
  limit.maxSize = data.size() - 1;
  EXPECT_EQ(unzipToPath(path("z.zip"), 0, path("out/z.txt"), limit), kKitTooLarge);
  limit.maxSize = data.size();
  EXPECT_EQ(unzipToPath(path("z.zip"), 0, path("out/z.txt"), limit), kKitOk)
      << "a member of exactly the limit passes";
  fs::remove(path("out/z.txt"));

  // A bomb that declares 1000 bytes in both headers but inflates to 100000.
  constexpr const char *kShrink = R"PY(
import struct, sys
p = sys.argv[1]; b = bytearray(open(p, 'rb').read())
for sig, off in ((b'PK\x03\x04', 22), (b'PK\x01\x02', 24)):
    i = b.find(sig); struct.pack_into('<I', b, i + off, 1000)
open(p, 'wb').write(b)
)PY";
  auto shrunk = runTool({pythonProgram(), "-c", kShrink, path("z.zip")});
  ASSERT_EQ(shrunk.exitCode, 0) << shrunk.output;
  MemberInfo info;
  ASSERT_EQ(unzipMemberInfo(path("z.zip"), 0, &info), kKitOk);
  // The member information reports the declared size as it stands, which confirms that the edit
  // reached the field the kit reads.
  ASSERT_EQ(info.size, 1000u);
  // No limit is passed here, and the expected code is kKitCorrupt rather than kKitTooLarge: the
  // stop comes from the data disagreeing with the declared 1000 bytes.
  EXPECT_EQ(unzipToPath(path("z.zip"), 0, path("out/z.txt")), kKitCorrupt);
  EXPECT_TRUE(entries(path("out")).empty());
}

TEST_F(ZipKit, FailedExtractionLeavesTargetAsItWas) {
  std::string data = textBytes(400000);
  writeBytes(path("d.txt"), data);
  ASSERT_EQ(zipFile(path("d.zip"), path("d.txt"), "d.txt"), kKitOk);
  // Damage the middle of the compressed data: inflate or the CRC check fails late.
  std::string archive = readBytes(path("d.zip"));
  // XOR with a nonzero value is certain to change the byte, whatever it was.
  archive[archive.size() / 2] ^= 0x55;
  writeBytes(path("d.zip"), archive);
  fs::create_directory(path("out"));
  // The target exists beforehand, so the test can tell a failed extraction that keeps it from one
  // that truncates or deletes it.
  writeBytes(path("out/d.txt"), "old content");
  int code = unzipToPath(path("d.zip"), 0, path("out/d.txt"));
  // Either code is right: a changed byte may make the compressed stream invalid, or may still
  // decode to wrong content that the CRC then catches.
  EXPECT_TRUE(code == kKitCorrupt || code == kKitCrc)
      << "got " << code << " " << kitErrorText(code);
  EXPECT_EQ(readBytes(path("out/d.txt")), "old content");
  EXPECT_EQ(entries(path("out")), (std::set<std::string>{"d.txt"})) << "temp file left";
}

TEST_F(ZipKit, ArchiveErrors) {
  int count = 0;
  EXPECT_EQ(unzipCount(path("none.zip"), &count), kKitArchiveOpen);
  writeBytes(path("text.zip"), std::string(5000, 'n'));
  EXPECT_EQ(unzipCount(path("text.zip"), &count), kKitNotZip);
  writeBytes(path("one.txt"), "1");
  ASSERT_EQ(zipFile(path("one.zip"), path("one.txt"), "one.txt"), kKitOk);
  MemberInfo info;
  // With a single member, index 0 is the one valid value; 1 lies just past the end and -1 below
  // the start, and both have to give the same answer.
  EXPECT_EQ(unzipMemberInfo(path("one.zip"), 1, &info), kKitNoMember);
  EXPECT_EQ(unzipMemberInfo(path("one.zip"), -1, &info), kKitNoMember);
  // A missing output folder is an error and is not created on the way.
  EXPECT_EQ(unzipToFolder(path("one.zip"), 0, path("no-such-folder"), nullptr), kKitOutputWrite);
  EXPECT_FALSE(fs::exists(path("no-such-folder")));
}

TEST_F(ZipKit, PathsAsTheSystemWritesThem) {
  // The machine root is shared by the whole process, so the old value is kept for the end of the
  // test. The checks in between are EXPECT, which go on after a failure, so the restoring line is
  // still reached.
  std::string savedRoot = platform::win::machineRoot();
  platform::win::setMachineRoot(path("machine"));
  fs::create_directories(path("machine/drives/c/work/out"));
  // The kit has to map "C:\work\in.txt" to drives/c/work/in.txt under the machine root; the file
  // is put there directly to check the mapping from outside.
  writeBytes(path("machine/drives/c/work/in.txt"), "drive data");
  EXPECT_EQ(zipFile("C:\\work\\in.zip", "C:\\work\\in.txt", "in.txt"), kKitOk);
  EXPECT_TRUE(fs::exists(path("machine/drives/c/work/in.zip")));
  std::string extracted;
  EXPECT_EQ(unzipToFolder("C:\\work\\in.zip", 0, "C:\\work\\out", &extracted), kKitOk);
  EXPECT_EQ(extracted, "C:\\work\\out\\in.txt") << "the caller's form of the path";
  EXPECT_EQ(readBytes(path("machine/drives/c/work/out/in.txt")), "drive data");
  EXPECT_EQ(unzipToPath("C:\\work\\in.zip", 0, "C:\\work\\copy.txt"), kKitOk);
  EXPECT_EQ(readBytes(path("machine/drives/c/work/copy.txt")), "drive data");
  platform::win::setMachineRoot(savedRoot);
}

TEST_F(ZipKit, ProcessStateIsRequiredAndThreadStateNests) {
  writeBytes(path("p.txt"), "p");
  // One call must undo the initialisation even if SetUp has run it for several tests in this
  // process, so the process state does not count its calls, unlike the thread state below.
  zipProcessEnd();
  EXPECT_FALSE(zipThreadInit());
  EXPECT_EQ(zipFile(path("p.zip"), path("p.txt"), "p.txt"), kKitNotInitialised);
  ASSERT_TRUE(zipProcessInit(nullptr));
  ASSERT_TRUE(zipThreadInit());
  ASSERT_TRUE(zipThreadInit());
  // Two starts and one end leave the thread's state in place, and zipping must still work; the
  // second end then balances the first start.
  zipThreadEnd();
  EXPECT_EQ(zipFile(path("p.zip"), path("p.txt"), "p.txt"), kKitOk);
  zipThreadEnd();
  // Unzipping has a process state of its own. The archive just made is sound, so the refusal comes
  // from the missing initialisation, and the same call succeeds once it is back.
  unzipProcessEnd();
  int count = 0;
  EXPECT_EQ(unzipCount(path("p.zip"), &count), kKitNotInitialised);
  ASSERT_TRUE(unzipProcessInit(nullptr));
  EXPECT_EQ(unzipCount(path("p.zip"), &count), kKitOk);
}

TEST_F(ZipKit, ThreadsZipAndUnzipSameNamesAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> results(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    fs::create_directory(path("t" + std::to_string(t)));
    // The thread's number is the random seed, so the files differ, and data that crossed between
    // threads would show in the comparison at the end.
    writeBytes(path("t" + std::to_string(t) + "/report.doc"), randomBytes(200000, t));
  }
  for (int t = 0; t < kThreads; ++t) {
    // The number is captured by value because the loop changes t while the thread runs; the rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::string folder = path("t" + std::to_string(t));
      zipThreadInit();
      int code = zipFile(folder + "/report.zip", folder + "/report.doc", "report.doc");
      zipThreadEnd();
      if (code == kKitOk) {
        code = unzipToPath(folder + "/report.zip", 0, folder + "/back.doc");
      }
      // Each thread writes an element of its own, so no lock is needed, and the main thread reads
      // them after the joins.
      results[static_cast<std::size_t>(t)] = code;
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    std::string folder = path("t" + std::to_string(t));
    EXPECT_EQ(results[static_cast<std::size_t>(t)], kKitOk) << "thread " << t;
    EXPECT_TRUE(readBytes(folder + "/back.doc") == readBytes(folder + "/report.doc"))
        << "thread " << t;
  }
}

} // namespace

// An archive written into memory is a standard archive; read from memory it gives its
// member back, and damaged or foreign bytes are refused as the file forms refuse them.
TEST_F(ZipKit, ArchivesInMemory) {
  REQUIRE_TOOL("python3");
  struct Case {
    const char *what;
    std::string data;
  } cases[] = {
      {"empty member", ""},
      {"text", textBytes(300000)},
      {"random bytes", randomBytes(1 << 20, 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct Feed {
      const std::string *data;
      std::size_t at = 0;
    } feed{&c.data};
    auto read = [](void *user, BYTE *buffer, DWORD *size) {
      auto &f = *static_cast<Feed *>(user);
      // Pieces of at most 50000 bytes. For the empty member the first call gives 0 bytes together
      // with kStreamLast, which is valid, unlike 0 bytes with kStreamMore.
      std::size_t n = std::min<std::size_t>({*size, 50000, f.data->size() - f.at});
      std::copy_n(f.data->data() + f.at, n, buffer);
      f.at += n;
      *size = static_cast<DWORD>(n);
      return f.at == f.data->size() ? kStreamLast : kStreamMore;
    };
    std::vector<BYTE> archive{'o', 'l', 'd'};
    ASSERT_EQ(zipStreamToMemory("member.bin", read, &feed, &archive), kKitOk);
    // This holds on later passes because each pass removes its two files at the end; a file added
    // to the loop must be removed there too.
    EXPECT_TRUE(entries(dir_).empty()) << "no file is written";
    std::string onDisk = path("memory.zip");
    writeBytes(onDisk, std::string(archive.begin(), archive.end()));
    writeBytes(path("original"), c.data);
    auto checked =
        runTool({pythonProgram(), "-c", kCheckArchive, onDisk, "member.bin", path("original")});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;

    MemoryArchive opened;
    ASSERT_EQ(opened.open(archive), kKitOk);
    int count = 0;
    ASSERT_EQ(opened.count(&count), kKitOk);
    EXPECT_EQ(count, 1);
    MemberInfo info;
    ASSERT_EQ(opened.memberInfo(0, &info), kKitOk);
    EXPECT_EQ(info.name, "member.bin");
    EXPECT_EQ(info.size, c.data.size());
    // The archive holds one member, so index 1 is the first one out of range.
    EXPECT_EQ(opened.memberInfo(1, &info), kKitNoMember);
    std::string got;
    auto write = [](void *user, const BYTE *bytes, DWORD size) {
      static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(bytes), size);
      return kStreamMore;
    };
    ASSERT_EQ(opened.extractToCallback(0, write, &got), kKitOk);
    EXPECT_TRUE(got == c.data) << "got " << got.size() << " bytes, want " << c.data.size();
    // The vector starts with other content, and the exact comparison below requires extraction to
    // replace it rather than append to it.
    std::vector<BYTE> held{'o', 'l', 'd'};
    ASSERT_EQ(opened.extractToMemory(0, &held), kKitOk);
    EXPECT_TRUE(std::string(held.begin(), held.end()) == c.data) << held.size() << " bytes";
    // For the empty member, size minus 1 would wrap to the largest value and no longer be a limit,
    // so this part is left out.
    if (!c.data.empty()) {
      ExtractOptions limit;
      limit.maxSize = c.data.size() - 1;
      EXPECT_EQ(opened.extractToCallback(0, write, &got, limit), kKitTooLarge);
      EXPECT_EQ(opened.extractToMemory(0, &held, limit), kKitTooLarge);
      // held still had the member from the extraction above; a refusal must empty it, so old
      // content cannot be mistaken for the result.
      EXPECT_TRUE(held.empty());
    }
    fs::remove(onDisk);
    fs::remove(path("original"));
  }

  // Python's archive of two members, read from memory.
  writeBytes(path("a.txt"), "alpha");
  // Two pieces of raw string surround the path of a.txt. The second member is given as hex, where
  // 6262 is "bb".
  std::string two = readBytes(
      pythonArchive("two.zip", R"({"entries": [{"name": "a.txt", "file": ")" + path("a.txt") +
                                   R"("}, {"name": "docs/b.txt", "hex": "6262"}]})"));
  std::vector<BYTE> twoBytes(two.begin(), two.end());
  MemoryArchive pair;
  ASSERT_EQ(pair.open(twoBytes), kKitOk);
  int count = 0;
  ASSERT_EQ(pair.count(&count), kKitOk);
  EXPECT_EQ(count, 2);
  MemberInfo second;
  ASSERT_EQ(pair.memberInfo(1, &second), kKitOk);
  // The information gives the stored name in full, folder included; reducing it to the last
  // element belongs to extraction into a folder.
  EXPECT_EQ(second.name, "docs/b.txt");

  // Damaged and foreign bytes.
  std::string data = textBytes(400000);
  writeBytes(path("d.txt"), data);
  ASSERT_EQ(zipFile(path("d.zip"), path("d.txt"), "d.txt"), kKitOk);
  std::string damaged = readBytes(path("d.zip"));
  // The middle of the file lies in the compressed data, while the directory stands at the end, so
  // opening succeeds and the damage shows up on extraction.
  damaged[damaged.size() / 2] ^= 0x55;
  std::vector<BYTE> damagedBytes(damaged.begin(), damaged.end());
  MemoryArchive broken;
  ASSERT_EQ(broken.open(damagedBytes), kKitOk) << "the directory is intact";
  std::string partial;
  auto write = [](void *user, const BYTE *bytes, DWORD size) {
    static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(bytes), size);
    return kStreamMore;
  };
  int code = broken.extractToCallback(0, write, &partial);
  EXPECT_TRUE(code == kKitCorrupt || code == kKitCrc) << "got " << code;
  std::vector<BYTE> held;
  // Both forms decode the same bytes, so whichever of the two codes the callback form gave, this
  // one must give it too.
  EXPECT_EQ(broken.extractToMemory(0, &held), code);
  EXPECT_TRUE(held.empty()) << "nothing of a damaged member is kept";

  std::vector<BYTE> text(5000, 'n');
  MemoryArchive foreign;
  EXPECT_EQ(foreign.open(text), kKitNotZip);
  EXPECT_EQ(foreign.count(&count), kKitBadArgument) << "nothing is open";
  // The first 100 bytes lack the directory at the archive's end. The test asks just for a refusal,
  // without fixing which code it is.
  std::vector<BYTE> truncated(damagedBytes.begin(), damagedBytes.begin() + 100);
  EXPECT_NE(foreign.open(truncated), kKitOk);
}

// A stream source over a string, in pieces of an odd size so that reads straddle every
// buffer edge.
struct StringFeed {
  // Borrowed, not copied: the string must live until the zip call returns. A feed is used up by
  // one call, because at stays at the end.
  const std::string *data;
  std::size_t at = 0;
};

int feedString(void *user, BYTE *buffer, DWORD *size) {
  auto &feed = *static_cast<StringFeed *>(user);
  // 65537 is one more than 64 KiB, so successive pieces drift against buffers of that size. With
  // enough room, 100000 bytes come as 65537 and then 34463.
  std::size_t n = std::min<std::size_t>({*size, 65537, feed.data->size() - feed.at});
  std::copy_n(feed.data->data() + feed.at, n, buffer);
  feed.at += n;
  *size = static_cast<DWORD>(n);
  return feed.at == feed.data->size() ? kStreamLast : kStreamMore;
}

// Checks sizes on both sides of kWholeMemberBytes, through the file, stream and memory entries, so
// that a difference between handling a member whole and in pieces would show. unzip and the kit
// both read the results.
TEST_F(ZipKit, MembersAroundTheWholeMemberSizeRoundTripThroughUnzip) {
  REQUIRE_TOOL("unzip");
  constexpr std::size_t kWhole = kWholeMemberBytes;
  struct Case {
    std::size_t size;
    bool text;
    int level;
  };
  const Case cases[] = {
      {0, true, 5},           {1, true, 5},           {100000, true, 1},
      {kWhole - 1, false, 5}, {kWhole, true, 1},      {kWhole, true, 5},
      {kWhole, true, 9},      {kWhole, false, 9},     {kWhole + 1, true, 1},
      {kWhole + 1, true, 5},  {kWhole + 1, true, 9},  {kWhole + 1, false, 5},
  };
  enum class Entry { File, Stream, Memory };
  for (const Case &c : cases) {
    const std::string data = c.text ? textBytes(c.size) : randomBytes(c.size, 11);
    writeBytes(path("source.bin"), data);
    for (Entry entry : {Entry::File, Entry::Stream, Entry::Memory}) {
      SCOPED_TRACE(::testing::Message() << c.size << " bytes of " << (c.text ? "text" : "random")
                                        << " at level " << c.level << ", entry "
                                        << static_cast<int>(entry));
      std::string archive = path("out.zip");
      ZipOptions options;
      options.level = c.level;
      // Made anew for each entry, since a feed that has reached its end would deliver nothing the
      // second time.
      StringFeed feed{&data};
      if (entry == Entry::File) {
        ASSERT_EQ(zipFile(archive, path("source.bin"), "member.bin", options), kKitOk);
      } else if (entry == Entry::Stream) {
        ASSERT_EQ(zipStream(archive, "member.bin", feedString, &feed, options), kKitOk);
      } else {
        std::vector<BYTE> bytes;
        ASSERT_EQ(zipStreamToMemory("member.bin", feedString, &feed, &bytes, options), kKitOk);
        writeBytes(archive, std::string(bytes.begin(), bytes.end()));
      }
      auto tested = runTool({"unzip", "-tq", archive});
      EXPECT_EQ(tested.exitCode, 0) << tested.output;
      // unzip -p writes the member's bare bytes to standard output, so the collected output can be
      // compared with the data directly.
      auto printed = runTool({"unzip", "-p", archive, "member.bin"});
      EXPECT_EQ(printed.exitCode, 0);
      EXPECT_TRUE(printed.output == data)
          << "unzip -p gave " << printed.output.size() << " bytes, want " << data.size();
      // The method field of the one central directory entry: Deflate (8).
      const std::string bytes = readBytes(archive);
      // Searching from the end finds the directory entry even if the member's data happens to
      // contain the same four bytes.
      std::size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
      ASSERT_NE(central, std::string::npos);
      ASSERT_LT(central + 11, bytes.size());
      // ZIP fields are little-endian: bytes 8 and 0 give 8 | 0 << 8, which is 8. Even the empty
      // and the random members are expected to carry this method.
      EXPECT_EQ(static_cast<unsigned char>(bytes[central + 10]) |
                    static_cast<unsigned char>(bytes[central + 11]) << 8,
                8);

      MemberInfo info;
      ASSERT_EQ(unzipMemberInfo(archive, 0, &info), kKitOk);
      EXPECT_EQ(info.size, data.size());
      // Members of 0 and 1 bytes are left out, since compression cannot shrink them to half.
      if (c.text && c.size > 1000) {
        EXPECT_LT(info.compressedSize, data.size() / 2) << "text shrinks";
      }
      // Incompressible data grows only by its stored blocks' headers.
      EXPECT_LE(info.compressedSize, data.size() + data.size() / 1000 + 64);

      std::string back = path("back.bin");
      ASSERT_EQ(unzipToPath(archive, 0, back), kKitOk);
      EXPECT_TRUE(readBytes(back) == data) << "extracted bytes differ";
      fs::remove(back);
    }
  }
}

// Edits a field of the one member's local and central headers: "xor", "add" (modulo
// 2^32) or "div" by a number.
constexpr const char *kEditHeaders = R"PY(
import struct, sys
p, field, how, value = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
b = bytearray(open(p, 'rb').read())
local, central = {'crc': (14, 16), 'comp': (18, 20), 'size': (22, 24)}[field]
for at in (b.find(b'PK\x03\x04') + local, b.rfind(b'PK\x01\x02') + central):
    v = struct.unpack_from('<I', b, at)[0]
    v = {'xor': v ^ value, 'add': (v + value) & 0xffffffff, 'div': v // value}[how]
    struct.pack_into('<I', b, at, v)
open(p, 'wb').write(b)
)PY";

// Applies the same header edits to a small and a large member and expects one code from the path,
// callback and both memory forms, whichever way the kit decodes the member.
TEST_F(ZipKit, DamagedMembersAnswerTheSameCodesWholeAndStreamed) {
  REQUIRE_TOOL("python3");
  struct Damage {
    const char *what;
    const char *field;
    const char *how;
    int value;
    int expected;
  };
  // Local and central headers are edited alike, so they still agree with each other and the fault
  // lies between header and data. Adding -1000 to a size of 100000 declares 99000, less than the
  // stream yields.
  const Damage damages[] = {
      {"CRC flipped", "crc", "xor", 1, kKitCrc},
      {"data longer than declared", "size", "add", -1000, kKitCorrupt},
      {"data shorter than declared", "size", "add", 1000, kKitCorrupt},
      // libzip ends a cut stream where its bytes end: the CRC of what came out differs.
      {"compressed stream cut short", "comp", "div", 2, kKitCrc},
      // The stream's end is there: it extracts whole, as it always did.
      {"compressed size past the archive's end", "comp", "add", 1000000, kKitOk},
  };
  // One member extracted whole, one streamed.
  const std::size_t sizes[] = {100000, kWholeMemberBytes + 100000};
  auto collect = [](void *user, const BYTE *bytes, DWORD size) {
    static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(bytes), size);
    return kStreamMore;
  };
  fs::create_directory(path("out"));
  for (std::size_t size : sizes) {
    const std::string data = textBytes(size);
    writeBytes(path("source.txt"), data);
    ASSERT_EQ(zipFile(path("good.zip"), path("source.txt"), "m.txt"), kKitOk);
    const std::string good = readBytes(path("good.zip"));
    for (const Damage &d : damages) {
      SCOPED_TRACE(::testing::Message() << d.what << ", member of " << size << " bytes");
      // Starts again from the good archive, so that edits do not add up from one case to the next.
      writeBytes(path("bad.zip"), good);
      auto edited = runTool({pythonProgram(), "-c", kEditHeaders, path("bad.zip"), d.field, d.how,
                             std::to_string(d.value)});
      ASSERT_EQ(edited.exitCode, 0) << edited.output;
      int code = unzipToPath(path("bad.zip"), 0, path("out/m.txt"));
      EXPECT_EQ(code, d.expected) << kitErrorText(code);
      // Just this outcome leaves a file, which is removed so that the check for an empty folder
      // serves both outcomes.
      if (d.expected == kKitOk) {
        EXPECT_TRUE(readBytes(path("out/m.txt")) == data);
        fs::remove(path("out/m.txt"));
      }
      EXPECT_TRUE(entries(path("out")).empty()) << "nothing is left behind";
      std::string got;
      // What reached the callback before a failure is not examined: a streamed member can have
      // delivered pieces before the fault is found, so a caller must discard them on an error
      // code.
      EXPECT_EQ(unzipToCallback(path("bad.zip"), 0, collect, &got), d.expected);
      std::string bytes = readBytes(path("bad.zip"));
      std::vector<BYTE> inMemory(bytes.begin(), bytes.end());
      MemoryArchive opened;
      // Opening reads the directory, which these edits leave readable, so the faults must come to
      // light when the member is extracted.
      ASSERT_EQ(opened.open(inMemory), kKitOk);
      // Cleared because the callback appends, and the bytes of the previous extraction would spoil
      // the comparison.
      got.clear();
      EXPECT_EQ(opened.extractToCallback(0, collect, &got), d.expected);
      if (d.expected == kKitOk) {
        EXPECT_TRUE(got == data);
      }
      std::vector<BYTE> held;
      EXPECT_EQ(opened.extractToMemory(0, &held), d.expected);
      // The memory form gives the whole member or nothing, so a caller does not have to throw away
      // a partial result.
      EXPECT_TRUE(d.expected == kKitOk ? std::string(held.begin(), held.end()) == data
                                       : held.empty());
    }
  }
}
