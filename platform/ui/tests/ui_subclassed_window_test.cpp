// platform/ui/tests/ui_subclassed_window_test.cpp - objects that take over windows they did not make

#include "platform/ui/ui_subclassed_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::ui::testing::UiTest;

// Keeps every message and answers WM_GETTEXTLENGTH itself; the rest goes on.
class Spy : public platform::ui::SubclassedWindow {
public:
  // In order of arrival, so back() is the last message the object was given.
  std::vector<UINT> seen;

protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    seen.push_back(message);
    if (message == WM_GETTEXTLENGTH)
      return 99;
    // Hands the message to the procedure the window had before, which is why the edit control
    // still answers with its own text.
    return Default(message, wParam, lParam);
  }
};

bool saw(const Spy &spy, UINT message) {
  for (UINT m : spy.seen)
    if (m == message)
      return true;
  return false;
}

class SubclassedWindowTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    parent_ = CreateWindowExA(0, "#32770", "Parent", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                              nullptr, nullptr);
    // For a child window the menu parameter carries the control id; SubclassDlgItem finds the
    // control by this 7.
    edit_ = CreateWindowExA(0, "Edit", "typed", WS_CHILD | WS_VISIBLE, 5, 5, 100, 20, parent_,
                            reinterpret_cast<HMENU>(7), nullptr, nullptr);
  }
  std::string text(HWND hwnd) {
    char buffer[64] = {};
    GetWindowTextA(hwnd, buffer, sizeof buffer);
    return buffer;
  }

  HWND parent_ = nullptr;
  HWND edit_ = nullptr;
};

TEST_F(SubclassedWindowTest, MessagesReachTheObjectFirstUntilItLetsGo) {
  // Kept to show that the procedure changes while subclassed and is put back exactly.
  auto original = GetWindowLongPtrA(edit_, GWLP_WNDPROC);
  Spy spy;
  ASSERT_TRUE(spy.SubclassDlgItem(7, parent_));
  EXPECT_EQ(spy.GetSafeHwnd(), edit_);
  EXPECT_NE(GetWindowLongPtrA(edit_, GWLP_WNDPROC), original);
  EXPECT_EQ(GetWindowTextLengthA(edit_), 99) << "the object's own answer";
  EXPECT_EQ(text(edit_), "typed") << "Default: the window's procedure before";
  EXPECT_TRUE(saw(spy, WM_GETTEXT));

  // One object a window, one window an object.
  Spy second;
  // Cleared first, so the code read below can only come from the refused call.
  SetLastError(0);
  EXPECT_FALSE(second.SubclassWindow(edit_));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // parent_ is free, but spy still holds edit_, and taking a second window would lose track of the
  // first.
  EXPECT_FALSE(spy.SubclassWindow(parent_));
  // 0x4444 names no window, which is reported with a different error than a window already taken.
  EXPECT_FALSE(second.SubclassWindow(reinterpret_cast<HWND>(0x4444)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

  EXPECT_EQ(spy.UnsubclassWindow(), edit_);
  EXPECT_EQ(spy.GetSafeHwnd(), nullptr);
  EXPECT_EQ(GetWindowLongPtrA(edit_, GWLP_WNDPROC), original);
  // Emptied so that the next call proves nothing arrives any more: the length is 5, the letters of
  // "typed", and no longer the object's 99.
  spy.seen.clear();
  EXPECT_EQ(GetWindowTextLengthA(edit_), 5);
  EXPECT_TRUE(spy.seen.empty());
  // Nothing is attached now, so letting go again is harmless and answers null.
  EXPECT_EQ(spy.UnsubclassWindow(), nullptr);
  EXPECT_TRUE(second.SubclassWindow(edit_)) << "free for another object";
}

TEST_F(SubclassedWindowTest, ADestroyedWindowLetsGoOfItsObject) {
  Spy spy;
  ASSERT_TRUE(spy.SubclassWindow(edit_));
  ASSERT_TRUE(DestroyWindow(edit_));
  EXPECT_TRUE(saw(spy, WM_DESTROY));
  // WM_NCDESTROY is the last message a window gets. The object sees it and is detached afterwards,
  // so it can take parent_ below.
  EXPECT_EQ(spy.seen.back(), WM_NCDESTROY);
  EXPECT_EQ(spy.GetSafeHwnd(), nullptr);
  EXPECT_TRUE(spy.SubclassWindow(parent_));
}

TEST_F(SubclassedWindowTest, AnObjectThatGoesFirstGivesTheWindowBack) {
  auto original = GetWindowLongPtrA(edit_, GWLP_WNDPROC);
  {
    // The inner scope ends the object while its window lives on. Its destruction has to restore
    // the procedure, or the next message would be sent to an object that is gone.
    auto spy = std::make_unique<Spy>();
    ASSERT_TRUE(spy->SubclassWindow(edit_));
  }
  EXPECT_EQ(GetWindowLongPtrA(edit_, GWLP_WNDPROC), original);
  EXPECT_EQ(text(edit_), "typed");
  EXPECT_TRUE(DestroyWindow(edit_));
}

} // namespace
