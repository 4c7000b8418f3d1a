// platform/ui/tests/ui_message_box_test.cpp - MessageBoxA drawn by Qt and answered by a script

#include "platform/ui/ui_message_box.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <atomic>
#include <thread>

namespace {

using platform::ui::testing::UiTest;

class MessageBoxTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    platform::ui::installQtUserInterface();
  }
  void TearDown() override {
    platform::win::setUserInterface(nullptr);
    UiTest::TearDown();
  }
};

TEST_F(MessageBoxTest, TheScriptedAnswerComesBackForEachButtonSet) {
  struct Case {
    UINT type;
    int answer;
  };
  const Case cases[] = {
      {MB_OK, IDOK},           {MB_OKCANCEL, IDCANCEL},   {MB_YESNO, IDNO},
      {MB_YESNOCANCEL, IDYES}, {MB_RETRYCANCEL, IDRETRY}, {MB_ABORTRETRYIGNORE, IDIGNORE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    driver().answerMessageBoxes({c.answer});
    EXPECT_EQ(MessageBoxA(nullptr, "You are not allowed to change this folder", "Plim",
                          c.type | MB_ICONEXCLAMATION),
              c.answer);
  }
  auto boxes = driver().messageBoxes();
  ASSERT_EQ(boxes.size(), std::size(cases));
  EXPECT_EQ(boxes[0].text, "You are not allowed to change this folder");
  EXPECT_EQ(boxes[0].caption, "Plim");
}

TEST_F(MessageBoxTest, EscapeAnswersCancelOrTheLoneOk) {
  // Without a scripted answer the driver presses Escape once its wait is over, and
  // notes that nothing answered; that note is what this test expects.
  platform::ui::TestDriver quick(50);
  EXPECT_EQ(MessageBoxA(nullptr, "Sure?", "Plim", MB_OKCANCEL | MB_DEFBUTTON1), IDCANCEL);
  EXPECT_EQ(MessageBoxA(nullptr, "Done", "Plim", MB_OK), IDOK);
  EXPECT_EQ(quick.failures().size(), 2u);
}

TEST_F(MessageBoxTest, ABoxAskedForByAWorkerThreadIsShownOnTheGuiThread) {
  driver().answerMessageBoxes({IDYES});
  std::atomic<int> answer{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = MessageBoxA(nullptr, "Restart?", nullptr, MB_YESNO);
    done = true;
  });
  EXPECT_TRUE(driver().waitFor([&] { return done.load(); }, 5000));
  worker.join();
  EXPECT_EQ(answer.load(), IDYES);
  ASSERT_EQ(driver().messageBoxes().size(), 1u);
  EXPECT_EQ(driver().messageBoxes()[0].caption, "Error"); // a null caption
}

// A box shows its text as it is, even text that looks like markup (a file or subject
// name from the mail).
TEST_F(MessageBoxTest, TheTextIsShownAsPlainText) {
  driver().answerMessageBoxes({IDOK});
  const char *text = "Could not open <b>report</b>.doc & <i>notes</i>";
  MessageBoxA(nullptr, text, "Plim", MB_OK);
  auto boxes = driver().messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].shown, text);
}

} // namespace

