// platform/win/tests/profile_test.cpp - INI rules and concurrent profile writers
//
// One table per kind of call, each case naming the rule of profile.h it checks, run
// through the real calls on a file; then writers in two processes and in threads, and
// a reader racing a writer.

#include "platform/win/profile.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/profile_impl.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::string_literals;
using platform::win::testing::TempMachine;

// Pins the profile calls down to the byte: a test puts an exact text into a file of its private
// folder, calls the API, and compares the return value, the buffer or the whole file afterwards.
// Control bytes are made visible before most comparisons, so a wrong line end can be read in the
// failure message. The concurrent tests give each writer keys of its own, so a lost update shows
// up as a missing key. The child process test is disabled by name and gets its file and key prefix
// through the environment from the test that starts it.
constexpr int kWritesPerProcess = 1000;
constexpr int kThreads = 4;
constexpr int kWritesPerThread = 250;

// Replaces whatever an earlier case left. The stream closes on return, so the call under test
// finds the full text on disk.
void putFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing file reads as an empty string, the same as an empty one.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Applied to both sides of a comparison. NULs become visible text too, so name lists print whole
// instead of ending at their first name.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Each test gets a fresh machine root, which goes away with the fixture. File names with a drive
// letter resolve below it.
class ProfileRules : public ::testing::Test {
protected:
  TempMachine folder;
  // Initialized from folder, so it must stay declared after it: members are built in the order of
  // declaration.
  std::string ini = folder.path("test.ini");
};

// Shared by the string and integer tables, whose expected counts depend on it. [First] comes back
// at the end as [FIRST] with a key of its own, to show that reads search only the first section of
// a name. "[broken" lacks its bracket and so must not open a section.
const std::string kSample = "; leading comment\r\n"
                            "orphan=before any section\r\n"
                            "[First]\r\n"
                            "  Name  =  spaced value  \r\n"
                            "Quoted=\"in quotes\"\r\n"
                            "Single='single'\r\n"
                            "Inner=\"a\"b\"\r\n"
                            "Mixed=\"no'\r\n"
                            "Dup=first\r\n"
                            "dup=second\r\n"
                            "; Comment=not a key\r\n"
                            "just text\r\n"
                            "Empty=\r\n"
                            "Minus=-7\r\n"
                            "Trail= 12abc\r\n"
                            "Letters=abc\r\n"
                            "Plus=+15\r\n"
                            "QuotedNumber='42'\r\n"
                            "Huge=4294967297\r\n"
                            "\r\n"
                            "[ second ] trailing text\r\n"
                            "Key=2\r\n"
                            "[broken\r\n"
                            "[FIRST]\r\n"
                            "Name=from the duplicate section\r\n"
                            "Other=only here\r\n";

