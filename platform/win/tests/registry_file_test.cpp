// platform/win/tests/registry_file_test.cpp - registry files in and out of a machine, and regedit
//
// On a temporary machine: an export imported again gives every value back byte for
// byte; files in both versions (UTF-16LE included) are read as regedit writes them; a
// file with a fault changes nothing and names its line. Then the regedit program, as a
// deployment note uses it.

#include "platform/win/registry_file.h"

#include "platform/base/codepage.h"
#include "platform/base/win_error.h"
#include "platform/win/process.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using platform::win::RegistryKeyPath;
using platform::win::UniqueKey;

// Exports start at this key and store() puts its keys at or below it, so deleting this one tree
// clears everything the round trip wrote before it is imported again.
constexpr char kTestKey[] = "Software\\Test";

// One value as raw bytes. The data includes a terminator only where the caller put one, and
// std::string lets it hold NULs in the middle. An empty key means kTestKey itself, and an empty
// name means the key's default value.
struct StoredValue {
  const char *key; // below kTestKey
  std::string name;
  DWORD type;
  std::string data;
};

// Creates the key on the way, parents included. The separator is added only for a non-empty key:
// "" gives Software\Test and "Sub" gives Software\Test\Sub. A failed assertion leaves only this
// helper, so the calling test goes on with the failure recorded.
void store(const StoredValue &value) {
  UniqueKey key;
  std::string path = std::string(kTestKey) + (*value.key ? "\\" : "") + value.key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
  // The size is exactly that of the data, with nothing added for a terminator, so a text such as
  // "no terminator" goes in as 13 bytes.
  ASSERT_EQ(RegSetValueExA(key.get(), value.name.c_str(), 0, value.type,
                           reinterpret_cast<const BYTE *>(value.data.data()),
                           static_cast<DWORD>(value.data.size())),
            ERROR_SUCCESS);
}

// The type and bytes of a value; type REG_NONE with "missing" when it is not there.
std::pair<DWORD, std::string> stored(const std::string &path, const std::string &name) {
  UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return {REG_NONE, "missing"};
  DWORD type = 0;
  DWORD size = 0;
  // With no buffer this call gives only the type and the size. The second call then fills a string
  // of just that length, so a comparison also notices a terminator that was lost or added.
  if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return {REG_NONE, "missing"};
  std::string data(size, '\0');
  RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(data.data()),
                   &size);
  return {type, data};
}

// A text as RegSetValueExA callers store it: with its terminator.
std::string sz(const std::string &text) { return text + '\0'; }

RegistryKeyPath testKey() { return {HKEY_LOCAL_MACHINE, kTestKey}; }

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After a
// failed export the caller gets an empty string.
std::string exported() {
  auto text = platform::win::exportRegistryKey(testKey());
  EXPECT_TRUE(text.ok()) << text.detail();
  return text.ok() ? *text : std::string();
}

// The whole text is parsed before anything is applied, and a parse error stops here with the
// registry untouched. The text may be plain bytes or UTF-16LE with its mark.
void importText(const std::string &text) {
  auto sections = platform::win::parseRegistryFile(text);
  ASSERT_TRUE(sections.ok()) << sections.detail();
  auto applied = platform::win::applyRegistryFile(*sections);
  ASSERT_TRUE(applied.ok()) << applied.detail();
}

// Each test gets its own fixture object and so its own machine, and values stored by one test are
// not there for the next.
class RegistryFileTest : public ::testing::Test {
protected:
  platform::win::testing::TempMachine machine_;
};

