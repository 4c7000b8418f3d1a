// admin/tests/PolicyHistory_test.cpp - result files of a policy's runs: their times, their
// raw data and the viewer that shows them

#include "admin/PolicyHistory.h"

#include "policy/PolicyCriteria.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>


namespace {

namespace fs = std::filesystem;

// Follows the result files of policy runs from their names to the screen: the time read from a
// name, the list of a policy's files, the path of the raw data, the start of a viewer, and the
// dialog that joins these. The fixtures build on one another, the dialog's adding a driver and a
// viewer script to the one that writes files on ALPHA's share. The viewer runs on its own, so
// tests wait for the file in which it records its arguments. A ZoneAndLocale object must live as
// long as weekday and month texts are compared; its destructor unsets TZ.
class ZoneAndLocale {
public:
  ZoneAndLocale() {
    setenv("TZ", "Europe/London", 1);
    tzset();
    std::setlocale(LC_TIME, "C");
  }
  ~ZoneAndLocale() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(PolicyHistoryNames, TheRunTimeFromTheEndOfTheName) {
  ZoneAndLocale zone;
  // With policy true the name ends in yymmddhh, with or without minutes, and a full hour is shown
  // without them. With policy false seconds follow, and the text before the last $ is the name;
  // without a $ the whole file name is used. Years 00 and 99 give 2000 and 1999, and 39 is
  // unknown. Hour 25 is carried over: 25:30 on 25 Dec reads 1:30 AM on 26 Dec, but month 00 is
  // unknown.
  struct Case {
    const char* name;
    bool policy;
    const char* text;
  } cases[] = {
      {"name_0912251430.htm", true, "2:30 PM on Fri 25 Dec 2009"},
      {"name09122514.log", true, "2 PM on Fri 25 Dec 2009"},
      {"Big_mail_0001010900.log", true, "9 AM on Sat 01 Jan 2000"},
      {"name_9912251400.htm", true, "2 PM on Sat 25 Dec 1999"},
      {"name_0912252530.htm", true, "1:30 AM on Sat 26 Dec 2009"},
      {"name_09ab251430.htm", true, "Unknown"},
      {"name_ab12251430.htm", true, "Unknown"},
      {"name_3912251430.htm", true, "Unknown"},
      {"name_0900251430.htm", true, "Unknown"},
      {"a.htm", true, "Unknown"},
      {"Weekly$091225143005.htm", false, "Weekly at 14:30 on Fri 25 Dec 2009"},
      {"A$b$091225143005.log", false, "A$b at 14:30 on Fri 25 Dec 2009"},
      {"091225143005.log", false, "091225143005.log at 14:30 on Fri 25 Dec 2009"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PolicyRunText(c.name, c.policy), c.text) << c.name;
}

// Adds the result folder of one policy to the scratch share, where spaces in a policy's name are
// underscores.
class PolicyHistoryFilesTest : public platform::win::test::ScratchMachines {
protected:
  void SetUp() override {
    ScratchMachines::SetUp();
    share_ = alpha_ + "/shares/Add-ins/PlimServer";
    fs::create_directories(share_ + "/Big_mail");
  }
  void touch(const std::string& relative) {
    writeFile(share_ + "/" + relative, "x");
    // Creation times far enough apart for the order to be certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string share_;
};

TEST_F(PolicyHistoryFilesTest, LogsThenPagesNewestFirstWithTheirRawData) {
  ZoneAndLocale zone;
  // Files are created in the order of the times in their names, so both orders agree on which is
  // newest.
  touch("Big_mail/Big_mail_0912251430.log");
  touch("Big_mail/Big_mail_0912261430.htm");
  touch("Big_mail/Big_mail_0912271430.html"); // not a result page
  touch("Big_mail/Big_mail_0912281430.log");
  touch("Big_mail/notes.txt");
  const auto files = FindPolicyRunFiles("ALPHA", "Big_mail");
  // The .html and .txt files are left out. The check stops the test before the list is indexed.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].text, "2:30 PM on Mon 28 Dec 2009");
  // The page stands between the two logs, so the order is by time across both kinds of file.
  EXPECT_EQ(files[1].text, "2:30 PM on Sat 26 Dec 2009");
  EXPECT_EQ(files[2].text, "2:30 PM on Fri 25 Dec 2009");
  EXPECT_EQ(files[1].path, "\\\\ALPHA\\Add-ins\\PlimServer\\Big_mail\\Big_mail_0912261430.htm");
  // A policy without a folder gives an empty list.
  EXPECT_TRUE(FindPolicyRunFiles("ALPHA", "Nothing").empty());
}

TEST_F(PolicyHistoryFilesTest, RawDataCandidatesInTheirOrder) {
  const std::string page = "\\\\ALPHA\\Add-ins\\PlimServer\\Big_mail\\Big_mail_0912251430.htm";
  const std::string P = "\\\\ALPHA\\Add-ins\\PlimServer\\";
  // None exists: the last candidate is kept.
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "Big_mail", page), P + "Audit\\Big_mail\\policy912251430.csv");
  // From here the candidates are created from the last to the first, and each new file must
  // displace the answer before it.
  fs::create_directories(share_ + "/Audit/Big_mail");
  // In the Audit names the time stamp stands without its leading zero: 0912251430 becomes
  // 912251430.
  writeFile(share_ + "/Audit/Big_mail/Big_mail912251430.csv", "a");
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "Big_mail", page), P + "Audit\\Big_mail\\Big_mail912251430.csv");
  fs::create_directories(share_ + "/PolicyData/Big_mail");
  // The PolicyData candidate carries the page's own name, leading zero included, and wins over the
  // Audit file that still exists.
  writeFile(share_ + "/PolicyData/Big_mail/Big_mail_0912251430.csv", "a");
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "Big_mail", page),
            P + "PolicyData\\Big_mail\\Big_mail_0912251430.csv");
  // Manually started policies: PolicyData, then Audit beside RunOnce's own path.
  const std::string once = P + "RunOnce\\Weekly$091225143005.htm";
  // No raw data exists for this run, so the expected path is again the last candidate. The policy
  // name is empty, and RunOnce in the page's path takes its place.
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "", once), P + "Audit\\RunOnce\\Weekly$091225143005.csv");
}

