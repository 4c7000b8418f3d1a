// admin/tests/ServerStatusPage_test.cpp - the server status page on the stepped clock
//
// Its ticks (50 ms, then every 5 s), the service's times ("Never" for none), the
// unreachable latch until Retest, the task history read on from where it ended (a file
// that shrank read again, a long line in pieces) and the viewers handed to the launcher.

#include "admin/ServerStatusPage.h"

#include "admin/CompStatusPage.h"
#include "admin/tests/service_page_fixture.h"

#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_shell.h"

#include <filesystem>
#include <fstream>

namespace {

class ServerStatusPageTest : public ServicePageTest {
protected:
  std::string history() const { return share_ + "TaskHistory.log"; }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next step().
  void append(const std::string& text) { std::ofstream(history(), std::ios::app) << text; }
};

TEST_F(ServerStatusPageTest, TicksAt50MsThenEvery5SecondsWithTheServicesTimes) {
  writeFile(share_ + "BxSettings.qarv",
            "[Settings]\r\nVoskServer=\r\nServerDailyLastProcessedTime=1736503200\r\n"
            "ServerAnyLastProcessedTime=0\r\n");
  // The page shows local time, so the zone is fixed before it is made: 1736503200 is 10:00 UTC on
  // 10 January 2025, and London has no offset in January.
  setenv("TZ", "Europe/London", 1);
  tzset();
  auto& page = own<ServerStatusPage>();
  HWND hwnd = show(page, ServerStatusPage::Template());
  EXPECT_EQ(step(49), 0);
  EXPECT_EQ(step(1), 1) << "the first tick after 50 ms";
  EXPECT_EQ(text(hwnd, IDC_STATUS_SERVICE), "Running");
  EXPECT_EQ(text(hwnd, IDC_STATUS_COMPRESSION), "Not running");
  EXPECT_EQ(text(hwnd, IDC_STATUS_SCHEDULE_CHECK), "10:00:00 on Friday 10 January, 2025");
  EXPECT_EQ(text(hwnd, IDC_STATUS_HEARTBEAT), "Never");
  EXPECT_EQ(step(4999), 0);
  // Changed 1 ms before the tick is due, so "Running" below can only come from a fresh poll.
  standIn().running = 1;
  EXPECT_EQ(step(1), 1) << "then every 5 s";
  EXPECT_EQ(text(hwnd, IDC_STATUS_COMPRESSION), "Running");
  // The zone belongs to the whole process and would carry over into later tests.
  unsetenv("TZ");
  tzset();
}

TEST_F(ServerStatusPageTest, AnUnreachableServiceIsNotAskedAgainUntilRetest) {
  auto& page = own<ServerStatusPage>();
  HWND hwnd = show(page, ServerStatusPage::Template());
  standIn().pollResult = E_FAIL;
  step(50);
  EXPECT_EQ(text(hwnd, IDC_STATUS_SERVICE), "Not running");
  EXPECT_EQ(text(hwnd, IDC_STATUS_COMPRESSION), "Not running");
  // Counted after the failed poll, so that any further poll shows as a difference.
  int polls = standIn().polls;
  // The service answers again from here on; only the latch can keep the page at "Not running".
  standIn().pollResult = S_OK;
  standIn().running = 1;
  step(5000);
  step(5000);
  EXPECT_EQ(standIn().polls, polls) << "the latch holds";
  EXPECT_EQ(text(hwnd, IDC_STATUS_SERVICE), "Not running");
  // Retest polls at once: no step() stands between the click and the new texts.
  driver_->click(hwnd, IDC_STATUS_RETEST);
  EXPECT_EQ(text(hwnd, IDC_STATUS_SERVICE), "Running");
  EXPECT_EQ(text(hwnd, IDC_STATUS_COMPRESSION), "Running");
}

TEST_F(ServerStatusPageTest, TheTaskHistoryIsReadOnFromWhereItEnded) {
  auto& page = own<ServerStatusPage>();
  HWND hwnd = show(page, ServerStatusPage::Template());
  auto shown = [&] { return text(hwnd, IDC_STATUS_HISTORY); };
  step(50);
  EXPECT_EQ(shown(), "");
  append("10:00:00 10/01/25 Service started\n");
  step(5000);
  EXPECT_EQ(shown(), "10:00:00 10/01/25 Service started");
  // A line is taken in pieces of at most 1023 characters, so 1500 come out as 1023 and 477.
  const std::string line(1500, 'y');
  append(line + "\nhalf a li");
  step(5000);
  EXPECT_EQ(shown(), "10:00:00 10/01/25 Service started\r\n" + line.substr(0, 1023) + "\r\n" +
                         line.substr(1023) + "\r\nhalf a li");
  // The offset already stands after "half a li", so the rest arrives as a line of its own instead
  // of completing the earlier one.
  append("ne\n");
  step(5000);
  EXPECT_EQ(shown(), "10:00:00 10/01/25 Service started\r\n" + line.substr(0, 1023) + "\r\n" +
                         line.substr(1023) + "\r\nhalf a li\r\nne")
      << "read on from the offset";
  // Rewritten shorter: read again from the start.
  writeFile(history(), "11:00:00 10/01/25 Compression started\n");
  step(5000);
  EXPECT_EQ(shown(), "11:00:00 10/01/25 Compression started");
  // The offset now follows the new file, so this line is added without showing the first one
  // twice.
  append("11:05:00 10/01/25 Compression completed\n");
  step(5000);
  EXPECT_EQ(shown(), "11:00:00 10/01/25 Compression started\r\n11:05:00 10/01/25 Compression completed");
}

TEST_F(ServerStatusPageTest, TheLogsOpenInTheEditorThroughTheLauncherOrAreToldMissing) {
  RecordingLauncher launcher;
  platform::ui::setShellLauncher(&launcher);
  // With no editor named in the environment the command falls back to xdg-open, which the expected
  // arguments rely on.
  unsetenv("VISUAL");
  auto& status = own<ServerStatusPage>();
  show(status, ServerStatusPage::Template());
  driver_->answerMessageBoxes({IDOK, IDOK});
  status.OnViewHistory();
  driver_->processEvents();
  append("line\n");
  status.OnViewHistory();
  // The first page's sheet is closed before another page is shown.
  sheet_.reset();
  auto& compression = own<CompStatusPage>();
  show(compression, CompStatusPage::Template());
  compression.OnViewHistoricalLog();
  driver_->processEvents();
  writeFile(share_ + "comp_historical.log", "run\n");
  compression.OnViewHistoricalLog();
  // The launcher is a local object, so it is taken out before the checks, one of which can end the
  // test early.
  platform::ui::setShellLauncher(nullptr);

  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "There is not yet any task history file to view",
                            "Compression has not been run, so there is no log of past runs"}));
  using Argv = std::vector<std::string>;
  ASSERT_EQ(launcher.runs.size(), 2u);
  EXPECT_EQ(launcher.runs[0], (Argv{"xdg-open", std::filesystem::canonical(history()).string()}));
  EXPECT_EQ(launcher.runs[1],
            (Argv{"xdg-open", std::filesystem::canonical(share_ + "comp_historical.log").string()}));
}

} // namespace
