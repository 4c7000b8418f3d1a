// admin/tests/OddsPage_test.cpp - the scope page and the continuous-tasks page on BETA's files

#include "admin/OddsPage.h"

#include "admin/tests/service_page_fixture.h"

#include "platform/ui/ui_message_box.h"
#include "platform/win/profile.h"

#include <filesystem>

namespace {

// Drives the scope page and the continuous-tasks page as a user would and compares the settings
// files on the share with what the controls showed. Each test writes its file and sets the access
// it needs before show, because the page takes its state from them. Leaving the page through
// OnKillActive checks the input and saves it, so the files are read only after that call.
class OddsPageTest : public ServicePageTest {
protected:
  // Reads the file itself, not the page. Passing -1 as absent tells a missing key from a stored 0,
  // and the cast turns the unsigned result back into -1.
  int setting(const char* key, int absent) {
    return static_cast<int>(
        GetPrivateProfileIntA("Settings", key, absent, (share_ + "BxSettings.qarv").c_str()));
  }
};

// The stored scopes 2 and 0 come out as 2, shown as the replicas choice, and both keys get that
// value when the page is left. Choosing the server then writes 0 to both.
TEST_F(OddsPageTest, DifferingScopesAreMergedAndBothKeysWritten) {
  writeFile(share_ + "BxSettings.qarv",
            "[Settings]\r\nVoskServer=\r\nProcessingScope=2\r\nAllMboxesMeansSite=0\r\n"
            "[Server]\r\nPlatinum=1\r\n");
  app_->m_writable = 1;
  auto& page = own<OddsPage>();
  // The message comes up while the page is being shown, so its answer has to be queued first.
  driver_->answerMessageBoxes({IDOK});
  HWND hwnd = show(page, OddsPage::Template());
  driver_->processEvents();
  ASSERT_EQ(boxTexts().size(), 1u);
  // Finding the text at position 0 means the message starts with it; the rest is left open.
  EXPECT_EQ(boxTexts()[0].rfind("Your current configuration has the 'mailboxes' setting", 0), 0u);
  EXPECT_TRUE(driver_->isChecked(GetDlgItem(hwnd, IDC_ODDS_REPLICAS)));
  EXPECT_TRUE(enabled(hwnd, IDC_ODDS_SITE));
  EXPECT_FALSE(enabled(hwnd, IDC_ODDS_PORT)) << "Exchange 2000 and later: the directory's port";
  ASSERT_TRUE(page.OnKillActive());
  EXPECT_EQ(setting("ProcessingScope", -1), 2);
  EXPECT_EQ(setting("AllMboxesMeansSite", -1), 2);
  driver_->click(hwnd, IDC_ODDS_SERVER);
  ASSERT_TRUE(page.OnKillActive());
  EXPECT_EQ(setting("ProcessingScope", -1), 0);
  EXPECT_EQ(setting("AllMboxesMeansSite", -1), 0);
}

TEST_F(OddsPageTest, AReadOnlySettingsFileIsNotWritten) {
  writeFile(share_ + "BxSettings.qarv",
            "[Settings]\r\nVoskServer=\r\nProcessingScope=1\r\nAllMboxesMeansSite=1\r\n");
  const std::string before = readFile(share_ + "BxSettings.qarv");
  app_->m_access.settings = kReadOnly;
  auto& page = own<OddsPage>();
  HWND hwnd = show(page, OddsPage::Template());
  for (int id : {IDC_ODDS_SERVER, IDC_ODDS_SITE, IDC_ODDS_REPLICAS, IDC_ODDS_PORT})
    EXPECT_FALSE(enabled(hwnd, id)) << id;
  EXPECT_TRUE(page.OnKillActive());
  // Comparing the whole text catches a change to any key, not just to the two scopes.
  EXPECT_EQ(readFile(share_ + "BxSettings.qarv"), before);
}

TEST_F(OddsPageTest, TheContinuousTasksPageChecksThePollTimeAndHours) {
  app_->m_access.schedule = kReadWrite;
  auto& page = own<ConfigPage>();
  HWND hwnd = show(page, ConfigPage::Template());
  EXPECT_EQ(text(hwnd, IDC_CONFIG_POLL), "5");
  struct Case {
    int id;
    const char* value;
    const char* message;
  } cases[] = {
      {IDC_CONFIG_POLL, "0", "The frequency specified for continuous tasks is invalid"},
      {IDC_CONFIG_POLL, "1441", "The frequency specified for continuous tasks is invalid"},
      {IDC_CONFIG_START, "24", "The start hour specified is invalid"},
      {IDC_CONFIG_END, "25", "The end hour specified is invalid"},
  };
  // Each wrong value must keep the page open with its own message. The good value is put back
  // afterwards, so that the next case fails on its own field alone.
  for (const Case& c : cases) {
    std::string good = text(hwnd, c.id);
    driver_->retype(GetDlgItem(hwnd, c.id), c.value);
    driver_->answerMessageBoxes({IDOK});
    size_t before = driver_->messageBoxes().size();
    EXPECT_FALSE(page.OnKillActive()) << c.value;
    driver_->processEvents();
    // The driver keeps the boxes of earlier cases, so one more than before is expected, not a
    // total of one.
    ASSERT_EQ(driver_->messageBoxes().size(), before + 1);
    EXPECT_EQ(boxTexts().back(), c.message);
    driver_->retype(GetDlgItem(hwnd, c.id), good);
  }
  EXPECT_FALSE(std::filesystem::exists(share_ + "BxSched.qarv")) << "nothing written yet";
  driver_->retype(GetDlgItem(hwnd, IDC_CONFIG_START), "20");
  EXPECT_EQ(text(hwnd, IDC_CONFIG_END), "20") << "the end follows a later start";
  // The highest poll time accepted, one below the 1441 refused above. Equal start and end hours of
  // 20 are accepted as well.
  driver_->retype(GetDlgItem(hwnd, IDC_CONFIG_POLL), "1440");
  ASSERT_TRUE(page.OnKillActive());
  const std::string sched = share_ + "BxSched.qarv";
  EXPECT_EQ(GetPrivateProfileIntA("Schedule", "GeneralPollTime", 0, sched.c_str()), 1440u);
  EXPECT_EQ(GetPrivateProfileIntA("Schedule", "ContinuousStartHour", 0, sched.c_str()), 20u);
  EXPECT_EQ(GetPrivateProfileIntA("Schedule", "ContinuousEndHour", 0, sched.c_str()), 20u);
}

} // namespace