TEST_F(ProfileRules, StringReads) {
  putFile(ini, kSample);
  struct Case {
    int rule;
    const char* section;
    const char* key;
    const char* fallback;
    // The size told to the call, not that of the real buffer, which is 4 bytes longer.
    DWORD size;
    // Characters stored without the ending NUL. In a list the NUL after each name counts but the
    // final one does not: First, second and FIRST give 6 + 7 + 6 = 19. A cut string returns size -
    // 1, so "spaced value" in 7 bytes gives 6; a cut list returns size - 2, so 10 bytes give 8,
    // because two NULs must still fit.
    DWORD wantReturn;
    std::string wantBuffer; // compared up to its length
  };
  // Only a matching outer pair of quotes is removed: "a"b" loses its ends, while "no' stays whole.
  // A key that is present but empty gives an empty string and not the default, and trailing blanks
  // of a default are cut.
  const Case cases[] = {
      {1, "first", "NAME", "", 64, 12, "spaced value\0"s},
      {1, "First", "dup", "", 64, 5, "first\0"s},
      {1, "First", "Other", "dflt", 64, 4, "dflt\0"s}, // only in the later [FIRST]
      {2, "second", "key", "", 64, 1, "2\0"s},
      {2, "broken", "x", "none", 64, 4, "none\0"s},
      {3, "First", "; Comment", "none", 64, 4, "none\0"s},
      {3, "First", "just text", "none", 64, 4, "none\0"s},
      {3, "", "orphan", "none", 64, 4, "none\0"s},
      {4, "First", "Quoted", "", 64, 9, "in quotes\0"s},
      {4, "First", "Single", "", 64, 6, "single\0"s},
      {4, "First", "Inner", "", 64, 3, "a\"b\0"s},
      {4, "First", "Mixed", "", 64, 4, "\"no'\0"s},
      {5, "First", "Missing", "default", 64, 7, "default\0"s},
      {5, "First", "Missing", "trailing  ", 64, 8, "trailing\0"s},
      {5, "First", "Missing", nullptr, 64, 0, "\0"s},
      {5, "Nowhere", "Name", "d", 64, 1, "d\0"s},
      {5, "First", "Empty", "default", 64, 0, "\0"s},
      {6, "First", "Name", "", 7, 6, "spaced\0"s},
      {6, "First", "Name", "", 1, 0, "\0"s},
      {6, "First", "Missing", "long default", 5, 4, "long\0"s},
      {7, nullptr, nullptr, "", 64, 19, "First\0second\0FIRST\0\0"s},
      {7, nullptr, nullptr, "", 10, 8, "First\0se\0\0"s},
      {7, nullptr, "ignored", "", 64, 19, "First\0second\0FIRST\0\0"s},
      {7, "second", nullptr, "", 64, 4, "Key\0\0"s},
      {7, "First", nullptr, "", 12, 10, "Name\0Quote\0\0"s},
      {7, "Nowhere", nullptr, "", 64, 0, "\0\0"s},
  };
  for (const Case& c : cases) {
    // Filled with a marker and longer than the size told to the call, so the byte at c.size shows
    // any write past the end.
    std::string buffer(c.size + 4, '#');
    DWORD got =
        GetPrivateProfileStringA(c.section, c.key, c.fallback, buffer.data(), c.size, ini.c_str());
    std::string what = "rule " + std::to_string(c.rule) + " [" + (c.section ? c.section : "NULL") +
                       "] " + (c.key ? c.key : "NULL");
    EXPECT_EQ(got, c.wantReturn) << what;
    // The expected text holds NULs, which the s suffix keeps in its length, so the terminators are
    // compared as well.
    EXPECT_EQ(printable(buffer.substr(0, c.wantBuffer.size())), printable(c.wantBuffer)) << what;
    EXPECT_EQ(buffer[c.size], '#') << what << ": wrote past the buffer";
  }
  char none[4] = "##";
  // With size 0 not even a terminator may be written, which the marker below confirms.
  EXPECT_EQ(GetPrivateProfileStringA("First", "Name", "", none, 0, ini.c_str()), 0u);
  EXPECT_EQ(none[0], '#');
  EXPECT_EQ(GetPrivateProfileStringA("First", "Name", "", nullptr, 10, ini.c_str()), 0u);
  SetLastError(0);
  char text[16];
  // A missing file still delivers the default; only the last error tells it from a missing key.
  GetPrivateProfileStringA("x", "y", "d", text, sizeof text, folder.path("absent.ini").c_str());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "rule 5";
  EXPECT_STREQ(text, "d");
}

TEST_F(ProfileRules, IntegerReads) {
  putFile(ini, kSample);
  struct Case {
    const char* key;
    INT fallback;
    // The call returns an unsigned number, so -7 arrives as 4294967289 and is cast back before
    // comparing.
    INT want;
  };
  // A value that is present but not a number gives 0, while an empty or missing one gives the
  // fallback. Reading stops at the first character that is no digit, so " 12abc" is 12, and quotes
  // are removed first.
  const Case cases[] = {
      {"Minus", 99, -7},   {"Trail", 99, 12},        {"Letters", 99, 0},
      {"Plus", 99, 15},    {"QuotedNumber", 99, 42}, {"Empty", 99, 99},
      {"Missing", -3, -3}, {"Huge", 0, 1}, // 4294967297 wraps to 1
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntA("First", c.key, c.fallback, ini.c_str())),
              c.want)
        << "rule 8: key " << c.key;
}

