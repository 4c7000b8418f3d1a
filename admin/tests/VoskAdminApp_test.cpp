// admin/tests/VoskAdminApp_test.cpp - settings files on the share, access levels, messages, names
//
// ALPHA is the admin's workstation (the current machine, holding the console's profile);
// BETA the store server, whose Add-ins share holds the service's settings files. Access
// levels are computed by a child dropped to an unprivileged account: root passes every
// check.

#include "admin/VoskAdminApp.h"

#include "admin/ProfileStringList.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Checks the console's application object against real files on a scratch share and against its
// profile: where a settings section is stored, how values and lists are read and written, which
// access levels result, and how messages and temporary names are formed. SetUp makes the folder
// and an app_ with no server chosen, so a test sets m_currentServer before a section leads to a
// file. Most tests then place files through settingsFile(), call the app and compare its answer or
// the bytes on disk. Where the account matters, the call runs inside asUser(), which gives back a
// single number.
class AdminAppTest : public platform::win::test::ScratchAccounts {
protected:
  void SetUp() override {
    ScratchAccounts::SetUp();
    // A skip or fatal failure in the base only ends the base's SetUp, so it has to be checked here
    // before beta_ is used.
    if (IsSkipped() || HasFatalFailure())
      return;
    folder_ = beta_ + "/shares/Add-ins/PlimServer";
    std::filesystem::create_directories(folder_);
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey("Qarv Systems\\Plim Compression Server");
  }
  void TearDown() override {
    app_.reset();
    ScratchAccounts::TearDown();
  }

  // A settings file of BETA's share with `text`, owned by root with `mode`.
  void settingsFile(const char* name, const std::string& text, unsigned mode) {
    std::string path = folder_ + "/" + name;
    writeFile(path, text);
    // Set after writing, so the mode is exactly the one asked for, whatever the process's umask
    // made of the new file.
    std::filesystem::permissions(path, std::filesystem::perms(mode));
  }

  // What SetAccessPermissions computes for BETA as `user`, as one number: the settings,
  // compression and mailbox levels and the writable flag (base 3); 200 when a level of
  // the files no case makes (permissions, browse, policy, schedule) is not 0 or the
  // folder-options level not 2.
  int levelsAs(const std::string& user) {
    // The child works on its own copy of the application, so the server and levels set there do
    // not reach the test's app_.
    VoskAdminApp* app = app_.get();
    return asUser(user, [app] {
      app->m_currentServer = "BETA";
      // Starts as writable, so a 0 in the result shows that SetAccessPermissions cleared it.
      app->m_writable = 1;
      app->SetAccessPermissions();
      const AccessLevels& a = app->m_access;
      if (a.permissions || a.browse || a.policy || a.schedule || a.folderOptions != 2)
        return 200;
      // Each level is 0 to 2, so weights of 3 keep them apart: settings 1, compression 2,
      // mailboxes 2 and not writable give 1 + 6 + 18 = 25. The largest sum is 53, which cannot be
      // mistaken for the 200 above.
      return a.settings + 3 * a.compression + 9 * a.mailboxes + 27 * app->m_writable;
    });
  }
  // Uses the same weights as levelsAs(), and the two must change together. For example, levels(2,
  // 0, 1, 1) is 2 + 0 + 9 + 27 = 38.
  static int levels(int settings, int compression, int mailboxes, int writable) {
    return settings + 3 * compression + 9 * mailboxes + 27 * writable;
  }

  std::string folder_;
  std::unique_ptr<VoskAdminApp> app_;
};

TEST_F(AdminAppTest, EachSectionHasItsFileAndOtherSectionsTheOneTheLoginChecksLeft) {
  struct Case {
    const char* section;
    const char* file; // below the settings folder; null: the share-path member
  };
  const Case cases[] = {
      {"Settings", "BxSettings.qarv"}, {"Server", "BxSettings.qarv"},
      {"Compression", "BxComp.qarv"},  {"Mailboxes", "BxMail.qarv"},
      {"Policy", "BxPolicy.qarv"},     {"Defrag", "BxMaint.qarv"},
      {"Schedule", "BxSched.qarv"},    {"settings", nullptr}, // names compare exactly
      {"Other", nullptr},
  };
  app_->m_currentServer = "BETA";
  app_->m_sharePath = "\\\\BETA\\Add-ins\\PlimServer\\BxSettings.qarv";
  for (const Case& c : cases) {
    // "Defrag" must give the BxMaint.qarv path below BETA's folder, while a null file means that
    // the section falls back to m_sharePath unchanged.
    std::string want = c.file ? std::string("\\\\BETA\\Add-ins\\PlimServer\\") + c.file
                              : app_->m_sharePath;
    EXPECT_EQ(app_->SectionFileName(c.section), want) << c.section;
  }
}

TEST_F(AdminAppTest, BeforeAnyLoginNoSectionReachesAFile) {
  // No current server and no share path yet: defaults, and writes that reach nothing.
  EXPECT_EQ(app_->ReadINIString("Other", "Key"), "");
  // -7 occurs in no settings file here, so getting it back means that nothing was read.
  EXPECT_EQ(app_->ReadINIInt("Settings", "Version", -7), -7);
  EXPECT_FALSE(app_->WriteINIString("Other", "Key", "value"));
  EXPECT_FALSE(app_->WriteINIInt("Settings", "Version", 3));
  // With no path to go by, the section name must not end up as a file in the current directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "Other"));
}

