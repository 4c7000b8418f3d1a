// server/tests/CompressionRunLog_test.cpp - the layouts of compression.log and its rewrites

#include "server/CompressionRunLog.h"

#include "server/ServiceTimeText.h"
#include "server/tests/server_test_support.h"

#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using server_test::readFile;

// Checks the text of the compression log and the way it reaches the disk. The format tests pass
// fixed figures and an end time to CompressionRunLog::Format, so elapsed seconds and percentages
// can be worked out by hand. The file tests write to a scratch path under a manual clock,
// following a run's order: WriteInitialLog, then StartStats, which resets the figures and sets the
// header, then WriteLog. This function supplies mid-run figures that the tests then alter,
// including values that StartStats has to clear.
CompressionStatistics runningFigures() {
  CompressionStatistics stats;
  stats.foldersSeen = 3;
  stats.messagesSeen = 12;
  stats.attachmentsSeen = 7;
  stats.attachmentsCompressed = 2;
  stats.bytesBefore = 1000000;
  stats.bytesAfter = 350000;
  stats.startTime = 1000;
  stats.currentFolder = "Inbox";
  stats.header = "Compression of configured mailboxes\nStarted at 5:12:01 on Monday 14 "
                 "December, 2026\n";
  return stats;
}

TEST(CompressionRunLogFormat, EachFormOfTheRunGivesItsLinesInOrder) {
  CompressionStatistics stats = runningFigures();
  // The end time 1010 leaves no mark here, as the intermediate form has no scan line. With
  // storeName still empty, the folder line ends without "in store".
  EXPECT_EQ(CompressionRunLog::Format(stats, false, 1010),
            "Compression intermediate results while running:\n"
            "Currently processing folder 'Inbox'\n"
            "Compression of configured mailboxes\n"
            "Started at 5:12:01 on Monday 14 December, 2026\n"
            "Done processing of 3 folders, 12 messages, 7 attachments\n"
            "Compressed 2 attachments totaling 1000000 bytes down to 350000 bytes\n"
            "Compressed files were reduced to 35% of original size\n");

  stats.storeName = "Jane Doe";
  EXPECT_NE(CompressionRunLog::Format(stats, false, 1010)
                .find("\nCurrently processing folder 'Inbox' in store 'Jane Doe'\nCompression of"),
            std::string::npos);

  // 90 minutes after the start.
  std::string completed = CompressionRunLog::Format(stats, true, 1000 + 5400);
  // Searching backwards from position 0 can match only at the very start, so this tests how the
  // text begins. The scan time is 6400 - 1000 = 5400 seconds.
  EXPECT_EQ(completed.rfind("Compression results on completion:\nThe scan took 5400 seconds\n"
                            "Compression of configured mailboxes\n",
                            0),
            0u)
      << completed;
  EXPECT_EQ(completed.find("Currently processing"), std::string::npos);

  // The abort flag changes the opening line of the final form; the scan line keeps the plural even
  // for 1 second.
  stats.aborted = 1;
  EXPECT_EQ(CompressionRunLog::Format(stats, true, 1001)
                .rfind("Compression results after aborting:\nThe scan took 1 seconds\n", 0),
            0u);
}

TEST(CompressionRunLogFormat, ARunWithNothingCompressedSaysSoAfterTheCounts) {
  CompressionStatistics stats = runningFigures();
  // A negative count is treated like zero.
  for (int compressed : {0, -1}) {
    stats.attachmentsCompressed = compressed;
    std::string text = CompressionRunLog::Format(stats, true, 1000);
    EXPECT_NE(text.find("Done processing of 3 folders, 12 messages, 7 attachments\n"
                        "No files suitable for compression were found\n"),
              std::string::npos)
        << text;
    // The trailing space matters: it matches both the totals line and the "Compressed files" line,
    // but not the words "Compression results" at the top.
    EXPECT_EQ(text.find("Compressed "), std::string::npos) << text;
  }
}

TEST(CompressionRunLogFormat, ShrinkLinesFromTheSumsOfTheRun) {
  struct Case {
    // The sums need 64 bits: the last case, 6000000000, is beyond a 32-bit integer.
    std::int64_t before, after;
    const char* want; // the 2211 line, or nullptr when none is written
  } cases[] = {
      {1000000, 350000, "reduced to 35% "},
      {1000050, 350000, "reduced to 35% "}, // before / 100 first, both integer divisions
      {1000000, 1200000, "reduced to 120% "},
      {100, 35, "reduced to 35% "},
      {99, 99, "reduced to 100% "}, // under 100 bytes: after * 100 / before
      {50, 20, "reduced to 40% "},
      {3, 2, "reduced to 66% "},
      {1, 0, "reduced to 0% "},
      {0, 0, nullptr},
      {6000000000, 3000000000, "reduced to 50% "},
  };
  // From 100 bytes up the percentage is after / (before / 100): 1000050 / 100 = 10000 and 350000 /
  // 10000 = 35, where multiplying first would give 34. Below 100 that inner quotient would be 0,
  // so the other formula applies: 2 * 100 / 3 = 66. Zero bytes before leaves nothing to divide by,
  // and no percentage line is written.
  for (const Case& c : cases) {
    CompressionStatistics stats = runningFigures();
    stats.bytesBefore = c.before;
    stats.bytesAfter = c.after;
    std::string text = CompressionRunLog::Format(stats, true, 1000);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("Compressed 2 attachments totaling " + std::to_string(c.before) +
                        " bytes down to " + std::to_string(c.after) + " bytes\n"),
              std::string::npos);
    if (c.want)
      EXPECT_NE(text.find(c.want), std::string::npos) << "want " << c.want;
    else
      EXPECT_EQ(text.find("reduced to"), std::string::npos);
  }
}