TEST_F(ProfileRules, SectionReads) {
  // Starts with the UTF-8 byte-order mark; if it were taken as text, the first line would not be a
  // section header and [A] would not be found.
  putFile(ini, "\xEF\xBB\xBF[A]\nk1 = v1\n; c\nk2='q'\n[B]\n");
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  // "k1=v1" and "k2='q'" with a NUL each make 6 + 7 = 13. Blanks around the equals sign go and the
  // comment is left out, but the quotes stay, unlike in a read of a single key.
  EXPECT_EQ(GetPrivateProfileSectionA("a", buffer, sizeof buffer, ini.c_str()), 13u) << "rule 4";
  EXPECT_EQ(printable(std::string(buffer, 14)), printable("k1=v1\0k2='q'\0\0"s));
  // 8 bytes leave 6 for text after the two ending NULs, just enough for the first line and its own
  // NUL.
  EXPECT_EQ(GetPrivateProfileSectionA("a", buffer, 8, ini.c_str()), 6u) << "rule 7";
  EXPECT_EQ(printable(std::string(buffer, 8)), printable("k1=v1\0\0\0"s));
  EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, sizeof buffer, ini.c_str()), 4u)
      << "rule 3: the byte-order mark is skipped";
  EXPECT_EQ(printable(std::string(buffer, 5)), printable("A\0B\0\0"s));
  // 3 bytes minus two NULs leave room for the single letter A.
  EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, 3, ini.c_str()), 1u);
  EXPECT_EQ(GetPrivateProfileSectionA("missing", buffer, sizeof buffer, ini.c_str()), 0u);
}

TEST_F(ProfileRules, Writes) {
  struct Case {
    int rule;
    std::string before; // "<none>" for no file
    const char* section;
    // A null key deletes the whole section, and a null value deletes just the key.
    const char* key;
    const char* value;
    std::string after;
  };
  const std::string kNoFile = "<none>";
  // New lines take the line end the file already uses, and CR LF where it has none. A new key goes
  // after the last key of its section, ahead of trailing comments and blank lines, and leaves an
  // unfinished last line unfinished; a new section ends its lines. A rewritten key keeps the
  // file's spelling of its name but loses the blanks around it. Setting changes just the first
  // match, while deleting removes duplicate keys, and duplicate sections too.
  const Case cases[] = {
      {9, kNoFile, "New", "Key", "v", "[New]\r\nKey=v\r\n"},
      {9, "; note\n[A]\nx=1\n\n[B]\ny=2\n", "a", "X", "changed",
       "; note\n[A]\nx=changed\n\n[B]\ny=2\n"},
      {9, "[A]\r\nx=1\r\n; tail comment\r\n\r\n[B]\r\n", "A", "new", "n",
       "[A]\r\nx=1\r\nnew=n\r\n; tail comment\r\n\r\n[B]\r\n"},
      {9, "[A]\nx = 1", "A", "y", "2", "[A]\nx = 1\ny=2"},
      {9, "[A]\n", "A", "y", "2", "[A]\ny=2\n"},
      {9, "[A]", "A", "y", "2", "[A]\r\ny=2"},
      {9, "[A]\r\nx=1\r", "A", "y", "2", "[A]\r\nx=1\r\ny=2"},
      {9, "[A]\r", "A", "y", "2", "[A]\r\ny=2"},
      {9, "[A]\nx=1", "B", "y", "2", "[A]\nx=1\n[B]\ny=2\n"},
      {9, "[A]\r\nx=\r", "B", "y", "2", "[A]\r\nx=\r\n[B]\r\ny=2\r\n"},
      {9, "[A]\r", "B", "y", "2", "[A]\r\n[B]\r\ny=2\r\n"},
      // A file of LF lines whose last line ends in two CRs: x reads "1\r", and still does.
      {9, "[A]\nx=1\r\r", "B", "y", "2", "[A]\nx=1\r\r\n[B]\ny=2\n"},
      {9, "[A]\nx=1\r\r", "A", "y", "2", "[A]\nx=1\r\r\ny=2"},
      {9, "[A]\n  X  =  old  \nx=dup\n", "A", "x", "  new", "[A]\nX=  new\nx=dup\n"},
      {1, "[A]\nk=1\n[a]\nk=2\n", "A", "k", "3", "[A]\nk=3\n[a]\nk=2\n"},
      {10, "[A]\nk=1\nother=2\nK=3\n", "A", "k", nullptr, "[A]\nother=2\n"},
      {10, "[A]\nk=1\n[B]\nk=2\n[a]\nk=3\n", "a", nullptr, nullptr, "[B]\nk=2\n"},
      {10, "[A]\nk=1\n", "A", "absent", nullptr, "[A]\nk=1\n"},
      {12, kNoFile, "S", "k", "\xe9t\xe9 \x80 \"q\"", "[S]\r\nk=\xe9t\xe9 \x80 \"q\"\r\n"},
  };
  for (const Case& c : cases) {
    // Clears the last case's file, so a case marked as having no file really starts without one.
    std::remove(ini.c_str());
    if (c.before != kNoFile)
      putFile(ini, c.before);
    std::string what = "rule " + std::to_string(c.rule) + ": " + printable(c.before);
    // Success is expected throughout, also when the key to delete was never there.
    EXPECT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, ini.c_str())) << what;
    EXPECT_EQ(printable(fileText(ini)), printable(c.after)) << what;
  }
  // With section, key and value all null there is nothing to change, and the call still succeeds.
  // A null section with a key is refused, as a later test shows.
  EXPECT_TRUE(WritePrivateProfileStringA(nullptr, nullptr, nullptr, ini.c_str())) << "rule 11";
}

