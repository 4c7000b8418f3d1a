// clientext/tests/EnvironmentChecks_test.cpp - certificates, ZIP-format types, scan command
//
// The scan-command table: the path stays one argument whatever it holds (blanks, quotes,
// shell characters), a quoted program path stays whole, "%d" and every "%" other than a
// lone "%s" refuse the template, as does a template that would not pass the path; the
// open decision over the scanner's outcome; the ZIP-format extension list with its
// pieces taken as written; personal certificates on disk and in the registry.

#include "clientext/EnvironmentChecks.h"

#include "clientext/tests/client_test_app.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

TEST(VirusScanTemplateTest, ThePathIsOneArgumentAndOtherDirectivesRefuse) {
  const std::string hostile = "/tmp/T/my \"odd\" file; rm -rf ~ $(id) `x`.doc";
  struct Case {
    std::string command;
    std::string path;
    std::optional<Arguments> want; // nothing: refused
  };
  const std::vector<Case> cases = {
      {"scan.exe /q %s", "C:\\T\\a.doc", Arguments{"scan.exe", "/q", "C:\\T\\a.doc"}},
      {"scan --file %s", hostile, Arguments{"scan", "--file", hostile}},
      {"\"/opt/virus scanner/scan\" -q %s", "/t/a b.doc",
       Arguments{"/opt/virus scanner/scan", "-q", "/t/a b.doc"}},
      {"scan %s --then %s", "/t/a", Arguments{"scan", "/t/a", "--then", "/t/a"}},
      {"scan %d %s", "/t/a", std::nullopt},
      {"scan --path=%s", "/t/a", std::nullopt},
      {"scan %S", "/t/a", std::nullopt},
      {"scan %%s", "/t/a", std::nullopt},
      {"scan %s %n", "/t/a", std::nullopt},
      {"%APPDATA%\\scan.exe %s", "/t/a", std::nullopt},
      {"scan --all", "/t/a", std::nullopt},
      {"", "/t/a", std::nullopt},
      {"   ", "/t/a", std::nullopt},
  };
  for (const Case &c : cases) {
    auto built = BuildVirusScanArguments(c.command, c.path);
    if (!c.want) {
      EXPECT_FALSE(built.ok()) << "'" << c.command << "' was accepted";
      if (!built.ok()) {
        EXPECT_EQ(built.code(), E_INVALIDARG) << c.command;
      }
      continue;
    }
    ASSERT_TRUE(built.ok()) << c.command << ": " << built.detail();
    EXPECT_EQ(built.value(), *c.want) << c.command;
  }
}

TEST(VirusScanTemplateTest, OnlyAScanThatEndedWithZeroInTimeAllowsTheOpen) {
  struct Case {
    VirusScanOutcome outcome;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{true, true, 0}, true},    {{true, true, 1}, false}, {{true, true, 259}, false},
      {{true, false, 0}, false}, // time-out: killed before it said anything
      {{false, false, 0}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsOpenAllowedAfterScan(c.outcome), c.allowed)
        << c.outcome.started << c.outcome.finished << " " << c.outcome.exitCode;
}

TEST(IsOffice2007Test, PiecesAreComparedAsWritten) {
  struct Case {
    const char *name;
    const char *list;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"a.DocX", "DOCX, PPTX", true},
      {"a.pptx", "DOCX, PPTX", false}, // the second piece keeps its blank
      {"a.pptx", "DOCX,,PPTX", true},
      {"name.", "DOCX,", false},
      {"README", "README", false},
      {"x.tar.ods", "ODS", true},
      {"x.doc", "", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsOffice2007(c.name, c.list), c.matched) << c.name << " in '" << c.list << "'";
}

class CertificatesTest : public ClientProfileTest {};

TEST_F(CertificatesTest, FoundOnDiskOrInTheRegistry) {
  char temp[MAX_PATH + 1] = {};
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  fs::path data = fs::path(temp) / "appdata";
  fs::path store = data / "Microsoft" / "SystemCertificates" / "My" / "Certificates";
  fs::create_directories(store);
  ScopedVariable appData("APPDATA", data.string());
  EXPECT_FALSE(CertificatesExist()) << "an empty folder";
  std::ofstream(store / ".hidden-long-name") << "x";
  std::ofstream(store / "ab") << "x";
  EXPECT_FALSE(CertificatesExist()) << "only a dot name and a two-letter name";
  std::ofstream(store / "3A7F19C0") << "x";
  EXPECT_TRUE(CertificatesExist());

  fs::remove_all(store);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER,
                          "software\\Microsoft\\SystemCertificates\\My\\Certificates", &key),
            ERROR_SUCCESS);
  EXPECT_FALSE(CertificatesExist()) << "a key without subkeys";
  HKEY certificate = nullptr;
  ASSERT_EQ(RegCreateKeyA(key, "3A7F19C0", &certificate), ERROR_SUCCESS);
  RegCloseKey(certificate);
  RegCloseKey(key);
  EXPECT_TRUE(CertificatesExist());
}

} // namespace