TEST_F(AdminAppTest, LongValuesAreReadWholeAndWritesReportTheirOutcome) {
  app_->m_currentServer = "BETA";
  // The lengths lie on both sides of 300: a fixed buffer of that size holds 299 characters and the
  // terminator, and would cut the values of 300, 350 and 1000. Length 0 covers a key with an empty
  // value.
  const size_t lengths[] = {0, 298, 299, 300, 350, 1000};
  std::string text = "[Server]\r\n";
  for (size_t length : lengths)
    text += "Value" + std::to_string(length) + "=" + std::string(length, 'v') + "\r\n";
  settingsFile("BxSettings.qarv", text, 0644);
  for (size_t length : lengths)
    EXPECT_EQ(app_->ReadINIString("Server", ("Value" + std::to_string(length)).c_str()),
              std::string(length, 'v'))
        << length;

  // The file has only a [Server] section so far, so this write has to add [Settings] without
  // losing what is there.
  EXPECT_TRUE(app_->WriteINIInt("Settings", "ProcessingScope", 1));
  EXPECT_EQ(app_->ReadINIInt("Settings", "ProcessingScope", 7), 1);
  EXPECT_EQ(app_->ReadINIString("Server", "Value350"), std::string(350, 'v')) << "kept";
  app_->m_currentServer = "NOWHERE";
  EXPECT_FALSE(app_->WriteINIString("Settings", "ProcessingScope", "0"))
      << "a server the network does not know";
}

TEST_F(AdminAppTest, AccessLevelsAreWhatAnUnprivilegedAdminMayDoWithEachFile) {
  // The outsider is not the owner, so the last octal digit decides: 6 gives level 2, 4 gives level
  // 1, and 0 or a missing file gives level 0. In these cases the writable flag follows the
  // settings file alone.
  struct Case {
    const char* what;
    unsigned settingsMode, compressionMode, mailboxMode; // 0: the file is missing
    int levels;
  };
  const Case cases[] = {
      {"all writable", 0666, 0666, 0666, levels(2, 2, 2, 1)},
      {"read-only settings", 0644, 0666, 0666, levels(1, 2, 2, 0)},
      {"no compression file", 0666, 0, 0644, levels(2, 0, 1, 1)},
      {"mailboxes closed to others", 0644, 0644, 0600, levels(1, 1, 0, 0)},
  };
  for (const Case& c : cases) {
    // Starts from an empty folder, as the case without a compression file would otherwise find the
    // one made by the case before it.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    settingsFile("BxSettings.qarv", "[Settings]\r\nVersion=3\r\n", c.settingsMode);
    if (c.compressionMode)
      settingsFile("BxComp.qarv", "[Compression]\r\n", c.compressionMode);
    if (c.mailboxMode)
      settingsFile("BxMail.qarv", "[Mailboxes]\r\n", c.mailboxMode);
    EXPECT_EQ(levelsAs(outsider_), c.levels) << c.what;
  }
}

TEST_F(AdminAppTest, MessagesShowTheirArgumentsAsTheyAre) {
  platform::win::MessageBoxRecorder boxes;
  platform::win::setUserInterface(&boxes);
  platform::win::setThreadHasUser(true);
  // The argument holds format directives itself; it must be inserted as plain text and not be
  // formatted a second time.
  app_->ShowMessage(0, TRUE, "'%s' is not an Exchange Server", "ex%n%s%x");
  // Undone before the checks, because the ASSERT below can leave the test while boxes, a local
  // object, is still installed.
  platform::win::setThreadHasUser(false);
  platform::win::setUserInterface(nullptr);
  auto shown = boxes.boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "'ex%n%s%x' is not an Exchange Server");
}

TEST_F(AdminAppTest, TemporaryProfileNamesDifferWithinASecondAndBetweenConsoles) {
  std::string first = app_->CreateTempProfileName("VoskAdmin");
  std::string second = app_->CreateTempProfileName("VoskAdmin");
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(first.rfind("VoskAdmin", 0), 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(app_->m_tempProfileName, second);

  // Another console, started in the same second.
  // The child is a copy of this process: its copy of the console's application goes
  // first, as a process holds one application object.
  int differs = asUser(member_, [&] {
    app_.reset();
    VoskAdminApp other;
    std::string name = other.CreateTempProfileName("VoskAdmin");
    // The child answers with a number, 0 for success; first and second are readable there because
    // its memory is a copy of the parent's.
    return name != first && name != second ? 0 : 1;
  });
  EXPECT_EQ(differs, 0);
}

TEST_F(AdminAppTest, AProfileListWrittenShorterLeavesNothingOfTheLongerOne) {
  ProfileStringList history("Servers");
  SStringArray five;
  for (const char* name : {"one", "two", "three", "four", "five"})
    five.push_back(name);
  ASSERT_TRUE(history.Write("Name", five));
  SStringArray three;
  // The same names as the first three of the longer list, so only the leftover entries can make a
  // difference.
  three.assign(five.begin(), five.begin() + 3);
  ASSERT_TRUE(history.Write("Name", three));
  SStringArray read;
  history.Read("Name", read);
  EXPECT_EQ(read, three);
  // Entries are numbered from 1, so the fourth and fifth of the longer list were Name4 and Name5;
  // the default comes back only if the shorter write removed them.
  EXPECT_EQ(app_->GetProfileStringA("Servers", "Name4", "gone"), "gone");
  EXPECT_EQ(app_->GetProfileStringA("Servers", "Name5", "gone"), "gone");

  // A gap ends the list.
  app_->WriteProfileString("Servers", "Name5", "after a gap");
  // Name4 is missing, so reading stops after three entries and does not reach Name5.
  history.Read("Name", read);
  EXPECT_EQ(read.size(), 3u);
}

} // namespace

