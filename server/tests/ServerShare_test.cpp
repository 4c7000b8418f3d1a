// server/tests/ServerShare_test.cpp - the service's folder, settings files, critical error
// and task history: contents, atomic replacement, and writers that lose nothing

#include "server/ServerShare.h"

#include "server/tests/server_test_support.h"

#include "policy/tests/policy_test_support.h"

#include "platform/base/clock.h"
#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using server_test::readFile;

// A missing key reads as "(missing)", so a lost write fails the comparison instead of looking like
// an empty value.
std::string settingsValue(const std::string& file, const char* key) {
  char value[256] = "";
  GetPrivateProfileStringA(kSettingsSection, key, "(missing)", value, sizeof value, file.c_str());
  return value;
}

class ServerShareTest : public server_test::ScratchMachine {
protected:
  void TearDown() override {
    // The global clock points at the member clock_, so it has to be reset before the fixture is
    // destroyed. Doing so does no harm in tests that did not call setTime.
    platform::setClock(nullptr);
    ScratchMachine::TearDown();
  }
  // 2024-03-01 10:15:42 UTC, a Friday.
  void setTime() {
    clock_.setUnixTime(1709288142);
    platform::setClock(&clock_);
  }
  // Pins the zone for the life of the fixture, so that the expected local times in the texts are
  // the same on every machine.
  policy_test::ZoneScope zone_{"UTC"};
  platform::ManualClock clock_;
};

