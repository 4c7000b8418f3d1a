// platform/win/tests/message_box_test.cpp - default answers without a user, the recorder

#include "platform/win/message_box.h"

#include "platform/win/message_box_recorder.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using platform::win::MessageBoxRecorder;

namespace {

// Checks the two ways MessageBoxA gets its answer. With no user interface installed, or on a
// thread marked as having no user, it returns the default button and reports one diagnostic line;
// otherwise the installed recorder receives the box and supplies the reply. The fixture collects
// diagnostics in gLines through a sink set before each test, and afterwards resets the sink, the
// user interface and the thread's flag, so that no test inherits another's settings.
std::mutex gLinesMutex;
std::vector<std::string> gLines;

void recordLine(std::string_view line) noexcept {
  // The service thread in the recorder test reports through this sink too, so appending is locked.
  // The tests read gLines without the lock, once the other threads have been joined.
  std::lock_guard lock(gLinesMutex);
  gLines.emplace_back(line);
}

class MessageBoxTest : public ::testing::Test {
protected:
  void SetUp() override {
    gLines.clear();
    platform::setDiagnosticSink(recordLine);
  }
  void TearDown() override {
    platform::setDiagnosticSink(nullptr);
    platform::win::setUserInterface(nullptr);
    platform::win::setThreadHasUser(true);
  }
};

} // namespace

TEST_F(MessageBoxTest, WithoutUserAnswersDefaultButton) {
  struct Case {
    UINT type;
    int want;
  };
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_DEFBUTTON2, IDOK}, // past the last button: the first
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_YESNOCANCEL | MB_DEFBUTTON2 | MB_ICONWARNING, IDNO},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON2, IDTRYAGAIN},
      {MB_OK | MB_ICONINFORMATION | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST, IDOK},
  };
  for (const Case &c : cases)
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.type), c.want)
        << "type 0x" << std::hex << c.type;
  ASSERT_EQ(gLines.size(), std::size(cases)) << "one diagnostic line per box";
  EXPECT_EQ(gLines[0], "message box: caption: no user, answered 1: text");

  SetLastError(0);
  // 7 is one past MB_CANCELTRYCONTINUE (6), the last button set, so the call fails with 0, which
  // is no button's id.
  EXPECT_EQ(MessageBoxA(nullptr, "x", "y", 7), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MSGBOX_STYLE));
}

TEST_F(MessageBoxTest, DiagnosticIsOneLine) {
  MessageBoxA(nullptr, "first line\r\nsecond line", nullptr, MB_OK);
  ASSERT_EQ(gLines.size(), 1u);
  // The null caption is reported as Error, and the CR LF pair becomes a single space.
  EXPECT_EQ(gLines[0], "message box: Error: no user, answered 1: first line second line");
}

TEST_F(MessageBoxTest, RecorderGetsBoxesOfThreadsWithUser) {
  MessageBoxRecorder recorder;
  platform::win::setUserInterface(&recorder);
  HWND owner = reinterpret_cast<HWND>(0x1234);
  EXPECT_TRUE(platform::win::threadHasUser());
  EXPECT_EQ(MessageBoxA(owner, "Save?", "App", MB_YESNO | MB_DEFBUTTON2), IDNO)
      << "no programmed reply: the default button";
  recorder.setReply(IDYES);
  EXPECT_EQ(MessageBoxA(nullptr, "Again?", "App", MB_YESNO | MB_DEFBUTTON2), IDYES);

  // A thread marked as having no user is answered at once and not shown.
  int serviceAnswer = 0;
  // The flag belongs to the thread that sets it, so the test's own thread still has a user.
  std::thread service([&] {
    platform::win::setThreadHasUser(false);
    serviceAnswer = MessageBoxA(nullptr, "Stop?", "Svc", MB_OKCANCEL | MB_DEFBUTTON2);
  });
  service.join();
  EXPECT_EQ(serviceAnswer, IDCANCEL);

  // Boxes from several threads at once all arrive.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] { MessageBoxA(nullptr, std::to_string(i).c_str(), "T", MB_OK); });
  for (auto &t : threads)
    t.join();

  const auto boxes = recorder.boxes();
  // Two boxes from this thread and four from the loop; the service thread's box is not among them.
  // The last four may arrive in any order, so their content is not checked.
  ASSERT_EQ(boxes.size(), 6u);
  EXPECT_EQ(boxes[0].owner, owner);
  EXPECT_EQ(boxes[0].text, "Save?");
  EXPECT_EQ(boxes[0].caption, "App");
  EXPECT_EQ(boxes[0].type, MB_YESNO | MB_DEFBUTTON2);
  EXPECT_EQ(boxes[1].text, "Again?");
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_EQ(gLines[0], "message box: Svc: no user, answered 2: Stop?");
}
