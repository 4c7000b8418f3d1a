// webmail/service/tests/OwaFolderSecurity_test.cpp - the PnOwa folder's access lists, used
//
// On machine ALPHA (a front end) with real scratch users: the metabase names "outsider"
// as the anonymous web account, `Group name` is the scratch users' group ("member" is
// in it). After SecureOwaFolder the lists are read back, then each user, dropped to in a
// child process, tries what a page may and may not do.

#include "webmail_fixture.h"

#include "webmail/service/OwaFolderSecurity.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/ExecutionTrace.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/security.h"
#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <string>
#include <vector>

namespace {

// An unreadable file gives an empty string and no error, so a caller looking for text fails its
// own check instead of getting an exception here.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

using platform::com::Bstr;
using platform::com::ComPtr;

// Whether `path` opens for reading (or writing); for a new file, whether it is made.
bool opens(const std::string& path, DWORD access, DWORD disposition = OPEN_EXISTING) {
  // With OPEN_EXISTING the file's content is left as it is, even for GENERIC_WRITE. With
  // CREATE_NEW an existing name is a failure, so each case that makes a file needs a name not used
  // before.
  HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileA reports failure as INVALID_HANDLE_VALUE, not as null, so a plain null test would
  // take a refusal for success.
  if (file == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(file);
  return true;
}

// Lays out ALPHA's PnOwa folder, its metabase and the module's settings before each test. The
// accounts, groups and the top_ and alpha_ folders come from the base class, so its set-up has to
// run first.
class OwaFolderSecurityTest : public platform::win::test::ScratchAccounts {
protected:
  void SetUp() override {
    ScratchAccounts::SetUp();
    // A skip in the base set-up returns from that function alone, so it is checked again here.
    // TearDown makes the same check, which keeps CoUninitialize paired with CoInitializeEx.
    if (IsSkipped())
      return;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    owa_ = alpha_ + "/shares/Add-ins/PnOwa";
    // Makes owa_ as well as logs, so the folder exists before Uploads is made inside it.
    std::filesystem::create_directories(owa_ + "/logs");
    // As the start-up makes it: sticky.
    ASSERT_TRUE(platform::win::createDirectoryWithMode((owa_ + "/Uploads").c_str(), 01700));
    // The files are made by the test's own process, not by a scratch user. The sticky case depends
    // on that: service-made.bin must belong to someone other than the anonymous account.
    for (const char* name : {"BxSettings.qarv", "CriticalError.txt", "TaskHistory.log",
                             "logs/PnOwaBackendTrace.log", "Uploads/service-made.bin"})
      ASSERT_TRUE(opens(owa_ + "/" + name, GENERIC_WRITE, CREATE_NEW)) << name;
    // The children reach ALPHA's folders through the top folder.
    for (const std::string& folder : {top_, alpha_, alpha_ + "/shares", alpha_ + "/shares/Add-ins"})
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    ASSERT_EQ(owatest::addMetabaseNode("IIS://ALPHA", "IIsWebService", "W3SVC"), S_OK);
    ASSERT_EQ(owatest::addMetabaseNode("IIS://ALPHA/W3SVC", "IIsWebServer", "1"), S_OK);
    ASSERT_EQ(owatest::addMetabaseNode("IIS://ALPHA/W3SVC/1", "IIsWebVirtualDir", "Root",
                              "AnonymousUserName", "ALPHA\\" + outsider_),
              S_OK);
    UniqueKeyHolder parameters;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                            parameters.put()),
              ERROR_SUCCESS);
    // The two groups reach the service by different ways: the users' group as a stored parameter,
    // the administrators' group as a field of the module. Module() outlives a single test, so both
    // are set again each time.
    Module().WriteProfileString(kParametersSection, kGroupNameValue, usersGroup_);
    Module().administratorsGroup = adminGroup_;
  }
  void TearDown() override {
    if (!IsSkipped())
      CoUninitialize();
    ScratchAccounts::TearDown();
  }

  // The access list of `path`: mask and flags by account name.
  static std::map<std::string, std::pair<DWORD, BYTE>> accessList(const std::string& path) {
    std::map<std::string, std::pair<DWORD, BYTE>> entries;
    DWORD needed = 0;
    // This first call has no buffer and is expected to fail; its purpose is to put the needed size
    // into `needed`.
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    // A failure gives an empty map, the same as a list without entries. Callers therefore assert
    // count() before they index, because operator[] would add a zero mask for a missing account.
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed))
      return entries;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted);
    // A null list ends the loop at once and leaves the map empty.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(acl, i, &raw))
        continue;
      // Each entry is read with the layout of an allowed entry, where the SID begins at SidStart;
      // the address of that field therefore serves as the SID pointer below.
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      char name[256] = {}, domain[256] = {};
      DWORD nameSize = sizeof name, domainSize = sizeof domain;
      SID_NAME_USE use{};
      // The key is the account name without its domain, and a later entry for the same name
      // replaces an earlier one. SIDs that resolve to no name are left out.
      if (LookupAccountSidA(nullptr, &ace->SidStart, name, &nameSize, domain, &domainSize, &use))
        entries[name] = {ace->Mask, ace->Header.AceFlags};
    }
    return entries;
  }

  // Closes the key when SetUp ends, also when a failed ASSERT returns early. put() hands out the
  // raw address, so a holder is to be filled once.
  struct UniqueKeyHolder {
    HKEY key = nullptr;
    HKEY* put() { return &key; }
    ~UniqueKeyHolder() {
      if (key)
        RegCloseKey(key);
    }
  };

  std::string owa_;
};

