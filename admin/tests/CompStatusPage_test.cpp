// admin/tests/CompStatusPage_test.cpp - the compression status page over a stand-in service
//
// The poll's answers at both access levels, Start's preconditions, the log's re-reads on
// the stepped clock with every character kept, and a failed poll. Start and Stop of a
// real run against the running service are AdminServicePages_demo_test's.

#include "admin/CompStatusPage.h"

#include "admin/tests/service_page_fixture.h"

#include "platform/ui/ui_message_box.h"

#include <filesystem>

namespace {

// Drives the compression status page through its timer, its Start and Stop handlers and its log
// box, with the service's answers set by the test. A test creates the page with own, shows it,
// calls step to let poll ticks fall due and then reads the controls. The access level sits in app_
// and the log and settings files under share_, so a test changes them between ticks or presses and
// checks what the page makes of them next.
class CompStatusPageTest : public ServicePageTest {
protected:
  std::string log() const { return share_ + "compression.log"; }
  // Rewrites the log with `text`, its last-write time set to `stamp` (seconds).
  void writeLog(const std::string& text, int stamp) {
    writeFile(log(), text);
    // The stamp is set after the write, because writing the file sets its time to the present. The
    // tests use whether two stamps are equal or differ, so the large base just keeps them fixed
    // from run to run.
    std::filesystem::last_write_time(
        log(), std::filesystem::file_time_type(std::chrono::seconds(1700000000 + stamp)));
  }
  // Replaces the whole file, so no key survives from an earlier case. The values are text so that
  // a case can leave the root ID empty. Folders "1" means no public folders and "0" means the one
  // folder named by the root ID.
  void settings(const char* folders, const char* root, const char* mailboxes) {
    writeFile(share_ + "BxComp.qarv", std::string("[Compression]\r\nCompressWhatFolders=") +
                                          folders + "\r\nCompressWhatFolderRootID=" + root +
                                          "\r\nCompressWhatMBoxes=" + mailboxes + "\r\n");
  }
};

TEST_F(CompStatusPageTest, ThePollShowsTheRunAndOffersWhatTheAccessLevelAllows) {
  // Answer 2 is another task on the service: the page shows it as "Not running" and still offers
  // Start, and the refusal comes when Start is pressed. With read-only access neither button is
  // enabled, whatever the answer.
  struct Case {
    LONG answer;
    int access;
    const char* status;
    bool start, stop;
  } cases[] = {
      {0, kReadWrite, "Not running", true, false}, {1, kReadWrite, "Running", false, true},
      {2, kReadWrite, "Not running", true, false}, {0, kReadOnly, "Not running", false, false},
      {1, kReadOnly, "Running", false, false},     {2, kReadOnly, "Not running", false, false},
  };
  auto& page = own<CompStatusPage>();
  HWND hwnd = show(page, CompStatusPage::Template());
  // Until the first tick there is no answer to go by, so the status is unknown and Start is held
  // back.
  EXPECT_EQ(text(hwnd, IDC_COMP_STATUS), "Unknown");
  EXPECT_FALSE(enabled(hwnd, IDC_COMP_START));
  for (const Case& c : cases) {
    standIn().running = c.answer;
    app_->m_access.compression = c.access;
    // The two steps add up to one period of 1000 ms, so the next case starts just after a tick and
    // its 999 ms again fall short of the following one.
    EXPECT_EQ(step(999), 0) << "a tick every second";
    EXPECT_EQ(step(1), 1);
    EXPECT_EQ(text(hwnd, IDC_COMP_STATUS), c.status) << c.answer << " at " << c.access;
    EXPECT_EQ(enabled(hwnd, IDC_COMP_START), c.start) << c.answer << " at " << c.access;
    EXPECT_EQ(enabled(hwnd, IDC_COMP_STOP), c.stop) << c.answer << " at " << c.access;
  }
  // Leaving the page stops the timer.
  int polls = standIn().polls;
  page.OnKillActive();
  EXPECT_EQ(step(5000), 0);
  EXPECT_EQ(standIn().polls, polls);
}

TEST_F(CompStatusPageTest, StartRunsOnlyWithNothingRunningAndSomethingChosen) {
  // In the "no contact" row the poll made by Start fails, so no start is sent. In "start refused"
  // the poll succeeds and the start call itself fails, so it still counts as one. That row follows
  // the failed contact, so it also needs the page to recover on the next press.
  struct Case {
    const char* what;
    LONG running;
    HRESULT poll, start;
    const char *folders, *root, *mailboxes;
    int starts;
    const char* message; // "" for none
  } cases[] = {
      {"mailboxes chosen", 0, S_OK, S_OK, "1", "", "1", 1, ""},
      {"a selected folder", 0, S_OK, S_OK, "0", "0001AB", "0", 1, ""},
      {"another task", 2, S_OK, S_OK, "1", "", "1", 0,
       "You cannot start Compression as there is another task currently running on the Plim "
       "Compression Service"},
      {"no folder chosen", 0, S_OK, S_OK, "0", "", "1", 0,
       "As you have opted to process a selected folder, you must specify which public folder to "
       "compress. Go to the 'Compression Settings' page and click on the 'Configure' button"},
      {"nothing chosen", 0, S_OK, S_OK, "1", "", "0", 0,
       "You have not selected to process any mailboxes or public folders. Click on 'Configure "
       "what to compress' on the 'Compression Settings' page."},
      {"no contact", 0, E_FAIL, S_OK, "1", "", "1", 0,
       "There has been a problem trying to contact the server - error=0x80004005"},
      {"start refused", 0, S_OK, E_ACCESSDENIED, "1", "", "1", 1,
       "Failed to contact the server to start compression - error 80070005"},
  };
  auto& page = own<CompStatusPage>();
  HWND hwnd = show(page, CompStatusPage::Template());
  for (const Case& c : cases) {
    settings(c.folders, c.root, c.mailboxes);
    standIn().running = c.running;
    standIn().pollResult = c.poll;
    standIn().startResult = c.start;
    standIn().starts = 0;
    // The driver keeps the boxes of earlier cases, so a new one is recognised by the count having
    // grown. Without this a silent case would be credited with the previous case's message.
    size_t before = driver_->messageBoxes().size();
    driver_->answerMessageBoxes({IDOK});
    // The handler is called directly, so its own checks are tested and not the button's disabled
    // state; no tick has enabled Start here.
    page.OnCompStart();
    driver_->processEvents();
    EXPECT_EQ(standIn().starts, c.starts) << c.what;
    auto texts = boxTexts();
    std::string shown = texts.size() > before ? texts.back() : "";
    EXPECT_EQ(shown, c.message) << c.what;
    EXPECT_EQ(text(hwnd, IDC_COMP_STATUS), "Initialising") << c.what;
  }
  standIn().pollResult = S_OK;
  page.OnCompStop();
  // The stop count is not reset in the loop, so 1 also shows that no Start led to a stop.
  EXPECT_EQ(standIn().stops, 1);
}

TEST_F(CompStatusPageTest, TheLogIsReadAgainOnTheThreeTicksAfterAChangeWithEveryCharacter) {
  auto& page = own<CompStatusPage>();
  HWND hwnd = show(page, CompStatusPage::Template());
  auto shown = [&] { return text(hwnd, IDC_COMP_LOG); };
  step(1000);
  EXPECT_EQ(shown(), "No compression has been started");
  // Long enough to show up a reader that cuts or splits lines at a small fixed buffer.
  const std::string longLine(600, 'x');
  writeLog("Compressing\n" + longLine + "\nFolders: 3", 1);
  step(1000);
  EXPECT_EQ(shown(), "Compressing\r\n" + longLine + "\r\nFolders: 3")
      << "long and unended lines whole";
  // The same last-write time: read again on three ticks, then no more.
  for (int tick = 1; tick <= 4; ++tick) {
    // The tick before this loop read the log because its stamp was new. Three more ticks read it
    // again with the stamp unchanged, so text added under the same time is still picked up. On the
    // fourth the file holds "tick 4" while the page keeps "tick 3".
    writeLog("tick " + std::to_string(tick), 1);
    step(1000);
    EXPECT_EQ(shown(), tick <= 3 ? "tick " + std::to_string(tick) : "tick 3") << tick;
  }
  // A different stamp brings the reading back after the re-reads have run out.
  writeLog("changed", 2);
  step(1000);
  EXPECT_EQ(shown(), "changed");
  std::filesystem::remove(log());
  step(1000);
  EXPECT_EQ(shown(), "No compression has been started");
}

TEST_F(CompStatusPageTest, AFailedPollStopsTheTimerAndLeavesTheStatusUnknown) {
  auto& page = own<CompStatusPage>();
  HWND hwnd = show(page, CompStatusPage::Template());
  step(1000);
  EXPECT_EQ(text(hwnd, IDC_COMP_STATUS), "Not running");
  standIn().pollResult = E_FAIL;
  // The answer has to be in place before the step, since the tick itself leads to the message box.
  driver_->answerMessageBoxes({IDOK});
  step(1000);
  driver_->processEvents();
  ASSERT_FALSE(boxTexts().empty());
  EXPECT_EQ(boxTexts().back(), "There has been a problem trying to contact the server - error=0x80004005");
  EXPECT_EQ(text(hwnd, IDC_COMP_STATUS), "Unknown");
  EXPECT_FALSE(enabled(hwnd, IDC_COMP_START));
  EXPECT_FALSE(enabled(hwnd, IDC_COMP_STOP));
  EXPECT_EQ(app_->CompServer(), nullptr) << "the connection is cleared";
  // Counted after the failure, so the five seconds that follow must add no poll at all.
  int polls = standIn().polls;
  EXPECT_EQ(step(5000), 0) << "the timer is stopped";
  EXPECT_EQ(standIn().polls, polls);
  // Shown again, the page connects again.
  standIn().pollResult = S_OK;
  page.OnSetActive();
  step(1000);
  EXPECT_EQ(text(hwnd, IDC_COMP_STATUS), "Not running");
}

} // namespace
