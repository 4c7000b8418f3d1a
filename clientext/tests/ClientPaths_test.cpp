// clientext/tests/ClientPaths_test.cpp - names from mail reduced before they name files
//
// Hostile member and former names (climbing paths, both separators, drive and stream
// colons, CR/LF and other control characters, names of dots alone) against the safe base name;
// extensions of letters and digits; textual containment of paths in a folder.

#include "clientext/ClientPaths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ClientPathsTest, HostileNamesAreReducedOrRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"report.doc", "report.doc"},
      {"../x", "x"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"a\\b", "b"},
      {"dir/sub/name.txt", "name.txt"},
      {".bashrc", ".bashrc"},
      {"../.hidden.txt", ".hidden.txt"},
      {"...", std::nullopt},
      {"..", std::nullopt},
      {"folder/", std::nullopt},
      {"", std::nullopt},
      {"C:evil.exe", std::nullopt},
      {"file.txt:stream", std::nullopt},
      {"evil\r\nSubject: x.txt", std::nullopt},
      {"tab\there.txt", std::nullopt},
      {std::string("nul\0byte.txt", 12), std::nullopt},
      {"del\x7f.txt", std::nullopt},
      {"Annual report 2009.xlsx", "Annual report 2009.xlsx"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SafeBaseName(c.name), c.want) << "name: " << c.name;
    EXPECT_EQ(IsSafeBaseName(c.name), c.want && *c.want == c.name) << "name: " << c.name;
  }
}

TEST(ClientPathsTest, ExtensionsAreLettersAndDigits) {
  for (const char *good : {"doc", "DOCX", "7z", "mp3"})
    EXPECT_TRUE(IsSafeExtension(good)) << good;
  for (const char *bad : {"", "do c", "d/c", "..", "exe:", "a\r", "tar.gz", "abcdefghijklmnopq"})
    EXPECT_FALSE(IsSafeExtension(bad)) << bad;
  EXPECT_EQ(ExtensionOf("data.tar.gz"), "gz");
  EXPECT_EQ(ExtensionOf("README"), "");
  EXPECT_EQ(ExtensionOf("name."), "");
}

TEST(ClientPathsTest, ContainmentIsJudgedOnTheTextOfThePath) {
  struct Case {
    const char *path;
    const char *folder;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/tmp/t/Qvx1/a.doc", "/tmp/t", true},   {"/tmp/t/Qvx1/a.doc", "/tmp/t/", true},
      {"/tmp/t\\Qvx1\\a.doc", "/tmp/t", true}, {"/tmp/t", "/tmp/t", false},
      {"/tmp/tt/a.doc", "/tmp/t", false},      {"/tmp/t/../etc/passwd", "/tmp/t", false},
      {"/tmp/t/./a", "/tmp/t", false},         {"tmp/t/a", "/tmp/t", false},
      {"/etc/passwd", "/tmp/t", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsPathInsideFolder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

} // namespace