// Whether `attempt` on the file system succeeded (no exception, no error).
bool fsDoes(const std::function<void(std::error_code&)>& attempt) {
  // std::filesystem::remove sets no error for a path that does not exist, so removing a missing
  // file would count as success. The files to be removed must be there beforehand.
  std::error_code error;
  attempt(error);
  return !error;
}

TEST_F(OwaFolderSecurityTest, TheAnonymousAccountReadsTheSettingsAndWritesOnlyUploads) {
  EXPECT_EQ(GetAnonNameFromServerName("ALPHA"), "ALPHA\\" + outsider_);
  ASSERT_TRUE(SecureOwaFolder("ALPHA"));

  // Read back: full control for the administrators alone (and the service's own
  // account, the owner); the others' rights without full control.
  auto folder = accessList(owa_);
  ASSERT_TRUE(folder.count(adminGroup_)) << "no entry for the administrators";
  EXPECT_EQ(folder[adminGroup_].first, static_cast<DWORD>(FILE_ALL_ACCESS));
  // Both flags together pass the entry on to files and to folders made below, so the comparison
  // needs both bits, not just one of them.
  EXPECT_EQ(folder[adminGroup_].second & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  ASSERT_TRUE(folder.count(outsider_));
  EXPECT_NE(folder[outsider_].first, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(folder[outsider_].second & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0)
      << "nothing the anonymous account may do is inherited";
  EXPECT_EQ(folder[outsider_].first & FILE_LIST_DIRECTORY, 0u) << "the folder is not listed";
  // On a folder these are the bits that mean writing and appending data on a file, which is why
  // the group's entry can be tested with FILE_WRITE_DATA further down.
  EXPECT_EQ(folder[outsider_].first & (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY), 0u)
      << "nothing is added beside the service's files";
  auto uploads = accessList(owa_ + "/Uploads");
  ASSERT_TRUE(uploads.count(outsider_));
  EXPECT_NE(uploads[outsider_].first & FILE_ADD_FILE, 0u);
  EXPECT_EQ(uploads[outsider_].first & FILE_LIST_DIRECTORY, 0u) << "uploads are not listed";
  ASSERT_TRUE(folder.count(usersGroup_));
  EXPECT_EQ(folder[usersGroup_].first & FILE_WRITE_DATA, 0u);
  auto settings = accessList(owa_ + "/BxSettings.qarv");
  ASSERT_TRUE(settings.count(outsider_));
  EXPECT_EQ(settings[outsider_].first & FILE_WRITE_DATA, 0u);
  EXPECT_NE(settings[outsider_].first & FILE_READ_DATA, 0u);
  // The account has no entry at all here, not merely one with fewer rights.
  EXPECT_FALSE(accessList(owa_ + "/logs").count(outsider_));

  // As the users themselves.
  const std::string settingsFile = owa_ + "/BxSettings.qarv";
  // The rows run in order on one folder, and what a row makes stays for the next ones. The lambdas
  // capture by reference and run later, in the loop below, while the test's locals still exist.
  struct Case {
    const char* what;
    std::string user;
    std::function<bool()> attempt;
    bool allowed;
  } cases[] = {
      {"anonymous reads the settings", outsider_, [&] { return opens(settingsFile, GENERIC_READ); }, true},
      {"anonymous writes the settings", outsider_, [&] { return opens(settingsFile, GENERIC_WRITE); }, false},
      {"anonymous uploads", outsider_,
       [&] { return opens(owa_ + "/Uploads/upload.bin", GENERIC_WRITE, CREATE_NEW); }, true},
      {"anonymous removes its own upload", outsider_,
       [&] {
         // Both steps belong to one attempt, so the file is the account's own when it is removed;
         // in a sticky folder the owner may still do that.
         return opens(owa_ + "/Uploads/mine.bin", GENERIC_WRITE, CREATE_NEW) &&
                fsDoes([&](std::error_code& e) { std::filesystem::remove(owa_ + "/Uploads/mine.bin", e); });
       },
       true},
      {"anonymous removes another's upload (sticky)", outsider_,
       [&] { return fsDoes([&](std::error_code& e) { std::filesystem::remove(owa_ + "/Uploads/service-made.bin", e); }); },
       false},
      {"anonymous makes a file beside the service's", outsider_,
       [&] { return opens(owa_ + "/upload.bin", GENERIC_WRITE, CREATE_NEW); }, false},
      // The plants that once worked: replacing the settings, a link for CriticalError.txt
      // to follow, the logs moved to a folder of the account's own.
      {"anonymous renames the settings away", outsider_,
       [&] { return fsDoes([&](std::error_code& e) { std::filesystem::rename(settingsFile, owa_ + "/Uploads/old", e); }); },
       false},
      {"anonymous removes the settings", outsider_,
       [&] { return fsDoes([&](std::error_code& e) { std::filesystem::remove(settingsFile, e); }); }, false},
      {"anonymous removes the critical error", outsider_,
       [&] { return fsDoes([&](std::error_code& e) { std::filesystem::remove(owa_ + "/CriticalError.txt", e); }); },
       false},
      {"anonymous plants a link at a name the service writes", outsider_,
       [&] {
         return fsDoes([&](std::error_code& e) {
           // The set-up makes no file of this name, so a refusal comes from the folder's rights
           // and not from a name already taken.
           std::filesystem::create_symlink(settingsFile, owa_ + "/PnOwaBackendStartupTrace.log", e);
         });
       },
       false},
      {"anonymous moves the logs", outsider_,
       [&] { return fsDoes([&](std::error_code& e) { std::filesystem::rename(owa_ + "/logs", owa_ + "/Uploads/logs", e); }); },
       false},
      {"anonymous reads the critical error", outsider_,
       [&] { return opens(owa_ + "/CriticalError.txt", GENERIC_READ); }, false},
      {"anonymous reads the trace", outsider_,
       [&] { return opens(owa_ + "/logs/PnOwaBackendTrace.log", GENERIC_READ); }, false},
      {"anonymous lists the folder", outsider_,
       [&] {
         // A search handle is enough to show that the folder can be listed; it is closed with
         // FindClose, not CloseHandle.
         WIN32_FIND_DATAA found{};
         HANDLE search = FindFirstFileA((owa_ + "/*").c_str(), &found);
         if (search == INVALID_HANDLE_VALUE)
           return false;
         FindClose(search);
         return true;
       },
       false},
      {"users read the settings", member_, [&] { return opens(settingsFile, GENERIC_READ); }, true},
      {"users upload", member_,
       [&] { return opens(owa_ + "/Uploads/member.bin", GENERIC_WRITE, CREATE_NEW); }, false},
  };
  // The child's answer travels as an exit code, so success is turned into 0 and any other result
  // counts as refused.
  for (const Case& c : cases)
    EXPECT_EQ(asUser(c.user, [&] { return c.attempt() ? 0 : 1; }) == 0, c.allowed) << c.what;
  // Looks at the folder after all the attempts: the refused renames and removals must have left
  // the settings and the logs in place.
  EXPECT_TRUE(std::filesystem::is_regular_file(settingsFile));
  EXPECT_TRUE(std::filesystem::is_directory(owa_ + "/logs"));
  EXPECT_NE(std::filesystem::status(owa_ + "/Uploads").permissions() & std::filesystem::perms::sticky_bit,
            std::filesystem::perms::none)
      << "setting the list keeps the upload folder sticky";
}

// A link at CriticalError.txt or TaskHistory.log (left by whoever could once plant one)
// is replaced, never followed: the file it points to stays as it was.
TEST_F(OwaFolderSecurityTest, TheServiceFilesAreReplacedNotWrittenThroughALink) {
  const std::string target = alpha_ + "/shares/Add-ins/central.ini";
  // The stream is a temporary, so the text is written out and the file closed before the links are
  // made.
  std::ofstream(target) << "[Settings]\nkept=1\n";
  CPnOWAServiceModule& module = Module();
  module.frontEndList = "ALPHA";
  for (const char* name : {"CriticalError.txt", "TaskHistory.log"}) {
    // create_symlink fails on an existing name, so the file from the set-up has to go first.
    std::filesystem::remove(owa_ + "/" + name);
    std::filesystem::create_symlink(target, owa_ + "/" + name);
  }
  module.ReportCriticalFailure("Service failed on purpose", kNoOwnEventId);
  // Two lines are added because they test different things: the first meets the link, the second
  // must add to the file that took its place without losing the first line.
  module.AddToTaskHistory("a line of history");
  module.AddToTaskHistory("and another");
  EXPECT_EQ(readText(target), "[Settings]\nkept=1\n");
  // is_symlink looks at the entry itself, whereas reading the file would follow a link and could
  // not tell the two apart.
  EXPECT_FALSE(std::filesystem::is_symlink(owa_ + "/CriticalError.txt"));
  EXPECT_NE(readText(owa_ + "/CriticalError.txt").find("\nService failed on purpose\n"),
            std::string::npos);
  const std::string history = readText(owa_ + "/TaskHistory.log");
  EXPECT_NE(history.find(" a line of history\n"), std::string::npos) << history;
  EXPECT_NE(history.find(" and another\n"), std::string::npos) << history;
  EXPECT_EQ(history.find("kept"), std::string::npos) << "the link's target was not read in";
}

} // namespace