TEST_F(RegistryFileTest, AnExportImportedAgainGivesEveryValueBackByteForByte) {
  std::string longBinary;
  // 37 is odd, so the first 256 bytes take every byte value once (i = 7 gives 259, stored as 3).
  // 300 bytes are also enough to make the export wrap its hex list.
  for (int i = 0; i < 300; ++i)
    longBinary.push_back(static_cast<char>(i * 37));
  const DWORD dword = 0xDEADBEEF;
  const unsigned long long qword = 0x0102030405060708ull;
  // Texts with inner NULs carry an explicit length, since a plain literal would end at the first
  // NUL: "one\0two\0\0" is 4 + 4 + 1 = 9 bytes. The name with the umlaut is written as two
  // literals because the f after \xbc would otherwise be read as another hex digit.
  const std::vector<StoredValue> values = {
      {"", "", REG_SZ, sz("the default")},
      {"", "text", REG_SZ, sz("4.0;/usr/lib/x.so;1;11111111111111;1111111")},
      {"", "quotes \"and\" \\slashes\\", REG_SZ, sz("C:\\dir \"q\"")},
      {"", "unterminated", REG_SZ, "no terminator"},
      {"", "line break", REG_SZ, std::string("one\r\ntwo\0", 9)},
      {"", "inner nul", REG_SZ, std::string("a\0b\0", 4)},
      {"", "empty text", REG_SZ, std::string("\0", 1)},
      {"", "number", REG_DWORD, std::string(reinterpret_cast<const char *>(&dword), 4)},
      {"", "short dword", REG_DWORD, std::string("\x01\x02", 2)},
      {"", "big", REG_QWORD, std::string(reinterpret_cast<const char *>(&qword), 8)},
      {"", "bytes", REG_BINARY, longBinary},
      {"", "no bytes", REG_BINARY, ""},
      {"", "expand", REG_EXPAND_SZ, sz("%TEMP%\\x")},
      {"", "multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"", "odd type", 0x2a, "\x7f"},
      {"Sub\\Deeper", "Pr\xc3\xbc" "fung", REG_SZ, sz("M\xc3\xbcller")},
      {"Another", "n", REG_DWORD, std::string(4, '\0')},
  };
  for (const StoredValue &value : values)
    store(value);
  const std::string first = exported();
  // rfind with position 0 can match only at the very start, so this is a prefix test: the header,
  // an empty line and the top key come before anything else.
  EXPECT_EQ(first.rfind("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n", 0), 0u)
      << first;
  // The line breaks on both sides make the search match a whole line, so extra text before or
  // after the value would fail it.
  EXPECT_NE(first.find("\r\n\"text\"=\"4.0;/usr/lib/x.so;1;11111111111111;1111111\"\r\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\r\n\"number\"=dword:deadbeef\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\n\"quotes \\\"and\\\" \\\\slashes\\\\\"=\"C:\\\\dir \\\"q\\\"\"\r\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\r\n[HKEY_LOCAL_MACHINE\\Software\\Test\\Sub\\Deeper]\r\n"),
            std::string::npos)
      << first;
  for (const std::string &line : {std::string("\r\n\"bytes\"=hex:"), std::string("\\\r\n  ")})
    EXPECT_NE(first.find(line), std::string::npos) << "long hex lists go on over lines\n" << first;

  // With the tree gone, the import has to create the keys again, Sub\Deeper and Another included.
  // Values left in place would hide anything the import dropped.
  ASSERT_EQ(platform::win::deleteKeyTree(HKEY_LOCAL_MACHINE, kTestKey), ERROR_SUCCESS);
  importText(first);
  for (const StoredValue &value : values) {
    SCOPED_TRACE(value.name);
    std::string path = std::string(kTestKey) + (*value.key ? "\\" : "") + value.key;
    auto [type, data] = stored(path, value.name);
    EXPECT_EQ(type, value.type);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of pages of
    // binary data.
    EXPECT_TRUE(data == value.data) << "got " << data.size() << " bytes, want "
                                    << value.data.size();
  }
  // A second export equal to the first also rules out extra keys or values, which the loop over
  // the known values would not notice.
  EXPECT_EQ(exported(), first);
}

TEST_F(RegistryFileTest, FilesAreReadAsRegeditWritesThem) {
  // These three make the file's effects visible: "kept" is not named in it and must survive,
  // "dropped" is deleted by name, and Gone\Below must go along with its parent.
  store({"", "kept", REG_SZ, std::string("old\0", 4)});
  store({"", "dropped", REG_SZ, std::string("x\0", 2)});
  store({"Gone\\Below", "v", REG_SZ, std::string("x\0", 2)});
  // Version 5.00 as Windows writes it: UTF-16LE with its mark, text hex data in UTF-16LE.
  const std::string version5 =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
      "\"path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
      "\"dropped\"=-\r\n"
      "\"wrapped\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "@=\"d\"\r\n"
      "\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Test\\Gone]\r\n"
      "[hklm\\Software\\Test\\New]\r\n"
      "\"n\"=dword:2A\r\n";
  std::string bytes = "\xFF\xFE";
  // Each code unit is written low byte first, as UTF-16LE needs: "[" becomes 5B 00. The mark FF FE
  // in front tells the parser the encoding.
  for (char16_t c : platform::utf8ToUtf16(version5)) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  importText(bytes);
  // The 14 hex bytes are seven UTF-16 units, %TEMP% and the terminator, and they come back as
  // seven single bytes.
  EXPECT_EQ(stored(kTestKey, "path"), std::make_pair(DWORD{REG_EXPAND_SZ}, std::string("%TEMP%\0", 7)));
  EXPECT_EQ(stored(kTestKey, "kept").second, std::string("old\0", 4));
  EXPECT_EQ(stored(kTestKey, "dropped").second, "missing");
  EXPECT_EQ(stored(kTestKey, "wrapped"), std::make_pair(DWORD{REG_BINARY}, std::string("\1\2\3\4")));
  EXPECT_EQ(stored(kTestKey, "").second, std::string("d\0", 2));
  EXPECT_EQ(stored("Software\\Test\\Gone\\Below", "v").second, "missing");
  UniqueKey gone;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test\\Gone", 0, KEY_READ, gone.put()),
            ERROR_FILE_NOT_FOUND);
  // Covers the short root name in lower case and a dword with fewer than eight digits in upper
  // case: 2A is stored as 2A 00 00 00.
  EXPECT_EQ(stored("Software\\Test\\New", "n"),
            std::make_pair(DWORD{REG_DWORD}, std::string("\x2a\0\0\0", 4)));
  // A REGEDIT4 file's bytes are kept as they are, and HKCU is the caller's own.
  importText("REGEDIT4\n\n[HKCU\\Software\\Test]\n\"t\"=hex(1):c3,bc,00\n");
  UniqueKey user;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, user.put()), ERROR_SUCCESS);
  // Zero-filled and larger than the three bytes expected, so the comparison below finds an end
  // even if the terminator were missing.
  char text[8] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(user.get(), "t", nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "\xc3\xbc");
}