// A viewer that writes the arguments it was given, one a line.
class PolicyViewerTest : public platform::win::test::ScratchAccounts {
protected:
  static bool waitForFile(const std::string& path) {
    // Waits up to 500 times 10 ms, about five seconds, for the separately running viewer.
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The file exists as soon as the script opens it, so a short wait lets the script finish
    // writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(path);
  }
};

TEST_F(PolicyViewerTest, TheViewerGetsThePathAsOneArgumentAndUnreadableFilesAreNotOpened) {
  const std::string share = alpha_ + "/shares/Add-ins/PlimServer/Odd";
  fs::create_directories(share);
  // Passed through a shell, this name would be split at its blanks and $(touch pwned) would create
  // a file.
  const std::string name = "a b $(touch pwned) 'q'_0912251430.htm";
  writeFile(share + "/" + name, "<html/>");
  const std::string seen = top_ + "/seen.txt";
  const std::string viewer = top_ + "/viewer.sh";
  // Writes one line per argument, so a path that had been split would leave several lines instead
  // of one.
  writeFile(viewer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >>'" + seen + "'; done\n");
  fs::permissions(viewer, fs::perms(0755));
  const std::string path = "\\\\ALPHA\\Add-ins\\PlimServer\\Odd\\" + name;

  // A viewer that cannot start is passed over.
  EXPECT_TRUE(ViewPolicyFile(path, {top_ + "/no-such-viewer", viewer}));
  ASSERT_TRUE(waitForFile(seen));
  // The viewer receives the local path that belongs to the UNC path, in one piece.
  EXPECT_EQ(readFile(seen), share + "/" + name + "\n");
  EXPECT_FALSE(fs::exists(top_ + "/pwned"));
  EXPECT_FALSE(fs::exists(share + "/pwned"));

  // The outsider may not read the share's files: nothing is started.
  fs::remove(seen);
  // Leaves reading and writing to the owner alone, so the outsider is shut out.
  fs::permissions(share + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(asUser(outsider_, [&] { return ViewPolicyFile(path, {viewer}) ? 1 : 0; }), 0);
  EXPECT_FALSE(ViewPolicyFile(path + ".missing", {viewer}));
  // A viewer started by mistake would write with a delay; without the wait its missing file would
  // prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(seen));
}

} // namespace

namespace {

// The dialog on real widgets, over ALPHA's share.
class PolicyHistoryDialogTest : public PolicyHistoryFilesTest {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    PolicyHistoryFilesTest::SetUp();
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
    viewer_ = top_ + "/viewer.sh";
    seen_ = top_ + "/seen.txt";
    // Records just the first argument, which is enough to tell which file was opened.
    writeFile(viewer_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + seen_ + "'\n");
    fs::permissions(viewer_, fs::perms(0755));
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    PolicyHistoryFilesTest::TearDown();
  }
  INT_PTR run(const CPolicyCriteria& policy, const std::function<void(HWND)>& drive) {
    PolicyHistory history(&policy, "ALPHA");
    // Replaces the viewers the dialog would try, so that opening a file runs the script and leaves
    // a trace in seen_.
    history.m_viewers = {viewer_};
    driver_->whenDialogShows(drive);
    return history.DoModal(nullptr);
  }
  std::unique_ptr<platform::ui::TestDriver> driver_;
  std::string viewer_, seen_;
};

TEST_F(PolicyHistoryDialogTest, NoFilesNothingToViewAndAFileTheAdminMayNotReadKeepsTheDialog) {
  CPolicyCriteria none("ALPHA");
  none.SetName("Nothing run");
  std::string row, title;
  // Both start enabled, so the checks pass only if the dialog was really read.
  bool results = true, raw = true;
  run(none, [&](HWND dialog) {
    title = driver_->text(dialog);
    // LB_GETTEXT is not told the size of the buffer, so this has to be large enough for the
    // placeholder line.
    char text[64] = {};
    SendMessageA(GetDlgItem(dialog, IDC_HISTORY_LIST), LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
    row = text;
    results = driver_->isEnabled(GetDlgItem(dialog, IDC_HISTORY_RESULTS));
    raw = driver_->isEnabled(GetDlgItem(dialog, IDC_HISTORY_RAW));
    // The list's one line is a placeholder. Double-clicking it must start no viewer and leave the
    // dialog open for the Cancel below.
    driver_->doubleClick(GetDlgItem(dialog, IDC_HISTORY_LIST), 0);
    driver_->click(dialog, IDCANCEL);
  });
  EXPECT_EQ(title, "View results for Nothing run");
  EXPECT_EQ(row, kNoFilesToView);
  EXPECT_FALSE(results);
  EXPECT_FALSE(raw);
  EXPECT_FALSE(fs::exists(seen_));

  // The raw data is missing: told, and the dialog stays; the page opens and closes it.
  ZoneAndLocale zone;
  touch("Big_mail/Big_mail_0912251430.htm");
  CPolicyCriteria policy("ALPHA");
  policy.SetName("Big mail");
  // One answer for the box about the missing raw data; the page itself opens without a question.
  driver_->answerMessageBoxes({IDOK});
  bool stayed = false;
  const INT_PTR result = run(policy, [&](HWND dialog) {
    driver_->click(dialog, IDC_HISTORY_RAW);
    stayed = driver_->isVisible(dialog);
    driver_->click(dialog, IDC_HISTORY_RESULTS);
  });
  EXPECT_TRUE(stayed);
  // Opening the page ends the dialog with IDOK, although the attempt before it failed.
  EXPECT_EQ(result, IDOK);
  ASSERT_EQ(driver_->messageBoxes().size(), 1u);
  EXPECT_EQ(driver_->messageBoxes()[0].text, kResultsNotAvailable);
  // The dialog may close before the script has written, so this waits up to 200 times 10 ms, about
  // two seconds.
  for (int i = 0; i < 200 && !fs::exists(seen_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(seen_), share_ + "/Big_mail/Big_mail_0912251430.htm\n");
}

} // namespace
