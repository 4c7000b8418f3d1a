// configurer/tests/RegistryExport_test.cpp - the mailable file, read back by a strict reader

#include "configurer/RegistryExport.h"

#include "configurer/tests/configurer_test_support.h"

#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The tests fill rows of a configuration, have them turned into the lines of a registry import
// file and check the result twice: against literal lines, and through readRegFile, a parser
// independent of the exporter. rowOf maps an option key to the table index that
// ConfigurationOptions and RegistryValueName both use, so no test depends on a row number. An
// unknown key is recorded as a failure and gives row 0, which keeps the caller on a valid index.
// The last tests cover the 32-bit limit and the error codes of failed writes.
std::size_t rowOf(const std::string &key) {
  for (std::size_t row = 0; row < kOptionRowCount; ++row)
    if (key == kOptionRows[row].key)
      return row;
  ADD_FAILURE() << "no row " << key;
  return 0;
}

// Holds either a number or a text, as dword tells. The member not in use keeps its default, so the
// generated comparison works on whole values.
struct RegValue {
  bool dword = false;
  unsigned long number = 0;
  std::string text;
  bool operator==(const RegValue &) const = default;
};

struct RegFile {
  std::string key;
  std::map<std::string, RegValue> values;
};

// A REGEDIT4 reader that fails on any line it does not understand: the header, CR LF
// line ends, one key line, then "name"=dword:8-hex or "name"="text" with \\ and \" as
// the only escapes.
std::optional<RegFile> readRegFile(const std::string &text, std::string &why) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Even the last line must end in CR LF. An empty text gives no lines and fails the header check
  // below.
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      why = "a line without CR LF";
      return std::nullopt;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // The count is tested first, which makes the indexing after it valid; the size of at least 3
  // demands a key between the brackets.
  if (lines.size() < 3 || lines[0] != "REGEDIT4" || !lines[1].empty() || lines[2].size() < 3 ||
      lines[2].front() != '[' || lines[2].back() != ']') {
    why = "no REGEDIT4 header and key";
    return std::nullopt;
  }
  RegFile file;
  file.key = lines[2].substr(1, lines[2].size() - 2);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    // The search starts behind the opening quote and stops at the first match. For
    // "WordmailTitle"="..." the match is at 14, so the name is characters 1 to 13 and the data
    // starts at 16.
    std::size_t close = line.find("\"=", 1);
    if (line.empty() || line[0] != '"' || close == std::string::npos) {
      why = "not a value line: " + line;
      return std::nullopt;
    }
    std::string name = line.substr(1, close - 1);
    std::string data = line.substr(close + 2);
    RegValue value;
    if (data.rfind("dword:", 0) == 0) {
      std::string hex = data.substr(6);
      // Exactly eight lower-case hex digits; after this check stoul cannot throw, and 000000c9
      // gives 201.
      if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        why = "a bad dword: " + line;
        return std::nullopt;
      }
      value.dword = true;
      value.number = std::stoul(hex, nullptr, 16);
    } else {
      // The size test rejects a lone quote, which would otherwise count as both the opening and
      // the closing one.
      if (data.size() < 2 || data.front() != '"' || data.back() != '"') {
        why = "a bad string: " + line;
        return std::nullopt;
      }
      // Runs between the outer quotes, so a bare quote met here is an error.
      for (std::size_t k = 1; k + 1 < data.size(); ++k) {
        char c = data[k];
        if (c == '"') {
          why = "an unescaped quote: " + line;
          return std::nullopt;
        }
        if (c == '\\') {
          // A backslash right before the closing quote has nothing left to escape: in "a\" it is
          // at k = 2 of 4 characters, and k + 2 reaches the size.
          if (k + 2 >= data.size() || (data[k + 1] != '\\' && data[k + 1] != '"')) {
            why = "a bad escape: " + line;
            return std::nullopt;
          }
          // Takes the escaped character and moves past it, so a doubled backslash gives one and
          // its second half is not read as a new escape.
          c = data[++k];
        }
        value.text += c;
      }
    }
    // emplace refuses a name that is already there, so a repeated value is reported and not
    // silently merged.
    if (!file.values.emplace(name, value).second) {
      why = "a value twice: " + name;
      return std::nullopt;
    }
  }
  return file;
}

class RegistryExport : public cfgtest::ConfigurerMachine {};