TEST_F(RegistryFileTest, AFileWithAFaultChangesNothingAndNamesItsLine) {
  store({"", "kept", REG_SZ, std::string("old\0", 4)});
  const std::string before = exported();
  const struct {
    const char *file;
    const char *says;
  } cases[] = {
      {"", "line 1: not a registry file"},
      {"[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"kept\"=\"new\"\n", "line 1: not a registry file"},
      {"REGEDIT4\n\"kept\"=\"new\"\n", "line 2: a value before the first key line"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"kept\"=\"new\"\n[HKLM\\Software\\Test\n",
       "line 4: a key line ends"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"kept\"=\"new\"\n[HKEY_NOWHERE\\Software]\n",
       "line 4: HKEY_NOWHERE\\Software: not a registry root"},
      {"REGEDIT4\n[HKLM\\Software\\\\Test]\n", "line 2: HKLM\\Software\\\\Test: a key name is empty"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"kept\"=\"new\"\n\"other\"=dword:123456789\n",
       "line 4: the value's data"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"kept\"=\"new\"\n\"other\"=hex:1,zz\n",
       "line 4: the value's data"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"kept\"=\"new\n", "line 3: the value's data"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"kept\"=\"new\"\nkept=\"x\"\n",
       "line 4: a value line begins"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"kept\" \"new\"\n", "line 3: \"=\" after"},
      {"REGEDIT4\n[-HKLM\\Software\\Test]\n\"kept\"=\"new\"\n", "line 3: a value under a key"},
      {"REGEDIT4\n[HKLM\\Software\\Test]\n\"a\"=hex:01,\\\n  02,\\\n  zz\n\"b\"=-\n",
       "line 3: the value's data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    auto sections = platform::win::parseRegistryFile(c.file);
    ASSERT_FALSE(sections.ok());
    EXPECT_EQ(sections.code(), E_INVALIDARG);
    // Only the beginning of the message is compared, so the wording after it is free to change.
    EXPECT_EQ(sections.detail().rfind(c.says, 0), 0u) << sections.detail();
  }
  EXPECT_EQ(exported(), before);
}

// --- the regedit program ---

using Ran = platform::win::testing::ToolRun;

class RegeditProgramTest : public RegistryFileTest {
protected:
  // The program is pointed at the fixture's own machine, so stored() and exported() in this
  // process see what it wrote, and it sees what store() put there. The arguments are taken by
  // value because the program and its root are inserted in front.
  Ran regedit(std::vector<std::string> arguments, const std::string &input = {}) {
    arguments.insert(arguments.begin(), {REGEDIT_PROGRAM, "--root", machine_.root()});
    return platform::win::testing::runToolIn(machine_.root(), arguments, input);
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(RegeditProgramTest, SetsGetsAndDeletesValuesOfTheMachineItIsGiven) {
  const std::string key = "HKLM\\Software\\Test";
  // "set" holds what follows the key on the command line: name, type and data, or just name and
  // data, which gives REG_SZ. "printed" is what get writes, which can differ from the input: 0x2a
  // comes back as 42, and 01,ff as 01ff.
  struct Case {
    std::vector<std::string> set;
    std::string name;
    DWORD type;
    std::string data;
    std::string printed;
  } cases[] = {
      {{"entry", "4.0;/x.so;1;1111"}, "entry", REG_SZ, std::string("4.0;/x.so;1;1111\0", 17),
       "4.0;/x.so;1;1111\n"},
      {{"", "REG_SZ", "default"}, "", REG_SZ, std::string("default\0", 8), "default\n"},
      {{"n", "REG_DWORD", "4294967295"}, "n", REG_DWORD, "\xff\xff\xff\xff", "4294967295\n"},
      {{"h", "REG_DWORD", "0x2a"}, "h", REG_DWORD, std::string("\x2a\0\0\0", 4), "42\n"},
      {{"q", "REG_QWORD", "1"}, "q", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8), "1\n"},
      {{"b", "REG_BINARY", "01,ff"}, "b", REG_BINARY, "\x01\xff", "01ff\n"},
      {{"m", "REG_MULTI_SZ", "one", "two"}, "m", REG_MULTI_SZ, std::string("one\0two\0\0", 9),
       "one\ntwo\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"set", key};
    arguments.insert(arguments.end(), c.set.begin(), c.set.end());
    Ran set = regedit(arguments);
    ASSERT_EQ(set.exitCode, 0u) << set.err;
    // Checked through the API before get is tried, so a mistake made the same way by set and get
    // cannot cancel out.
    EXPECT_EQ(stored(kTestKey, c.name), std::make_pair(c.type, c.data));
    Ran got = regedit({"get", key, c.name});
    EXPECT_EQ(got.exitCode, 0u) << got.err;
    EXPECT_EQ(got.out, c.printed);
  }
  // Refusals change nothing.
  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"set", key, "n", "REG_DWORD", "4294967296"},
        {"set", key, "n", "REG_DWORD", "-1"},
        {"set", key, "n", "REG_WORD", "1"},
        {"set", key, "b", "REG_BINARY", "0"},
        {"set", "HKXX\\Software", "n", "1"}}) {
    Ran ran = regedit(bad);
    EXPECT_EQ(ran.exitCode, 1u) << bad[3];
    EXPECT_EQ(ran.err.rfind("regedit: ", 0), 0u) << ran.err;
  }
  // "n" still has its largest value from the table. 4294967296 is one more than a DWORD holds and
  // would have left 0 here if it had been cut to 32 bits.
  EXPECT_EQ(stored(kTestKey, "n").second, "\xff\xff\xff\xff");
  Ran missing = regedit({"get", key, "nothing"});
  EXPECT_EQ(missing.exitCode, 1u);
  EXPECT_NE(missing.err.find("nothing"), std::string::npos) << missing.err;
  // Exit code 2 marks an unknown command, apart from the 1 given for a refused or missing value.
  EXPECT_EQ(regedit({"frobnicate", key}).exitCode, 2u);

  // Deleting values, twice; the key goes with --if-empty only once it is empty.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(regedit({"delete", key, "entry", "n"}).exitCode, 0u);
  EXPECT_EQ(stored(kTestKey, "entry").second, "missing");
  EXPECT_EQ(stored(kTestKey, "h").second, std::string("\x2a\0\0\0", 4));
  // Five values are left, so the key stays, yet the exit code is still 0: finding the key not
  // empty is no error.
  EXPECT_EQ(regedit({"delete", "--if-empty", key}).exitCode, 0u);
  EXPECT_EQ(stored(kTestKey, "h").second, std::string("\x2a\0\0\0", 4)) << "not empty: kept";
  // The empty argument names the default value. Together with the other four it empties the key,
  // so the next --if-empty call removes it.
  EXPECT_EQ(regedit({"delete", key, "", "h", "q", "b", "m"}).exitCode, 0u);
  EXPECT_EQ(regedit({"delete", "--if-empty", key}).exitCode, 0u);
  UniqueKey gone;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, gone.put()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(regedit({"delete", key, "entry"}).exitCode, 0u) << "a missing key has no values";
  EXPECT_EQ(regedit({"delete", key}).exitCode, 0u);
}