namespace {

// The address is passed twice and the entry id is left empty. Options is not a constructor
// argument and is set afterwards.
std::unique_ptr<ExtendedUserId> mailbox(const char* address, const char* storeDN, int options) {
  auto entry = std::make_unique<ExtendedUserId>(address, ExchangeEntryId(), address, "EX", storeDN);
  entry->Options = options;
  return entry;
}

std::vector<std::string> described(const ExtendedUserIdArray& list) {
  std::vector<std::string> out;
  for (const auto& entry : list)
    out.push_back(entry->Address + "|" + entry->StoreDN + "|" + std::to_string(entry->Options));
  return out;
}

TEST_F(AdminAppTest, MailboxListsRoundTripInTheFileAndInTheProfile) {
  app_->m_currentServer = "BETA";
  // The file starts with a foreign section, which must be gone after the write: the list replaces
  // the whole file.
  settingsFile("BxMail.qarv", "[Other]\r\nKept=no\r\n", 0644);
  ExtendedUserIdArray list;
  list.push_back(mailbox("alice@example.org", "CN=Store1,O=Org", 1));
  list.push_back(mailbox("bob@example.org", "CN=Store1,O=Org", 5));
  list.push_back(mailbox("carol@example.org", "CN=Store2,O=Org", 13));

  // With the flag TRUE and the value 5, the entry whose Options is 5 (bob) is left out. The
  // numbering closes the gap, so carol, third in the list, is stored as entry 1 and Count is 2.
  ASSERT_TRUE(app_->WriteMailboxList("Mailboxes", list, FALSE, TRUE, 5));
  EXPECT_EQ(readFile(folder_ + "/BxMail.qarv"),
            "[Mailboxes]\r\n"
            "Address0=alice@example.org\r\nStoreDN0=CN=Store1,O=Org\r\nOptions0=1\r\n"
            "Address1=carol@example.org\r\nStoreDN1=CN=Store2,O=Org\r\nOptions1=13\r\n"
            "Count=2\r\n")
      << "rewritten whole in CRLF lines, the skipped entry left out and not counted";
  ExtendedUserIdArray read;
  app_->ReadMailboxList("Mailboxes", read, FALSE, 5);
  EXPECT_EQ(described(read), (std::vector<std::string>{"alice@example.org|CN=Store1,O=Org|1",
                                                       "carol@example.org|CN=Store2,O=Org|13"}));

  EXPECT_EQ(VoskAdminApp::JoinUserNames(list),
            "alice@example.org; bob@example.org; carol@example.org");
  EXPECT_EQ(VoskAdminApp::JoinUserNames(ExtendedUserIdArray()), "");

  // The TRUE in third place sends the list to the profile instead of the file, and the FALSE after
  // it leaves no entry out, so bob comes back too.
  ASSERT_TRUE(app_->WriteMailboxList("PermUsers", list, TRUE, FALSE, 0));
  // read still holds the two entries from the file; the comparison passes only if reading replaces
  // them.
  app_->ReadMailboxList("PermUsers", read, TRUE, 5);
  EXPECT_EQ(described(read), described(list));
  EXPECT_EQ(read[2]->Type, "EX");
}

TEST_F(AdminAppTest, AMailboxListThatCannotBeWrittenWholeLeavesTheOldFile) {
  app_->m_currentServer = "BETA";
  // The plain line feeds differ from the CRLF lines a list is written with, so even a rewrite with
  // equal contents would show.
  const std::string old = "[Mailboxes]\nAddress0=old@example.org\nStoreDN0=S\nOptions0=1\nCount=1\n";
  settingsFile("BxMail.qarv", old, 0644);
  ExtendedUserIdArray list;
  // A valid entry comes first, so the failure arises after part of the list could already have
  // been written.
  list.push_back(mailbox("new@example.org", "S", 1));
  list.push_back(mailbox("split\r\nAddress9=x", "S", 1)); // a line break would split it
  EXPECT_FALSE(app_->WriteMailboxList("Mailboxes", list, FALSE, FALSE, 0));
  EXPECT_EQ(readFile(folder_ + "/BxMail.qarv"), old);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "nothing prepared is left behind";
}

} // namespace
