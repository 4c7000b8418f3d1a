// admin/tests/PolicyHistory_test.cpp - result files of a policy's runs: their times, their
// raw data and the viewer that shows them

#include "admin/PolicyHistory.h"

#include "platform/win/tests/scratch_accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <thread>


namespace {

namespace fs = std::filesystem;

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
  touch("Big_mail/Big_mail_0912251430.log");
  touch("Big_mail/Big_mail_0912261430.htm");
  touch("Big_mail/Big_mail_0912271430.html"); // not a result page
  touch("Big_mail/Big_mail_0912281430.log");
  touch("Big_mail/notes.txt");
  const auto files = FindPolicyRunFiles("ALPHA", "Big_mail");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].text, "2:30 PM on Mon 28 Dec 2009");
  EXPECT_EQ(files[1].text, "2:30 PM on Sat 26 Dec 2009");
  EXPECT_EQ(files[2].text, "2:30 PM on Fri 25 Dec 2009");
  EXPECT_EQ(files[1].path, "\\\\ALPHA\\Add-ins\\PlimServer\\Big_mail\\Big_mail_0912261430.htm");
  EXPECT_TRUE(FindPolicyRunFiles("ALPHA", "Nothing").empty());
}

TEST_F(PolicyHistoryFilesTest, RawDataCandidatesInTheirOrder) {
  const std::string page = "\\\\ALPHA\\Add-ins\\PlimServer\\Big_mail\\Big_mail_0912251430.htm";
  const std::string P = "\\\\ALPHA\\Add-ins\\PlimServer\\";
  // None exists: the last candidate is kept.
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "Big_mail", page), P + "Audit\\Big_mail\\policy912251430.csv");
  fs::create_directories(share_ + "/Audit/Big_mail");
  writeFile(share_ + "/Audit/Big_mail/Big_mail912251430.csv", "a");
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "Big_mail", page), P + "Audit\\Big_mail\\Big_mail912251430.csv");
  fs::create_directories(share_ + "/PolicyData/Big_mail");
  writeFile(share_ + "/PolicyData/Big_mail/Big_mail_0912251430.csv", "a");
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "Big_mail", page),
            P + "PolicyData\\Big_mail\\Big_mail_0912251430.csv");
  // Manually started policies: PolicyData, then Audit beside RunOnce's own path.
  const std::string once = P + "RunOnce\\Weekly$091225143005.htm";
  EXPECT_EQ(PolicyRawDataPath("ALPHA", "", once), P + "Audit\\RunOnce\\Weekly$091225143005.csv");
}

// A viewer that writes the arguments it was given, one a line.
class PolicyViewerTest : public platform::win::test::ScratchAccounts {
protected:
  static bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(path);
  }
};

TEST_F(PolicyViewerTest, TheViewerGetsThePathAsOneArgumentAndUnreadableFilesAreNotOpened) {
  const std::string share = alpha_ + "/shares/Add-ins/PlimServer/Odd";
  fs::create_directories(share);
  const std::string name = "a b $(touch pwned) 'q'_0912251430.htm";
  writeFile(share + "/" + name, "<html/>");
  const std::string seen = top_ + "/seen.txt";
  const std::string viewer = top_ + "/viewer.sh";
  writeFile(viewer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >>'" + seen + "'; done\n");
  fs::permissions(viewer, fs::perms(0755));
  const std::string path = "\\\\ALPHA\\Add-ins\\PlimServer\\Odd\\" + name;

  // A viewer that cannot start is passed over.
  EXPECT_TRUE(ViewPolicyFile(path, {top_ + "/no-such-viewer", viewer}));
  ASSERT_TRUE(waitForFile(seen));
  EXPECT_EQ(readFile(seen), share + "/" + name + "\n");
  EXPECT_FALSE(fs::exists(top_ + "/pwned"));
  EXPECT_FALSE(fs::exists(share + "/pwned"));

  // The outsider may not read the share's files: nothing is started.
  fs::remove(seen);
  fs::permissions(share + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(asUser(outsider_, [&] { return ViewPolicyFile(path, {viewer}) ? 1 : 0; }), 0);
  EXPECT_FALSE(ViewPolicyFile(path + ".missing", {viewer}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(seen));
}

} // namespace
