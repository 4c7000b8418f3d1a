// platform/win/tests/file_owner_test.cpp - owner queries that never follow a link

#include "platform/win/file_owner.h"

#include "platform/base/win_error.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::win::fileOwnerNoFollow;

// One tree covers every kind of path. Each row asks about the path as written, so a link must be
// reported as a link and not as the folder it leads to.
TEST(FileOwnerNoFollow, ReportsKindOwnerAndLinksOfThePathItself) {
  auto dir = platform::win::TempDirectory::create({}, "owner");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  const std::string top = dir.value().path();
  fs::create_directories(top + "/own/inner");
  std::ofstream(top + "/own/file") << "x";
  fs::create_directory_symlink(top + "/own", top + "/link");
  fs::create_directories(top + "/other");
  // Giving a folder to another account needs root. Without root, "other" stays with the caller,
  // and so its row expects ownership to be !root rather than a fixed value.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((top + "/other").c_str(), 65534, 65534), 0);
  }

  // The three flags are the expected facts. Once a link is on the path, directory and owned are
  // both expected false, even though /link leads to a folder that the caller does own; this also
  // holds when the link is a middle component, as in /link/inner.
  struct Case {
    const char *name;
    std::string path;
    bool link, directory, owned;
  } cases[] = {
      {"own folder", top + "/own", false, true, true},
      {"own folder, backslashes", top + "\\own\\inner", false, true, true},
      {"own file", top + "/own/file", false, false, true},
      {"link to own folder", top + "/link", true, false, false},
      {"link in the middle", top + "/link/inner", true, false, false},
      {"another account's folder", top + "/other", false, true, !root},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = fileOwnerNoFollow(c.path);
    ASSERT_TRUE(facts.ok()) << facts.detail();
    EXPECT_EQ(facts.value().linkOnPath, c.link);
    EXPECT_EQ(facts.value().directory, c.directory);
    EXPECT_EQ(facts.value().ownedByCaller, c.owned);
  }
}

// A path has to start from a root: "C:folder" names a drive but has no separator after the colon,
// so it is refused as a name, like "relative/folder". A well-formed path to nothing gives the
// file-not-found code instead.
TEST(FileOwnerNoFollow, RefusesRelativeAndMissingPaths) {
  auto dir = platform::win::TempDirectory::create({}, "owner");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  struct Case {
    std::string path;
    HRESULT code;
  } cases[] = {
      {"relative/folder", HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
      {"C:folder", HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
      {"", HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
      {dir.value().path() + "/missing", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    auto facts = fileOwnerNoFollow(c.path);
    ASSERT_FALSE(facts.ok());
    EXPECT_EQ(facts.code(), c.code);
  }
}

} // namespace