TEST_F(ServerShareTest, ACleanShareGetsItsFoldersAndEmptySettingsFilesOnce) {
  ServerShare share(addins(), "ALPHA");
  // The folders come first: the settings files are created inside them.
  ASSERT_EQ(share.CheckIniFileDir(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(addins() + "/PlimServer/logs"));
  // The reports' folder is made with the logs folder, and protected as it is.
  ASSERT_TRUE(std::filesystem::is_directory(addins() + "/PlimServer/Audit"));
  EXPECT_EQ(std::filesystem::status(addins() + "/PlimServer/Audit").permissions(),
            std::filesystem::status(addins() + "/PlimServer/logs").permissions());
  ASSERT_EQ(share.CreateSettingsFiles(), 1);
  for (const char* name : {"BxSettings.qarv", "BxMail.qarv", "BxBrowse.qarv", "BxComp.qarv"}) {
    ASSERT_TRUE(std::filesystem::exists(share.PathOf(name))) << name;
    EXPECT_EQ(std::filesystem::file_size(share.PathOf(name)), 0u) << name;
  }
  EXPECT_NE(traced().find("CreateIfNotExist: Created File " + share.PathOf("BxMail.qarv")),
            std::string::npos);

  ASSERT_TRUE(share.WriteVersion());
  ASSERT_EQ(share.WriteStartupHeartbeat(1709288142), 1);
  ASSERT_EQ(share.DoAddinsChecks(), 1);
  // Each of the three calls above leaves its own value in the same file, so a writer that replaced
  // the whole file would lose the others.
  EXPECT_EQ(settingsValue(share.SettingsFile(), "Version"), "3");
  EXPECT_EQ(settingsValue(share.SettingsFile(), "ServerAnyLastProcessedTime"), "1709288142");
  EXPECT_EQ(settingsValue(share.SettingsFile(), "VoskServer"), "ALPHA");

  // A second start keeps what the console wrote.
  ASSERT_TRUE(WritePrivateProfileStringA("Mailboxes", "Count", "0",
                                         share.PathOf("BxMail.qarv").c_str()));
  // Starts at a value the call does not give, so the 0 below proves that the flag was written and
  // that it reports an existing file.
  int created = -1;
  EXPECT_EQ(share.CreateIfNotExist(share.PathOf("BxMail.qarv"), &created), 1);
  EXPECT_EQ(created, 0);
  ASSERT_EQ(share.CreateSettingsFiles(), 1);
  // Compared byte for byte, line ends included: the second start must neither empty nor rewrite
  // the file.
  EXPECT_EQ(readFile(share.PathOf("BxMail.qarv")), "[Mailboxes]\r\nCount=0\r\n");
}

TEST_F(ServerShareTest, AShareThatCannotBeMadeCreatesNothingAndAnswersFailure) {
  // The temporary stream closes at the end of the statement, so a regular file holds the folder's
  // path before the share is used.
  std::ofstream(addins()) << "a file where the share folder should be";
  ServerShare share(addins(), "ALPHA");
  EXPECT_EQ(share.CheckAddinsDir(), 0);
  EXPECT_EQ(share.CheckIniFileDir(), 0);
  EXPECT_FALSE(std::filesystem::is_directory(addins()));
}

TEST_F(ServerShareTest, AFileThatCannotBeCreatedIsACriticalFailureInTheFile) {
  setTime();
  ServerShare share(addins(), "ALPHA");
  ASSERT_EQ(share.CheckIniFileDir(), 1);
  // The folder in the middle does not exist, which makes the creation fail without touching
  // permissions.
  std::string bad = share.PathOf("no-such-folder/BxComp.qarv");
  int created = -1;
  EXPECT_EQ(share.CreateIfNotExist(bad, &created), 0);
  EXPECT_EQ(created, 0);
  std::string text = readFile(share.PathOf(kCriticalErrorFileName));
  // With position 0, rfind can match at the very start alone, so this is a prefix check. It stops
  // at the opening quote of the reason because that text comes from the system; the check of the
  // closing lines picks up after it.
  EXPECT_EQ(text.rfind("Critical error in the Plim Compression Service on server ALPHA at "
                       "10:15:42 on Friday 1 March, 2024\nThe service failed to create file '" +
                           bad + "', reason='",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("'\nThe Plim Compression Service has stopped and will not be able to start "
                      "successfully until this problem is resolved\n"),
            std::string::npos)
      << text;
  EXPECT_NE(traced().find("CreateIfNotExist: Created File " + bad + " failed, reason '"),
            std::string::npos);
}

TEST_F(ServerShareTest, TheLastCriticalFailureOnlyStaysUntilItIsCleared) {
  // The first 50 characters end in "IS-CU", and the check below expects exactly those.
  ServerShare share(addins(), "A-COMPUTER-NAME-LONGER-THAN-FIFTY-CHARACTERS-IS-CUT-HERE-XYZ");
  ASSERT_EQ(share.CheckIniFileDir(), 1);
  share.ReportCriticalFailure(true, "first failure", kCriticalFailureOwnText);
  // The second report replaces the first instead of being added to it, and its own line break must
  // come through unchanged.
  share.ReportCriticalFailure(true, "second failure\nover two lines", kCriticalFailureOwnText);
  std::string text = readFile(share.PathOf(kCriticalErrorFileName));
  EXPECT_EQ(text.find("first failure"), std::string::npos);
  EXPECT_NE(text.find("\nsecond failure\nover two lines\n"), std::string::npos);
  EXPECT_NE(text.find("on server A-COMPUTER-NAME-LONGER-THAN-FIFTY-CHARACTERS-IS-CU at "),
            std::string::npos)
      << "the computer's name is cut to 50 characters: " << text;
  EXPECT_NE(traced().find("ReportCriticalFailure:EventLogged second failure"), std::string::npos);
  share.ClearCriticalFailure();
  EXPECT_FALSE(std::filesystem::exists(share.PathOf(kCriticalErrorFileName)));
}

TEST_F(ServerShareTest, TaskHistoryLinesCarryTheTimeAndAreAdded) {
  setTime();
  ServerShare share(addins(), "ALPHA");
  ASSERT_EQ(share.CheckIniFileDir(), 1);
  share.AddToTaskHistory("Plim Compression Service started on 'ALPHA'");
  // 1 March 2025 is 365 days after the start, because 29 February 2024 has already passed. 366
  // days therefore give 2 March 2025, written day first as 02/03/25.
  clock_.advance(std::chrono::hours(24 * 366));
  share.AddToTaskHistory("Plim Compression Service stopped");
  EXPECT_EQ(readFile(share.PathOf(kTaskHistoryFileName)),
            "10:15:42 01/03/24 Plim Compression Service started on 'ALPHA'\n"
            "10:15:42 02/03/25 Plim Compression Service stopped\n");
}

// A reader that opens the file while writers replace it sees a whole file or none.
TEST_F(ServerShareTest, ReadersNeverSeeAPartOfTheHistoryOrTheCriticalError) {
  ServerShare share(addins(), "ALPHA");
  ASSERT_EQ(share.CheckIniFileDir(), 1);
  const std::string bigText(64 * 1024, 'x'); // large enough that a torn write would show
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string history = readFile(share.PathOf(kTaskHistoryFileName));
      // An empty read means that the file is not there yet. Otherwise each complete history ends
      // in a line break, so any other last character shows a partial file.
      if (!history.empty() && history.back() != '\n')
        torn.fetch_add(1);
      std::string critical = readFile(share.PathOf(kCriticalErrorFileName));
      // This sentence closes the report, after the 64 KiB text, so a report cut short would lack
      // it.
      if (!critical.empty() && critical.find("until this problem is resolved\n") == std::string::npos)
        torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    share.AddToTaskHistory(bigText + std::to_string(i));
    share.ReportCriticalFailure(true, bigText + std::to_string(i), kCriticalFailureOwnText);
  }
  // Set after the last write, so the reader overlaps the whole series and then leaves its loop for
  // the join.
  done = true;
  reader.join();
  // Without at least one read the torn count of zero would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::string history = readFile(share.PathOf(kTaskHistoryFileName));
  // The long text holds no line break of its own, so the count of breaks is the count of calls.
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 40) << "no line lost";
}

