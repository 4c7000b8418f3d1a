// admin/tests/AdminPolicies_demo_test.cpp - the console's policy screens on the demo
//
// The main job's organisation (slapd with its mailboxes, the store, the share) with its
// compression service running, the share's policy reference folders made by the install
// step, and the console's window driven as an admin drives it: on the Policies tab a
// policy is made through every dialog (criteria, mailboxes and recipients chosen in the
// real address book, a daily schedule, the action), saved by leaving the page, and
// exported on the export page. What the screens wrote is what the policy model loads
// and what the service's due test takes. Needs root (the service manager).

#include "admin/NewAdmin.h"
#include "admin/PolicyCriteriaDlg.h"
#include "admin/PolicyDefinitionDlg.h"
#include "admin/PolicyExport.h"
#include "admin/PolicySchedule.h"
#include "admin/PolicyWhere.h"
#include "admin/VoskAdminApp.h"
#include "admin/policy_page1.h"
#include "admin/tests/demo_organisation_test.h"

#include "policy/PolicyCriteria.h"
#include "policy/PolicyPropertyTable.h"
#include "policy/Schedule.h"

#include "platform/mapi/address_ui.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_test_driver_pickers.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

using admintest::isRoot;

class AdminPoliciesDemoTest : public admintest::DemoConsoleTest<AdminPoliciesDemoTest> {
protected:
  static void SetUpTestSuite() {
    StartOrganisation("plim-adminpolicies");
    if (!isRoot() || share_.empty())
      return;
    std::ofstream(share_ + "/BxPolicy.qarv", std::ios::binary) << "[Policy]\r\n";
    const std::string install = std::string("bash '") + PLIM_SOURCE_DIR +
                                "/admin/deploy/install-policy-references.sh' --share '" + share_ +
                                "' --admins root";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
  }
  static void TearDownTestSuite() { StopOrganisation(); }

  // The console with the policy pages; `drive` runs once the admin has logged on to ALPHA.
  void runConsole(const std::function<void(HWND main)>& drive) {
    NewAdminPages pages;
    pages.policyList = {&policies_, policy_page1::Template(), IDD_POLICY_PAGE};
    pages.policyExport = {&exporter_, PolicyExport::Template(), IDD_POLICY_EXPORT};
    DemoConsoleTest::runConsole(pages, drive);
  }
  // Picks `name` in the address book's chooser that the click on `button` opens.
  void choose(HWND dialog, int button, const std::string& name, std::string* caption) {
    driver_.whenDialogShows([&, name, caption](HWND chooser) {
      *caption = driver_.text(chooser);
      HWND entries = GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_LIST);
      views_.selectListItem(entries, views_.listRowOf(entries, name));
      driver_.click(chooser, platform::mapi::IDC_ADDRESS_WELL_BUTTON);
      driver_.click(chooser, IDOK);
    });
    driver_.click(dialog, button);
  }
  static int firstTextLine(HWND criteria) {
    HWND combo = GetDlgItem(criteria, IDC_CRITERIA_PROPERTY);
    const int count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      const int row = static_cast<int>(SendMessageA(combo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0));
      if (row >= 0 && PolicyPropertyTable[row].valueType == kPolicyValueText)
        return i;
    }
    return -1;
  }

  policy_page1 policies_;
  PolicyExport exporter_;
};

