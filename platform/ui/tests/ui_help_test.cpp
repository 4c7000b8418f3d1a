// platform/ui/tests/ui_help_test.cpp - help topics reach the launcher; the wait cursor

#include "platform/ui/ui_help.h"
#include "platform/ui/ui_wait_cursor.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <string>
#include <vector>

namespace {

using platform::ui::testing::UiTest;

// Stands in for the program that shows help, so that the tests can compare the exact paths
// HtmlHelpA produces and the number of close requests. The fixture installs the recorder before
// each test and takes it out afterwards, and a test can make the recorder report failure. The last
// test needs no launcher: it follows the wait cursor through nested scopes.
class RecordingLauncher : public platform::ui::HelpLauncher {
public:
  bool open(const std::string &path) override {
    opened.push_back(path);
    return succeed;
  }
  void closeAll() override { ++closed; }
  std::vector<std::string> opened;
  int closed = 0;
  bool succeed = true;
};

class HelpTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    // The launcher is handed over as a plain pointer to a member, so TearDown has to withdraw it
    // before the fixture goes.
    platform::ui::setHelpLauncher(&launcher_);
  }
  void TearDown() override {
    platform::ui::setHelpLauncher(nullptr);
    UiTest::TearDown();
  }
  RecordingLauncher launcher_;
};

TEST_F(HelpTest, TopicsAreJoinedToTheHelpFileWhicheverWayTheyAreGiven) {
  HWND owner =
      CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  // The "::" between help file and topic disappears: "/opt/plim/help" and "/index.htm" become one
  // path.
  EXPECT_EQ(HtmlHelpA(owner, "/opt/plim/help::/index.htm", HH_DISPLAY_TOPIC, 0), owner);
  // Here the topic comes in the data argument, and the slash ending the file name is not doubled.
  EXPECT_NE(HtmlHelpA(nullptr, "/opt/plim/help/", HH_DISPLAY_TOPIC,
                      reinterpret_cast<DWORD_PTR>("options.htm")),
            nullptr);
  EXPECT_NE(HtmlHelpA(nullptr, "/opt/plim/help/index.htm", HH_DISPLAY_TOPIC, 0), nullptr);
  EXPECT_EQ(launcher_.opened,
            (std::vector<std::string>{"/opt/plim/help/index.htm", "/opt/plim/help/options.htm",
                                      "/opt/plim/help/index.htm"}));
  EXPECT_EQ(HtmlHelpA(nullptr, nullptr, HH_CLOSE_ALL, 0), nullptr);
  EXPECT_EQ(launcher_.closed, 1);
  launcher_.succeed = false;
  // A launcher that reports failure turns the result into null even though an owner was given.
  EXPECT_EQ(HtmlHelpA(owner, "/x", HH_DISPLAY_TOPIC, 0), nullptr);
}

TEST_F(HelpTest, AContextNumberOpensTheTopicOfThatNumber) {
  EXPECT_NE(HtmlHelpA(nullptr, "/opt/plim/PlimServer.chm", HH_HELP_CONTEXT, 181), nullptr);
  EXPECT_NE(HtmlHelpA(nullptr, "/opt/plim/PlimServer.chm/", HH_HELP_CONTEXT, 4016), nullptr);
  EXPECT_EQ(launcher_.opened, (std::vector<std::string>{"/opt/plim/PlimServer.chm/181.htm",
                                                        "/opt/plim/PlimServer.chm/4016.htm"}));
}

TEST_F(HelpTest, TheWaitCursorLastsAsLongAsItsHolders) {
  EXPECT_FALSE(platform::ui::isWaitCursorShown());
  {
    CWaitCursor outer;
    EXPECT_TRUE(platform::ui::isWaitCursorShown());
    { CWaitCursor inner; }
    // The inner holder has gone but the outer one remains, so one destructor must not end the
    // cursor.
    EXPECT_TRUE(platform::ui::isWaitCursorShown());
  }
  EXPECT_FALSE(platform::ui::isWaitCursorShown());
}

} // namespace