TEST_F(RegistryExport, PresentRowsBecomeValuesTheImporterReadsBack) {
  struct Case {
    const char *key;
    const char *value;
    const char *line;
    RegValue read;
  };
  // Listed in the order in which the lines must come out, since the expected text is built from
  // this table. Smart1 shows that a present option with an empty value still gets a line.
  const std::vector<Case> cases = {
      {"CompressOption", "0", "\"CompressionMode\"=dword:000000c9", {true, 0xc9, ""}},
      {"AutoDeCompress", "1", "\"DecompressOnDelivery\"=dword:00000001", {true, 1, ""}},
      {"MinSizeToCompress", "1024", "\"MinSizeToCompress\"=dword:00000400", {true, 0x400, ""}},
      {"BannedExtensions", "mp3,avi", "\"BannedExtensions\"=\"mp3,avi\"", {false, 0, "mp3,avi"}},
      {"InhibitGetAttName", "1", "\"InhibitGetAttName\"=\"1\"", {false, 0, "1"}},
      {"TempFilesDir",
       "C:\\Temp\\plim",
       "\"TempFilesDir\"=\"C:\\\\Temp\\\\plim\"",
       {false, 0, "C:\\Temp\\plim"}},
      {"WordmailTitle",
       "\"message\" - Word",
       "\"WordmailTitle\"=\"\\\"message\\\" - Word\"",
       {false, 0, "\"message\" - Word"}},
      {"LDAPServer", "dc1", "\"LDAPServer\"=\"dc1\"", {false, 0, "dc1"}},
      {"Smart1", "", "\"Smart1\"=\"\"", {false, 0, ""}},
  };
  ConfigurationOptions options;
  for (const Case &c : cases)
    options[rowOf(c.key)] = {true, c.value};
  std::vector<std::string> want = {"REGEDIT4", "", kRegistryFileKey};
  for (const Case &c : cases)
    want.push_back(c.line);
  EXPECT_EQ(RegistryFileLines(options), want);

  std::string path = file("out/plimcomp.reg");
  // The writer does not create folders; a missing one is an error, as the last test shows.
  std::filesystem::create_directories(file("out"));
  ASSERT_EQ(WriteRegistryFile(path, options), static_cast<DWORD>(ERROR_SUCCESS));
  std::string why;
  auto read = readRegFile(cfgtest::readText(path), why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->key,
            "HKEY_CURRENT_USER\\Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings");
  // Equal counts, together with finding each name below, rule out extra values in the file.
  ASSERT_EQ(read->values.size(), cases.size());
  for (const Case &c : cases) {
    auto name = RegistryValueName(rowOf(c.key));
    // Checked first because operator[] would insert a default value for a missing name.
    ASSERT_TRUE(read->values.count(name)) << name;
    EXPECT_EQ(read->values[name], c.read) << c.key;
  }
}

TEST_F(RegistryExport, SmartModeAndAnEmptyConfiguration) {
  ConfigurationOptions options;
  EXPECT_EQ(RegistryFileLines(options),
            (std::vector<std::string>{"REGEDIT4", "", kRegistryFileKey}));
  // The mode is written as the option plus 201: 3 gives 204, which is cc.
  options[rowOf("CompressOption")] = {true, "3"};
  EXPECT_EQ(RegistryFileLines(options).back(), "\"CompressionMode\"=dword:000000cc");
}

TEST_F(RegistryExport, NumbersBeyondThirtyTwoBitsAreRefusedNotWrapped) {
  struct Case {
    const char *key;
    const char *value;
    bool fits;
  };
  // The limit applies to the number written, not to the one typed. A size may go up to 4294967295,
  // but the mode has 201 added, so 4294967094 just fits and 4294967095 would reach 4294967296.
  // Leading zeros do not count, so fourteen digits with the value 1 pass.
  const Case cases[] = {
      {"MinSizeToCompress", "4294967295", true},     {"MinSizeToCompress", "4294967296", false},
      {"MinSizeToCompress", "00000000000001", true}, {"CompressOption", "4294967094", true},
      {"CompressOption", "4294967095", false},
  };
  for (const Case &c : cases) {
    boxes_.clear();
    ConfigurationOptions options;
    options[rowOf(c.key)] = {true, c.value};
    EXPECT_EQ(CheckRegistryNumbers(options), c.fits) << c.key << "=" << c.value;
    // A refusal shows exactly one box, and a number that fits shows none.
    EXPECT_EQ(boxes_.boxes().size(), c.fits ? 0u : 1u);
    if (!c.fits && !boxes_.boxes().empty()) {
      EXPECT_EQ(boxes_.boxes()[0].text, "Illegal value - the numeric option '" +
                                            std::string(c.key) +
                                            "' is too large to be written to a registry file");
    }
  }
}

TEST_F(RegistryExport, AFailedWriteIsReported) {
  ConfigurationOptions options;
  options[rowOf("BannedExtensions")] = {true, std::string(70000, 'x')};
  // /dev/full can be opened but refuses the data as if the disk were full, so this error comes
  // from writing; the next one comes from a folder that does not exist.
  EXPECT_EQ(WriteRegistryFile("/dev/full", options), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(WriteRegistryFile(file("no/such/folder/x.reg"), options),
            static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

} // namespace