TEST_F(ProfileRules, SectionWrites) {
  struct Case {
    std::string before;
    const char* section;
    const char* lines; // double-NUL list; nullptr deletes
    std::string after;
  };
  // The literal's own NUL follows the written \0 and so ends the list. The new lines replace the
  // old body with its comments and are stored as given ("n2 = 2" keeps its blanks), but the blank
  // line before the next section stays. Duplicate sections are removed: with two [A] sections,
  // writing z=3 fills the first and drops the second, whereas writing a single key leaves the
  // second alone.
  const Case cases[] = {
      {"[A]\nold=1\n; c\nold2=2\n\n[B]\nb=1\n", "a", "n1=1\0n2 = 2\0",
       "[A]\nn1=1\nn2 = 2\n\n[B]\nb=1\n"},
      {"[B]\nb=1\n", "A", "k=v\0", "[B]\nb=1\n[A]\nk=v\n"},
      {"[B]\r\nb=\r", "A", "k=v\0", "[B]\r\nb=\r\n[A]\r\nk=v\r\n"},
      {"[A]\nx=1\n[B]\n[A]\ny=2\n", "A", "z=3\0", "[A]\nz=3\n[B]\n"},
      {"[A]\nx=1\n[B]\nb=1\n", "A", nullptr, "[B]\nb=1\n"},
      {"[A]", "A", "k=v\0", "[A]\r\nk=v\r\n"},
  };
  for (const Case& c : cases) {
    putFile(ini, c.before);
    EXPECT_TRUE(WritePrivateProfileSectionA(c.section, c.lines, ini.c_str()))
        << printable(c.before);
    EXPECT_EQ(printable(fileText(ini)), printable(c.after)) << "rule 10: " << printable(c.before);
  }
}

TEST_F(ProfileRules, LineBreakingNamesAndValuesAreRefused) {
  putFile(ini, "[A]\nk=1\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each text would read back as something else: a line break in the value would start a section
  // [Injected], and the key "k=x" with value 1 would become key k with value "x=1".
  const Case cases[] = {
      {"A", "k", "1\r\n[Injected]"}, {"A", "k\nx", "1"}, {"A]\n[B", "k", "1"}, {"A", "k=x", "1"},
      {nullptr, "k", "1"},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, ini.c_str()))
        << printable(c.value ? c.value : "");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The lines of a section are split by NULs, so a line feed inside one is refused like one in a
  // value.
  EXPECT_FALSE(WritePrivateProfileSectionA("A", "k=1\nx\0", ini.c_str()));
  EXPECT_EQ(fileText(ini), "[A]\nk=1\n") << "nothing was written";
}

TEST_F(ProfileRules, NewFilesHaveTheirModeWhateverTheUmaskAndRewritesKeepTheirsAndTheirLists) {
  // Answers 0 for a missing file, which no expected mode equals. lstat looks at the name itself
  // and does not follow a link.
  auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  // One umask takes nothing away, the other every right of group and others; both must end in
  // 0644. The names use decimal numbers, so octal 077 gives modes-63.ini.
  for (mode_t umask : {mode_t{0}, mode_t{077}}) {
    std::string path = folder.path("modes-" + std::to_string(umask) + ".ini");
    // The umask belongs to the whole process, so it is put back right after the call and before an
    // assertion can leave the test.
    mode_t saved = ::umask(umask);
    bool written = WritePrivateProfileStringA("S", "k", "v", path.c_str());
    ::umask(saved);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(path), 0644u) << "umask " << umask;
    // The lock file next to the profile must have the same mode under either umask.
    EXPECT_EQ(modeOf(path + platform::win::kProfileLockSuffix), 0644u) << "umask " << umask;
  }
  std::string kept = folder.path("modes-0.ini");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "changed", kept.c_str()));
  EXPECT_EQ(modeOf(kept), 0600u) << "a rewrite keeps the file's mode";

  // A named group's entry survives the rewrite (the rename of a new file).
  acl_t list = ::acl_from_text("u::rw-,g::---,g:nogroup:r--,m::r--,o::---");
  // The list is also null when the system has no group called nogroup, because the text is
  // resolved to group ids.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(::acl_set_file(kept.c_str(), ACL_TYPE_ACCESS, list), 0);
  ::acl_free(list);
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "again", kept.c_str()));
  list = ::acl_get_file(kept.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(list, nullptr);
  // Without options the entries come out with full tags and no remarks on effective rights, so the
  // text can be compared whole. It is allocated by the library and freed with acl_free.
  char* text = ::acl_to_any_text(list, nullptr, ',', 0);
  const std::string entries = text ? text : "";
  ::acl_free(text);
  ::acl_free(list);
  EXPECT_EQ(entries, "user::rw-,group::---,group:nogroup:r--,mask::r--,other::---");
}