// The heartbeat, the add-ins checks, the history and the console write at the same
// time; every value each of them wrote last is there afterwards.
TEST_F(ServerShareTest, ConcurrentSettingsWritersLoseNothing) {
  ServerShare share(addins(), "ALPHA");
  ASSERT_EQ(share.CheckIniFileDir(), 1);
  ASSERT_EQ(share.CreateSettingsFiles(), 1);
  constexpr int kRounds = 60;
  // Taken once before the threads start and then just read by them.
  const std::string file = share.SettingsFile();
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i)
      EXPECT_TRUE(share.WriteHeartbeat(1700000000 + i));
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i)
      share.DoAddinsChecks();
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      // A new key in each round: if another writer saved an older copy of the file over this one,
      // that key would be gone at the end.
      EXPECT_TRUE(WritePrivateProfileStringA("Settings", ("ConsoleKey" + std::to_string(i)).c_str(),
                                             std::to_string(i).c_str(), file.c_str()));
      // The same key each round, in another section, so the value of the last round must win.
      EXPECT_TRUE(WritePrivateProfileStringA("Server", "Group name", std::to_string(i).c_str(),
                                             file.c_str()));
    }
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i)
      share.AddToTaskHistory("line " + std::to_string(i));
  });
  // The checks below need all writers finished, because they look at the final state.
  for (auto& writer : writers)
    writer.join();
  // The last round writes 1700000000 + 60, so 1700000060 must be what remains.
  EXPECT_EQ(settingsValue(file, "ServerAnyLastProcessedTime"), std::to_string(1700000000 + kRounds));
  EXPECT_EQ(settingsValue(file, "VoskServer"), "ALPHA");
  for (int i = 1; i <= kRounds; ++i)
    EXPECT_EQ(settingsValue(file, ("ConsoleKey" + std::to_string(i)).c_str()), std::to_string(i));
  char group[16] = "";
  GetPrivateProfileStringA("Server", "Group name", "", group, sizeof group, file.c_str());
  EXPECT_EQ(std::string(group), std::to_string(kRounds));
  std::string history = readFile(share.PathOf(kTaskHistoryFileName));
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), kRounds);
}

} // namespace
