// admin/tests/GroupPage_slapd_test.cpp - the users-group page on a real slapd
//
// The organisation's users group "Plim Users" (alice and bob) in a private slapd, the
// service running as bob (its record's ObjectName on this machine). The page lists the
// group through NetApi32 loaded at run time; Remove asks with the number of users,
// refuses the service's account and removes the others; Add goes on past a user who is
// a member already. An account the directory lets only read is refused at the first
// change.

#include "admin/GroupPage.h"

#include "admin/tests/service_page_fixture.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/registry.h"
#include "platform/win/system_info.h"

namespace {

using platform::directory::testing::DirectoryOrganisation;
using platform::directory::testing::DirectoryShape;
using platform::directory::testing::DirectorySettingsLayout;
using platform::directory::testing::SlapdOptions;
using platform::directory::testing::SlapdServer;

class GroupPageTest : public ServicePageTest {
protected:
  void SetUp() override {
    ServicePageTest::SetUp();
    DirectoryOrganisation org(DirectoryShape::NewerTree);
    org.addSite("First Site");
    org.addServer("First Site", "BETA");
    org.addMailbox("BETA", {"alice", "Alice Archer", "", ""});
    org.addMailbox("BETA", {"bob", "Bob Baker", "", ""});
    org.addMailbox("BETA", {"carol", "Carol Cooper", "", ""});
    org.addDistributionList("Plim Users", {"alice", "bob"});
    SlapdOptions options;
    options.suffixes = {org.suffix()};
    options.initialLdif = org.ldif();
    auto server = SlapdServer::start(options);
    ASSERT_TRUE(server) << server.detail();
    slapd_ = std::move(server.value());
    DirectorySettingsLayout settings;
    settings.servers = {{"DC1", slapd_->ldapiUri()}};
    settings.defaultServer = "DC1";
    ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(settings));
    writeFile(share_ + "BxSettings.qarv",
              "[Settings]\r\nVoskServer=\r\n[Server]\r\nGroup name=Plim Users\r\n");
    // The service's account: this machine's domain and bob.
    char computer[64] = {};
    DWORD size = sizeof computer;
    GetComputerNameA(computer, &size);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\PlimServer", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string account = std::string(computer) + "\\BOB";
    RegSetValueExA(key, "ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>(account.c_str()),
                   static_cast<DWORD>(account.size() + 1));
    RegCloseKey(key);
  }
  void TearDown() override {
    ServicePageTest::TearDown();
    slapd_.reset();
  }
  void select(HWND list, const std::vector<int>& items) {
    for (int n = 0; n < static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)); ++n) {
      LVITEMA state{};
      state.stateMask = LVIS_SELECTED;
      state.state = std::find(items.begin(), items.end(), n) != items.end() ? LVIS_SELECTED : 0;
      SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(&state));
    }
  }

  std::unique_ptr<SlapdServer> slapd_;
};

TEST_F(GroupPageTest, RemoveRefusesTheServicesAccountAndAddGoesOnPastAMember) {
  auto& page = own<GroupPage>();
  HWND hwnd = show(page, GroupPage::Template());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(driver_->text(hwnd), "Vm Users");
  EXPECT_EQ(page.Members(), (std::vector<std::string>{"alice", "bob"}));
  HWND list = GetDlgItem(hwnd, IDC_GROUP_MEMBERS);

  driver_->answerMessageBoxes({IDOK});
  page.OnRemove(); // nothing selected
  select(list, {0, 1});
  ASSERT_EQ(SendMessageA(list, LVM_GETSELECTEDCOUNT, 0, 0), 2);
  driver_->answerMessageBoxes({IDYES, IDOK});
  page.OnRemove();
  driver_->processEvents();
  EXPECT_EQ(page.Members(), std::vector<std::string>{"bob"}) << "alice removed, bob kept";

  // Add: bob is a member already, carol is added after him.
  driver_->whenDialogShows([&](HWND dialog) {
    HWND users = GetDlgItem(dialog, IDC_ADD_USER_LIST);
    select(users, {1, 2}); // bob, carol
    driver_->answerMessageBoxes({IDOK});
    driver_->click(dialog, IDOK);
  });
  page.OnAdd();
  driver_->processEvents();
  EXPECT_EQ(page.Members(), (std::vector<std::string>{"bob", "carol"}));

  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "You must first select a user to remove from the group",
                            "Are you sure you want to remove 2 users from the group?",
                            "You cannot remove user 'bob', it is required by the Brindle Service",
                            "User 'bob' is already in the group"}));
  EXPECT_EQ(driver_->messageBoxes()[1].caption, "Remove Users");
}

// The directory's reader account may read the group but not change it: the first removal
// is told so and the members after it are not tried, the add dialog stays open on the
// refusal, and the group is as it was.
TEST_F(GroupPageTest, WithoutRightsToTheGroupTheFirstChangeIsToldAndTheDialogStaysOpen) {
  DirectorySettingsLayout reader;
  reader.servers = {{"DC1", slapd_->ldapUri()}};
  reader.defaultServer = "DC1";
  reader.bindDn = slapd_->readerDn();
  reader.password = slapd_->readerPassword();
  ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(reader));
  auto& page = own<GroupPage>();
  HWND hwnd = show(page, GroupPage::Template());
  ASSERT_NE(hwnd, nullptr);
  ASSERT_EQ(page.Members(), (std::vector<std::string>{"alice", "bob"}));
  HWND list = GetDlgItem(hwnd, IDC_GROUP_MEMBERS);

  // alice is refused; bob, the service's account, is never reached.
  select(list, {0, 1});
  driver_->answerMessageBoxes({IDYES, IDOK});
  page.OnRemove();
  driver_->processEvents();
  EXPECT_EQ(page.Members(), (std::vector<std::string>{"alice", "bob"}));

  bool openAfterRefusal = false;
  driver_->whenDialogShows([&](HWND dialog) {
    select(GetDlgItem(dialog, IDC_ADD_USER_LIST), {2}); // carol
    driver_->answerMessageBoxes({IDOK});
    driver_->click(dialog, IDOK);
    openAfterRefusal = IsWindowVisible(dialog) != FALSE;
    driver_->click(dialog, IDCANCEL);
  });
  page.OnAdd();
  driver_->processEvents();
  EXPECT_TRUE(openAfterRefusal);

  // The members as the directory has them now.
  page.OnKillActive();
  ASSERT_TRUE(page.OnSetActive());
  EXPECT_EQ(page.Members(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "Are you sure you want to remove 2 users from the group?",
                            "Sorry, you do not have permissions to make changes to the group.",
                            "Sorry, you do not have permissions to make changes to the group."}));
}

} // namespace