TEST_F(ProfileRules, WriteFailuresSetTheLastError) {
  SetLastError(0);
  // A missing file would be created, but a missing folder is not, and it has an error of its own.
  EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "v", folder.path("no/such/dir.ini").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Rule 14: the folder would let a replacement through; the file's own mode decides.
TEST_F(ProfileRules, AReadOnlyFileRefusesEveryWriterAndStaysAsItWas) {
  std::string path = folder.path("readonly.ini");
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "v", path.c_str()));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "changed", path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Deleting a key rewrites the file as well, so it is refused in the same way.
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", nullptr, path.c_str()));
  EXPECT_EQ(fileText(path), "[S]\r\nk=v\r\n");
  // Giving the write right back is enough for the next write to succeed, which ties the refusal to
  // the mode alone.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(WritePrivateProfileStringA("S", "k", "changed", path.c_str()));
}

TEST_F(ProfileRules, FileNamesAreWindowsPaths) {
  // The folder drives/x below the machine root serves as drive X:.
  std::filesystem::create_directories(folder.path("drives/x/Settings"));
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "v", "x:\\settings\\App.ini"));
  EXPECT_EQ(fileText(folder.path("drives/x/Settings/App.ini")), "[S]\r\nk=v\r\n")
      << "the existing folder matched without case";
  char text[8];
  // Other case and forward slashes still lead to the same file; the 1 is the length of "v".
  EXPECT_EQ(GetPrivateProfileStringA("S", "k", "", text, sizeof text, "X:/Settings/app.INI"), 1u);
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", ""));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A text bound to a file name stands in for the file on its thread alone, for reads and
// writes, under any name that resolves to the file; the file stays as it was.
TEST_F(ProfileRules, ABoundTextStandsInForItsFileOnItsThread) {
  putFile(ini, "[S]\r\nk=on disk\r\n");
  // The default "-" marks a read that found no key, which none of the expected texts equals.
  auto read = [](const std::string& file) {
    char text[32];
    DWORD n = GetPrivateProfileStringA("S", "k", "-", text, sizeof text, file.c_str());
    return std::string(text, n);
  };
  {
    platform::win::ProfileTextBinding outer(ini, "[S]\nk=outer\n");
    EXPECT_EQ(read(ini), "outer");
    {
      std::string windowsName = ini;
      // Turns just the last slash round: the inner binding is given another spelling of the same
      // file and must still apply to reads under the plain name.
      windowsName[windowsName.rfind('/')] = '\\';
      platform::win::ProfileTextBinding inner(windowsName, "[S]\nk=inner\n");
      EXPECT_EQ(read(ini), "inner") << "the innermost binding wins";
      ASSERT_TRUE(WritePrivateProfileStringA("S", "n", "7", ini.c_str()));
      // The write lands in the bound text, at the end of [S] and with that text's LF line ends.
      EXPECT_EQ(inner.text(), "[S]\nk=inner\nn=7\n");
    }
    // Leaving the inner scope uncovers the outer binding, which the write above did not touch.
    EXPECT_EQ(read(ini), "outer");
    std::string elsewhere;
    // Joined at once, so the result is complete before it is compared and the outer binding is
    // still in force during the read.
    std::thread([&] { elsewhere = read(ini); }).join();
    EXPECT_EQ(elsewhere, "on disk") << "another thread reads the file";
  }
  EXPECT_EQ(read(ini), "on disk");
  EXPECT_EQ(fileText(ini), "[S]\r\nk=on disk\r\n") << "the file was written";
}

