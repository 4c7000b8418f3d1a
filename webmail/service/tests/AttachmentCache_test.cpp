// webmail/service/tests/AttachmentCache_test.cpp - plain names, archive names, private folders

#include "webmail/service/AttachmentCache.h"

#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Checks the rules for attachment names and the lifetime of the folders that hold the files. The
// first two tests run tables of names through IsPlainFileName and ZipNameFor and touch no disk.
// The last one works in a real temporary directory, where two cache objects share one base folder,
// and follows their folders from creation until the objects are gone.
TEST(IsPlainFileName, RefusesEverythingThatCouldLeaveTheFolder) {
  struct Case {
    // A std::string and not a char pointer, because one row holds a NUL: built with its length of
    // 6, "no\0tes" arrives whole instead of ending at "no", which would pass.
    std::string name;
    bool plain;
  } cases[] = {
      {"notes.txt", true},
      {"caf\xC3\xA9 menu.doc", true},
      {"..notes", true},
      {"a..b", true},
      {std::string(kMaxPlainNameLength, 'n'), true},
      {std::string(kMaxPlainNameLength + 1, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../notes.txt", false},
      {"..\\notes.txt", false},
      {"dir/notes.txt", false},
      {"/etc/passwd", false},
      {"\\\\server\\share\\x", false},
      {"c:notes.txt", false},
      {"notes.txt:stream", false},
      {std::string("no\0tes", 6), false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7F", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsPlainFileName(c.name), c.plain) << "'" << c.name << "'";
}

// Only the text after the last dot is replaced, so "archive.tar.gz" keeps its ".tar". In
// "trailing." that text is empty, and the existing dot is used again.
TEST(ZipNameFor, ReplacesTheLastExtensionOrAppendsOne) {
  struct Case {
    const char* name;
    const char* zipName;
  } cases[] = {
      {"notes.txt", "notes.ZIP"},
      {"archive.tar.gz", "archive.tar.ZIP"},
      {"README", "README.ZIP"},
      {"trailing.", "trailing.ZIP"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZipNameFor(c.name), c.zipName) << c.name;
}

TEST(AttachmentCache, EachObjectGetsAPrivateFolderInsideTheCache) {
  auto top = platform::win::TempDirectory::create({}, "cache");
  ASSERT_TRUE(top.ok()) << top.detail();
  // Nothing here creates this folder; the check at the end that it exists relies on the cache
  // objects having made it.
  const std::string base = top.value().path() + "/AttachmentCache";
  std::string firstFolder;
  {
    AttachmentCache first(base), second(base);
    auto a = first.FilenameToPath("same.bin");
    auto b = second.FilenameToPath("same.bin");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.value(), b.value()) << "two pages never share a file";
    firstFolder = first.folder();
    EXPECT_EQ(std::filesystem::path(a.value()).parent_path(), firstFolder);
    EXPECT_EQ(std::filesystem::path(firstFolder).parent_path(), base);
    auto perms = std::filesystem::status(firstFolder).permissions();
    // Masks out the owner's bits, so only access for group and others makes this fail.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    EXPECT_EQ(first.FilenameToPath("../x").code(), E_INVALIDARG);

    std::string workPath;
    {
      auto work = first.MakeCacheSubfolder();
      ASSERT_TRUE(work.ok()) << work.detail();
      workPath = work.value().path();
      EXPECT_EQ(std::filesystem::path(workPath).parent_path(), firstFolder);
      EXPECT_TRUE(std::filesystem::is_directory(workPath));
    }
    EXPECT_FALSE(std::filesystem::exists(workPath)) << "a work folder lives for one call";
  }
  EXPECT_FALSE(std::filesystem::exists(firstFolder)) << "the folder goes with its object";
  EXPECT_TRUE(std::filesystem::is_directory(base)) << "the cache folder itself stays";
}

} // namespace
