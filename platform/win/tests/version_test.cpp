// platform/win/tests/version_test.cpp - the version block read back from module files

#include "platform/win/version.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The value of a string in the file's version data, or "<fail N>".
std::string versionValue(const char *path, const char *name) {
  // Starts at a nonzero value, so that the 0 expected below proves the call wrote it.
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0)
    return "<fail " + std::to_string(GetLastError()) + ">";
  EXPECT_EQ(handle, 0u);
  std::vector<char> data(size);
  if (!GetFileVersionInfoA(path, handle, size, data.data()))
    return "<fail " + std::to_string(GetLastError()) + ">";
  // VerQueryValueA points this into data instead of filling a buffer, so data must outlive its
  // use. One language and code page pair is two WORDs, the 4 bytes checked below.
  struct Translation {
    WORD language;
    WORD codePage;
  } *translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<LPVOID *>(&translation), &length))
    return "<no translation>";
  EXPECT_EQ(length, 4u);
  char query[80];
  // Each number becomes four hex digits: 0x0409 and 0x04E4 give the table name 040904e4.
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                translation->codePage, name);
  char *value = nullptr;
  if (!VerQueryValueA(data.data(), query, reinterpret_cast<LPVOID *>(&value), &length))
    return "<no value " + std::to_string(GetLastError()) + ">";
  EXPECT_EQ(length, std::string(value).size() + 1) << "length counts the NUL";
  // The conversion to std::string copies the text before data, which holds it, is destroyed.
  return value;
}

} // namespace

TEST(Version, OwnModuleCarriesTheProductVersion) {
  // /proc/self/exe is the running test program, so these values come from the block built into
  // this binary.
  EXPECT_EQ(versionValue("/proc/self/exe", "ProductVersion"), "4, 2, 0, 0");
  EXPECT_EQ(versionValue("/proc/self/exe", "FileVersion"), "4, 2, 0, 0");
  EXPECT_EQ(versionValue("/proc/self/exe", "LegalCopyright"), "Copyright (C) Qarv Systems");

  // The handle argument is optional; null is accepted here.
  DWORD size = GetFileVersionInfoSizeA("/proc/self/exe", nullptr);
  std::vector<char> data(size);
  ASSERT_TRUE(GetFileVersionInfoA("/proc/self/exe", 0, size, data.data()));
  const WORD *translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<LPVOID *>(const_cast<WORD **>(&translation)),
                             &length));
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04E4);

  char *value = nullptr;
  // The helper asks with lower-case digits and the exact name; this query reverses both.
  EXPECT_TRUE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904E4\\productversion",
                             reinterpret_cast<LPVOID *>(&value), &length))
      << "names and hex digits ignore case";
  // Four ways to miss: a language pair the file lacks, a string it lacks, a path that stops before
  // any table, and an unknown entry beside Translation. They all give the same error.
  for (const char *query :
       {"\\StringFileInfo\\04070000\\ProductVersion", "\\StringFileInfo\\040904e4\\CompanyName",
        "\\StringFileInfo", "\\VarFileInfo\\Nothing"}) {
    SetLastError(0);
    EXPECT_FALSE(VerQueryValueA(data.data(), query, reinterpret_cast<LPVOID *>(&value), &length))
        << query;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND)) << query;
  }
  SetLastError(0);
  // One byte less than the size reported is already too little.
  EXPECT_FALSE(GetFileVersionInfoA("/proc/self/exe", 0, size - 1, data.data()))
      << "a short buffer is refused, not filled in part";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Version, FilesWithoutBlockFail) {
  // A file holding the marker but no well-formed block after it.
  const std::string fake = std::string(PLIM_BINARY_DIR) + "/version_test_fake.bin";
  {
    // The inner block closes the stream, so the bytes are on disk before the cases read the file.
    std::ofstream out(fake, std::ios::binary);
    // Written in two pieces, the marker does not stand whole in this source. The 200 bytes of 0x7F
    // take the place where a block would follow.
    out << "junk before "
        << "plim-version-"
        << "blk" << std::string(200, '\x7f') << " and after";
  }
  struct Case {
    std::string path;
    DWORD error;
  };
  // Separates a readable file without a block from a path that does not exist and from a folder,
  // each with its own error.
  const Case cases[] = {
      {std::string(PLIM_SOURCE_DIR) + "/platform/win/version.h", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {fake, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {std::string(PLIM_BINARY_DIR) + "/no/such/file", ERROR_FILE_NOT_FOUND},
      {PLIM_BINARY_DIR, ERROR_ACCESS_DENIED}, // a folder
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeA(c.path.c_str(), nullptr), 0u) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    char data[256];
    // The read call must refuse the file by itself, even when the caller skips the size query and
    // brings a buffer.
    EXPECT_FALSE(GetFileVersionInfoA(c.path.c_str(), 0, sizeof data, data)) << c.path;
  }
  std::remove(fake.c_str());
}