// Child side of TwoProcessesLoseNothing.
TEST(ProfileChild, DISABLED_WriteKeys) {
  // The child inherits no variables of the parent's test, so the file and the prefix come through
  // the environment.
  const char* path = std::getenv("PLIM_TEST_INI");
  const char* prefix = std::getenv("PLIM_TEST_PREFIX");
  ASSERT_TRUE(path && prefix);
  // Counted and checked once, so a broken run gives one failure instead of up to 1000; the failure
  // reaches the parent as a nonzero exit status.
  int failures = 0;
  for (int n = 0; n < kWritesPerProcess; ++n) {
    std::string key = prefix + std::to_string(n);
    if (!WritePrivateProfileStringA("Shared", key.c_str(), std::to_string(n).c_str(), path))
      ++failures;
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(ProfileRules, TwoProcessesLoseNothing) {
  putFile(ini, "; kept\r\n[Shared]\r\n");
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    platform::win::testing::ChildOptions options;
    // The prefixes keep the key sets apart (a0 to a999 and b0 to b999), so all 2000 must be there
    // at the end. A writer that rewrote the file from a stale copy would drop keys of the other.
    options.environment = {{"PLIM_TEST_INI", ini}, {"PLIM_TEST_PREFIX", prefix}};
    children.push_back(
        platform::win::testing::startChildTest("ProfileChild.DISABLED_WriteKeys", options));
  }
  // Waiting starts only after both children are running, so that their writes overlap.
  for (pid_t child : children)
    EXPECT_EQ(platform::win::testing::waitChildTest(child), 0);
  std::string text = fileText(ini);
  int missing = 0;
  for (const char* prefix : {"a", "b"})
    for (int n = 0; n < kWritesPerProcess; ++n) {
      std::string key = std::string(prefix) + std::to_string(n);
      // Searches the text read once above, instead of opening the file again for each of the 2000
      // keys.
      auto value = platform::win::findProfileValue(text, "Shared", key);
      if (!value || *value != std::to_string(n))
        ++missing;
    }
  EXPECT_EQ(missing, 0) << "keys lost";
  // rfind with position 0 can match only at the start, so this checks that the file still begins
  // with its comment and section.
  EXPECT_EQ(text.rfind("; kept\r\n[Shared]\r\n", 0), 0u);
}

TEST_F(ProfileRules, ThreadsLoseNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kWritesPerThread; ++n) {
        // Thread and number both go into the name, as in "t2_17", so no two threads write the same
        // key.
        std::string key = "t" + std::to_string(t) + "_" + std::to_string(n);
        if (!WritePrivateProfileStringA("S", key.c_str(), "1", ini.c_str()))
          ++failures;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> keys = platform::win::profileKeyNames(fileText(ini), "S");
  // 4 threads with 250 keys each make 1000; a lost update would leave fewer.
  EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kWritesPerThread));
}

TEST_F(ProfileRules, ReadersNeverSeeHalfAFile) {
  // Both values have the same length and share no character, so a mix of old and new text matches
  // neither, even when its length is right.
  const std::string xs(20000, 'x'), ys(20000, 'y');
  // The section after the large value shows a file cut short: without its tail, "last" could not
  // be read.
  putFile(ini, "[Big]\r\nv=" + xs + "\r\n[End]\r\nlast=1\r\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 200; ++round)
      WritePrivateProfileStringA("Big", "v", (round % 2 ? xs : ys).c_str(), ini.c_str());
    done = true;
  });
  int torn = 0, reads = 0;
  // 16 bytes more than the value, so its NUL fits and a full read returns exactly 20000.
  std::string value(xs.size() + 16, '\0');
  // Ends with the writer, or after 100000 rounds if the writer is slower.
  while (!done && reads < 100000) {
    ++reads;
    char last[4];
    DWORD got = GetPrivateProfileStringA("Big", "v", "", value.data(),
                                         static_cast<DWORD>(value.size()), ini.c_str());
    // The two reads may see different versions of the file. That is no tear, since each complete
    // version holds last=1 and one of the two values.
    if (GetPrivateProfileStringA("End", "last", "", last, sizeof last, ini.c_str()) != 1 ||
        got != xs.size() || (value.compare(0, got, xs) != 0 && value.compare(0, got, ys) != 0))
      ++torn;
  }
  // Needed also when the loop stopped at its limit: the thread uses locals of this test and must
  // end before they do.
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

} // namespace