TEST_F(AdminPoliciesDemoTest, APolicyMadeOnThePoliciesTabIsLoadedScheduledAndExported) {
  const std::string exported = top_->path() + "/demo-policies.bxe";
  std::string mailboxCaption, recipientCaption, mailboxNames, recipientNames, scheduleText;
  std::vector<std::string> rows, tabs;
  bool enabled = false;
  runConsole([&](HWND main) {
    tabs = window_->TabTexts();
    ASSERT_TRUE(clickTab(main, "Policies"));
    HWND page = policies_.GetSafeHwnd();
    driver_.whenDialogShows([&](HWND definition) {
      driver_.retype(GetDlgItem(definition, IDC_DEFINITION_NAME), "Big attachments");
      driver_.whenDialogShows([&](HWND criteria) {
        driver_.select(GetDlgItem(criteria, IDC_CRITERIA_PROPERTY), firstTextLine(criteria));
        driver_.retype(GetDlgItem(criteria, IDC_CRITERIA_VALUE), "report");
        driver_.click(criteria, IDC_CRITERIA_ADD);
        driver_.click(criteria, IDOK);
      });
      driver_.click(definition, IDC_DEFINITION_CRITERIA);
      driver_.whenDialogShows([&](HWND where) {
        driver_.click(where, IDC_WHERE_MAILBOXES_NONE + 1);
        choose(where, IDC_WHERE_MAILBOX_BROWSE, "Alice Able", &mailboxCaption);
        mailboxNames = driver_.text(GetDlgItem(where, IDC_WHERE_MAILBOX_NAMES));
        driver_.click(where, IDOK);
      });
      driver_.click(definition, IDC_DEFINITION_WHERE);
      driver_.whenDialogShows([&](HWND schedule) {
        driver_.click(schedule, IDC_SCHEDULE_NEVER + 1); // every day
        driver_.retype(GetDlgItem(schedule, IDC_SCHEDULE_HOUR), "4");
        driver_.retype(GetDlgItem(schedule, IDC_SCHEDULE_MINUTE), "30");
        choose(schedule, IDC_SCHEDULE_RECIPIENTS, "Bob Baker", &recipientCaption);
        recipientNames = driver_.text(GetDlgItem(schedule, IDC_SCHEDULE_RECIPIENT_NAMES));
        driver_.click(schedule, IDOK);
      });
      driver_.click(definition, IDC_DEFINITION_SCHEDULE);
      enabled = driver_.isChecked(GetDlgItem(definition, IDC_DEFINITION_ENABLED));
      scheduleText = driver_.text(GetDlgItem(definition, IDC_DEFINITION_SCHEDULE_TEXT));
      driver_.click(definition, IDOK);
    });
    driver_.click(page, IDC_POLICY_NEW);
    // The export page, beside the list: leaving the list saves the policy.
    driver_.selectPage(GetParent(page), 1);
    HWND exportPage = exporter_.GetSafeHwnd();
    HWND list = GetDlgItem(exportPage, IDC_EXPORT_LIST);
    for (int r = 0; r < static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0)); ++r) {
      char text[128] = {};
      SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(text));
      rows.push_back(text);
    }
    platform::ui::clickListItem(list, 0);
    driver_.retype(GetDlgItem(exportPage, IDC_EXPORT_FILE), exported);
    driver_.answerMessageBoxes({IDOK});
    driver_.click(exportPage, IDC_EXPORT_EXPORT);
  });
  EXPECT_NE(std::find(tabs.begin(), tabs.end(), "Policies"), tabs.end());
  EXPECT_EQ(mailboxCaption, "Choose mailboxes");
  EXPECT_EQ(recipientCaption, "Choose addresses");
  EXPECT_EQ(mailboxNames, "Alice Able");
  EXPECT_EQ(recipientNames, "Bob Baker");
  EXPECT_TRUE(enabled) << "a schedule other than Never enables the policy";
  EXPECT_FALSE(scheduleText.empty());
  EXPECT_EQ(rows, std::vector<std::string>{"Big attachments"});

  CPolicyCriteria made("ALPHA");
  ASSERT_EQ(made.LoadCriteria("Big attachments", FALSE), kPolicyLoaded);
  EXPECT_TRUE(made.GetEnabled());
  ASSERT_EQ(made.Where.PolicyMailboxes.size(), 1u);
  EXPECT_NE(made.Where.PolicyMailboxes[0]->Address.find("cn=alice"), std::string::npos)
      << made.Where.PolicyMailboxes[0]->Address;
  const CSchedule& when = made.GetSchedule();
  EXPECT_EQ(when.RegularWhat, kScheduleEveryDay);
  EXPECT_EQ(when.RegularWhenHour, 4);
  EXPECT_EQ(when.RegularWhenMinute, 30);
  ASSERT_EQ(when.Addresses.size(), 1u);
  EXPECT_EQ(when.Addresses[0]->GetName(), "Bob Baker");
  // The service's due test: tomorrow at 04:30, not at 04:31.
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  const auto due = LocalTimeValue(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, 4, 30);
  ASSERT_TRUE(due);
  EXPECT_EQ(when.IsDue(*due + 86400), 1);
  EXPECT_EQ(when.IsDue(*due + 86400 + 60), 0);

  EXPECT_EQ(GetPrivateProfileIntA("Policy", "PolicyCount", 0, exported.c_str()), 1u);
  CPolicyCriteria back("OTHER");
  EXPECT_EQ(back.ImportPolicy(exported, "Big attachments", 0), 1);
  EXPECT_EQ(back.GetCriteriaText(), made.GetCriteriaText());
  ASSERT_EQ(back.Where.PolicyMailboxes.size(), 1u);
  EXPECT_EQ(back.Where.PolicyMailboxes[0]->Address, made.Where.PolicyMailboxes[0]->Address);
}

} // namespace
