// platform/win/tests/string_resource_test.cpp - LoadStringA truncation and misses

#include "platform/win/string_resource.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// Exercises string lookup by module and identifier: first with a table registered from code, then
// with the table parser alone, then with tables loaded from files. The file tests write their
// input into a temporary folder that the fixture makes and removes around each test, load it with
// LoadLibraryExA and read it back with LoadStringA. A text from a loaded table is also weighed
// against the text registered under the null module for the same identifier. Last-error codes are
// read right after the failing call, before another call can replace them.
TEST(StringResource, LoadStringTruncatesAndReportsMisses) {
  int module = 0;
  HINSTANCE instance = &module;
  platform::win::registerStrings(instance, {{200, "Compression Options"}});
  char buffer[8];
  // Eight bytes hold seven characters and the NUL, so the 19-character text is cut to "Compres"
  // and the result counts the characters copied, not the full length.
  EXPECT_EQ(LoadStringA(instance, 200, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "Compres");
  char big[64];
  EXPECT_EQ(LoadStringA(instance, 200, big, sizeof big), 19);
  EXPECT_STREQ(big, "Compression Options");
  // The buffer still holds the text of the previous call, so the empty string checked below shows
  // that a miss writes a terminator as well as returning 0.
  EXPECT_EQ(LoadStringA(nullptr, 200, big, sizeof big), 0) << "tables are per module";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_STREQ(big, "");
}

namespace {

// The resource script's string-table form: what a file may hold, and what refuses it.
TEST(StringResource, StringTableFilesParseOnlyInTheirForm) {
  struct Case {
    const char *label;
    std::string text;
    std::vector<std::pair<UINT, std::string>> want; // empty: refused
  };
  // The first case expects file order across both blocks (299, 362, then 7), an optional comma
  // after the number, either line ending, and a quote written as "" or \". 65535 and 65536 sit on
  // the two sides of the 16-bit limit. The literal is split before "e" because a hex escape would
  // otherwise take that letter as another digit, and the binary case passes its length, 10, so
  // that its NUL bytes are kept.
  const Case cases[] = {
      {"blocks, comments and escapes",
       "// German\n\nSTRINGTABLE\nBEGIN\n  299 \"Nicht erlaubt\"\r\n  362, \" (Komprimiert)\"\n"
       "END\nSTRINGTABLE\r\nBEGIN\n 7 \"a \"\"b\"\" \\\"c\\\" \\\\ \\n\\t.\"\nEND\n",
       {{299, "Nicht erlaubt"}, {362, " (Komprimiert)"}, {7, "a \"b\" \"c\" \\ \n\t."}}},
      {"UTF-8 texts", "STRINGTABLE\nBEGIN\n1 \"Gr\xC3\xBC\xC3\x9F" "e\"\nEND\n", {{1, "Gr\xC3\xBC\xC3\x9F" "e"}}},
      {"the largest identifier", "STRINGTABLE\nBEGIN\n65535 \"x\"\nEND\n", {{65535, "x"}}},
      {"empty", "", {}},
      {"no table", "// nothing\n", {}},
      {"no BEGIN", "STRINGTABLE\n1 \"x\"\nEND\n", {}},
      {"no END", "STRINGTABLE\nBEGIN\n1 \"x\"\n", {}},
      {"identifier too large", "STRINGTABLE\nBEGIN\n65536 \"x\"\nEND\n", {}},
      {"identifier twice", "STRINGTABLE\nBEGIN\n1 \"x\"\n1 \"y\"\nEND\n", {}},
      {"no blank after the number", "STRINGTABLE\nBEGIN\n1\"x\"\nEND\n", {}},
      {"a symbol for a number", "STRINGTABLE\nBEGIN\nIDS_X \"x\"\nEND\n", {}},
      {"unquoted text", "STRINGTABLE\nBEGIN\n1 x\nEND\n", {}},
      {"open quote", "STRINGTABLE\nBEGIN\n1 \"x\nEND\n", {}},
      {"lone quote inside", "STRINGTABLE\nBEGIN\n1 \"a\"b\"\nEND\n", {}},
      {"unknown escape", "STRINGTABLE\nBEGIN\n1 \"a\\qb\"\nEND\n", {}},
      {"not UTF-8", "STRINGTABLE\nBEGIN\n1 \"\xFF\xFE\"\nEND\n", {}},
      {"binary", std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Starting with a stale entry shows that an accepted table replaces the old contents instead
    // of being added to them. After a refusal the contents are not checked.
    std::vector<std::pair<UINT, std::string>> got = {{99, "stale"}};
    EXPECT_EQ(platform::win::parseStringTable(c.text, got), !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

class StringResourceFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-str.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own mutable
    // buffer, and the name is stored only after the call succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const char *name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a loader. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// A data file becomes a module with its own table until it is freed; anything that is
// not a table, or a request to load code, gives no module.
TEST_F(StringResourceFileTest, DataFilesLoadAsTheirOwnModules) {
  std::string path = write("lang.DLL", "STRINGTABLE\nBEGIN\n200 \"Optionen\"\nEND\n");
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  char buffer[32];
  EXPECT_EQ(LoadStringA(module, 200, buffer, sizeof buffer), 8);
  EXPECT_STREQ(buffer, "Optionen");
  HMODULE second = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, module) << "each load is a module of its own";
  EXPECT_TRUE(FreeLibrary(module));
  // The freed handle is used here only as a value that must no longer find a table; the second
  // load of the same file has to keep answering.
  EXPECT_EQ(LoadStringA(module, 200, buffer, sizeof buffer), 0) << "its table went with it";
  EXPECT_EQ(LoadStringA(second, 200, buffer, sizeof buffer), 8);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_FALSE(FreeLibrary(second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A program: an image, never run or read as a table.
  const std::string program = "/bin/true";
  ASSERT_TRUE(std::filesystem::exists(program));
  struct Case {
    const char *label;
    std::string path;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {"no such file", dir_ + "/none.DLL", LOAD_LIBRARY_AS_DATAFILE, ERROR_MOD_NOT_FOUND},
      {"malformed", write("bad.DLL", "STRINGTABLE\nBEGIN\n1 broken\nEND\n"),
       LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_FORMAT},
      {"a program", program, LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_FORMAT},
      {"asked to load code", path, 0, ERROR_NOT_SUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing the last error first means that the code compared below comes from this call and
    // not from an earlier case.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA(c.path.c_str(), nullptr, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// A catalogue's texts are formats: one is read only when it takes the same arguments as
// the built-in text of its identifier; otherwise the built-in text is.
TEST_F(StringResourceFileTest, ACatalogueTextIsTakenOnlyWithTheBuiltInConversions) {
  struct Case {
    UINT id;
    const char *builtIn; // null: no built-in text
    const char *catalogue;
    const char *want; // null: no text
  };
  // Width and precision may differ (702), but type (701), order (703), length modifier (704) and
  // number of arguments (705) may not. A "*" takes an argument of its own, so "%d" cannot stand in
  // for "%*d" (712). With no built-in text to compare against, a plain text is accepted (709) and
  // one with a conversion gives nothing (710).
  const Case cases[] = {
      {700, "%d items", "%d Elemente", "%d Elemente"},
      {701, "%d items", "%s Elemente", "%d items"},
      {702, "%5.2f%% done", "%.1f%% fertig", "%.1f%% fertig"},
      {703, "%d of %s", "%s von %d", "%d of %s"},
      {704, "%d files", "%ld Dateien", "%d files"},
      {705, "%s", "%s %n", "%s"},
      {706, "%s", "%2$s", "%s"},
      {707, "Options", "Optionen", "Optionen"},
      {708, "Options", "%s", "Options"},
      {709, nullptr, "ohne", "ohne"},
      {710, nullptr, "%s", nullptr},
      {711, "%*d", "%*d", "%*d"},
      {712, "%*d", "%d", "%*d"},
  };
  std::string table = "STRINGTABLE\nBEGIN\n";
  for (const Case &c : cases) {
    // Built-in texts go under the null module while the lookup below uses the loaded one, so the
    // comparison has to reach across two tables. Each case has its own identifier, which keeps the
    // registrations apart.
    if (c.builtIn)
      platform::win::registerStrings(nullptr, {{c.id, c.builtIn}});
    table += std::to_string(c.id) + " \"" + c.catalogue + "\"\n";
  }
  table += "END\n";
  HMODULE module = LoadLibraryExA(write("QarvLang0407.DLL", table).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.catalogue);
    char buffer[64];
    int got = LoadStringA(module, c.id, buffer, sizeof buffer);
    if (c.want) {
      EXPECT_GT(got, 0);
      EXPECT_STREQ(buffer, c.want);
    } else {
      EXPECT_EQ(got, 0);
    }
  }
  EXPECT_TRUE(FreeLibrary(module));
}

} // namespace