TEST_F(RegeditProgramTest, ImportsAndExportsFilesAndStandardStreams) {
  store({"Sub", "x", REG_SZ, std::string("y\0", 2)});
  Ran out = regedit({"export", "HKLM\\Software\\Test"});
  ASSERT_EQ(out.exitCode, 0u) << out.err;
  // The program's output must equal the in-process export byte for byte, line breaks included.
  EXPECT_EQ(out.out, exported());
  const std::string file = machine_.path("saved.reg");
  ASSERT_EQ(regedit({"export", "HKLM\\Software\\Test", file}).exitCode, 0u);
  EXPECT_EQ(read(file), out.out);
  // Without a value name, get lists the key's values in the form a registry file uses.
  Ran listed = regedit({"get", "HKLM\\Software\\Test\\Sub"});
  EXPECT_EQ(listed.out, "\"x\"=\"y\"\n");

  // A faulty file read from standard input changes nothing.
  Ran bad = regedit({"import", "-"}, "REGEDIT4\n[HKLM\\Software\\Test\\Sub]\n\"x\"=\"z\"\nbroken\n");
  EXPECT_EQ(bad.exitCode, 1u);
  EXPECT_NE(bad.err.find("line 4"), std::string::npos) << bad.err;
  EXPECT_EQ(stored("Software\\Test\\Sub", "x").second, std::string("y\0", 2));
  ASSERT_EQ(regedit({"import", "-"}, "REGEDIT4\n[HKLM\\Software\\Test\\Sub]\n\"x\"=\"z\"\n").exitCode,
            0u);
  EXPECT_EQ(stored("Software\\Test\\Sub", "x").second, std::string("z\0", 2));
  // The file was saved while "x" was still "y", so importing it must overwrite the "z" just
  // written.
  ASSERT_EQ(regedit({"import", file}).exitCode, 0u);
  EXPECT_EQ(stored("Software\\Test\\Sub", "x").second, std::string("y\0", 2));
  EXPECT_EQ(regedit({"import", machine_.path("none.reg")}).exitCode, 1u);
  EXPECT_EQ(regedit({"export", "HKLM\\Software\\Nothing"}).exitCode, 1u);
}

} // namespace