// Replaces the platform clock with one set by hand, so start times and scan lengths are exact.
class CompressionRunLogFile : public server_test::ScratchMachine {
protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    clock_.setUnixTime(1800000000);
    platform::setClock(&clock_);
  }
  void TearDown() override {
    // The global clock pointer refers to a member of this fixture, so it must be cleared before
    // the fixture is destroyed.
    platform::setClock(nullptr);
    ScratchMachine::TearDown();
  }
  platform::ManualClock clock_;
};

TEST_F(CompressionRunLogFile, ARunStartsInitialisingThenShowsItsHeaderAndEndsInItsFinalForm) {
  const std::string logPath = path("compression.log");
  CompressionRunLog log(logPath);
  log.WriteInitialLog();
  EXPECT_EQ(readFile(logPath), "Initialising compression, please wait...\n");

  CompressionStatistics stats = runningFigures();
  // Stale values on purpose: StartStats must clear the abort flag, the store name and the counts,
  // or they would show up in the log checked below.
  stats.aborted = 1;
  stats.storeName = "left over";
  log.StartStats(stats, "all public folders");
  // Built with the same formatting functions as the header, so the expected text does not depend
  // on the machine's time zone.
  const std::string started =
      "Started at " + FormatLongLocalTime(LocalTimeOfValue(1800000000)) + "\n";
  EXPECT_EQ(stats.header, "Compression of all public folders\n" + started);
  // StartStats writes the log itself, with 'Initialising' standing in until a folder is reached.
  EXPECT_EQ(readFile(logPath), "Compression intermediate results while running:\n"
                               "Currently processing folder 'Initialising'\n"
                               "Compression of all public folders\n" +
                                   started +
                                   "Done processing of 0 folders, 0 messages, 0 attachments\n"
                                   "No files suitable for compression were found\n");
  EXPECT_EQ(stats.aborted, 0);
  EXPECT_EQ(stats.startTime, 1800000000);

  stats.foldersSeen = 1;
  // WriteLog takes the end time from the clock: 1800000042 - 1800000000 gives the 42 seconds
  // expected below.
  clock_.setUnixTime(1800000042);
  log.WriteLog(stats, true);
  EXPECT_EQ(readFile(logPath).rfind("Compression results on completion:\n"
                                    "The scan took 42 seconds\n"
                                    "Compression of all public folders\n" +
                                        started + "Done processing of 1 folders,",
                                    0),
            0u)
      << readFile(logPath);
}

TEST_F(CompressionRunLogFile, AReaderOfTheLogKeepsAWholeFormWhileTheRunRewritesIt) {
  const std::string logPath = path("compression.log");
  CompressionRunLog log(logPath);
  CompressionStatistics stats = runningFigures();
  log.WriteLog(stats, false);
  const std::string before = readFile(logPath);
  std::ifstream reader(logPath, std::ios::binary); // the console, part-way through
  char first[10] = {};
  ASSERT_TRUE(reader.read(first, sizeof first));
  stats.currentFolder = "Sent Items";
  // The rewrite must not truncate the file in place, because the reader opened above still has to
  // get the rest of the old text.
  log.WriteLog(stats, false);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string rest((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(first, sizeof first) + rest, before);
  EXPECT_NE(readFile(logPath).find("'Sent Items'"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << "left beside the log: " << entry.path();
}

TEST_F(CompressionRunLogFile, ALogThatCannotBeWrittenIsTriedThreeTimesThenTraced) {
  // This folder is never created, so opening the log fails with errno 2, no such file or
  // directory. The short pause passed to the log keeps the retries quick.
  const std::string folder = path("share");
  CompressionRunLog log(folder + "/compression.log", std::chrono::milliseconds(20));
  log.WriteInitialLog();
  EXPECT_EQ(traced().find("Unable to write log file"), std::string::npos)
      << "the first form fails silently";
  log.WriteLog(runningFigures(), false);
  EXPECT_NE(traced().find("Unable to write log file - errno=2"), std::string::npos) << traced();
  // The log must not create a missing folder on its own.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(CompressionRunLogFile, ARewriteThatFailsOnceLandsOnALaterAttempt) {
  const std::string folder = path("share");
  // The pause is ten times the 100 ms after which the folder appears, so the folder is there well
  // before the next attempt.
  CompressionRunLog log(folder + "/compression.log", std::chrono::milliseconds(1000));
  // The folder comes back while the first retry pause runs.
  std::thread restore([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::create_directory(folder);
  });
  log.WriteLog(runningFigures(), false);
  restore.join();
  EXPECT_NE(readFile(folder + "/compression.log").find("'Inbox'"), std::string::npos);
  // An attempt that fails but is made good by a later one leaves no trace line.
  EXPECT_EQ(traced().find("Unable to write log file"), std::string::npos);
}

TEST_F(CompressionRunLogFile, AnEmptyPathSwitchesTheLogOff) {
  CompressionRunLog log("");
  CompressionStatistics stats;
  log.WriteInitialLog();
  log.StartStats(stats, "nothing");
  log.WriteLog(stats, true);
  // With the log off, StartStats still prepares the statistics; only the file is left out, and
  // that is not traced as a failure.
  EXPECT_EQ(stats.currentFolder, "Initialising");
  EXPECT_EQ(traced().find("Unable to write"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("compression.log")));
}

} // namespace
