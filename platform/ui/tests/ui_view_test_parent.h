// platform/ui/tests/ui_view_test_parent.h - a parent window that keeps its controls' notifications
//
// ViewParentTest makes a top-level window whose procedure records every WM_NOTIFY (a
// copy of what matters of each structure) and lets a test answer it, and records each
// WM_CONTEXTMENU among them (code WM_CONTEXTMENU, which no notification code equals);
// a test may answer other messages too.
#pragma once

#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_tree_view.h"
#include "platform/ui/ui_view_test_driver.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <functional>
#include <vector>

namespace platform::ui::testing {

struct SeenNotify {
  UINT code = 0;
  UINT_PTR id = 0;
  NMLISTVIEW list{};  // LVN_*, NM_*
  NMTREEVIEWA tree{}; // TVN_*
};

class ViewParentTest : public UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    current_ = this;
    WNDCLASSA wc{};
    wc.lpfnWndProc = &parentProc;
    wc.lpszClassName = "ViewTestParent";
    RegisterClassA(&wc);
    parent_ = CreateWindowExA(0, "ViewTestParent", "Views", WS_POPUP | WS_VISIBLE, 0, 0, 600, 400,
                              nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  void TearDown() override {
    UiTest::TearDown();
    current_ = nullptr;
  }

  HWND addControl(LPCSTR className, int id, DWORD style) {
    return CreateWindowExA(0, className, "", WS_CHILD | WS_VISIBLE | style, 10, 10, 560, 340,
                           parent_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr,
                           nullptr);
  }
  std::vector<SeenNotify> seen(UINT code) const {
    std::vector<SeenNotify> out;
    for (const SeenNotify &n : notes_)
      if (n.code == code)
        out.push_back(n);
    return out;
  }

  HWND parent_ = nullptr;
  std::vector<SeenNotify> notes_;
  // Answers a notification before it is recorded; its result is the procedure's.
  std::function<LRESULT(NMHDR *)> answer_;
  // Answers another message (true: handled, with `result` as the answer).
  std::function<bool(UINT message, WPARAM, LPARAM, LRESULT &result)> other_;
  ViewTestDriver views_;

private:
  static LRESULT parentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CONTEXTMENU && current_) {
      SeenNotify note;
      note.code = WM_CONTEXTMENU;
      current_->notes_.push_back(note);
      return 0;
    }
    LRESULT answered = 0;
    if (message != WM_NOTIFY && current_ && current_->other_ &&
        current_->other_(message, wParam, lParam, answered))
      return answered;
    if (message != WM_NOTIFY || !current_)
      return DefWindowProcA(hwnd, message, wParam, lParam);
    auto *header = reinterpret_cast<NMHDR *>(lParam);
    LRESULT result = current_->answer_ ? current_->answer_(header) : 0;
    SeenNotify note;
    note.code = header->code;
    note.id = header->idFrom;
    UINT code = header->code;
    if (code == LVN_ITEMCHANGED || code == LVN_COLUMNCLICK || code == NM_DBLCLK ||
        code == NM_CLICK || code == NM_RCLICK)
      note.list = *reinterpret_cast<NMLISTVIEW *>(lParam);
    if (code == TVN_ITEMEXPANDINGA || code == TVN_ITEMEXPANDEDA || code == TVN_SELCHANGEDA)
      note.tree = *reinterpret_cast<NMTREEVIEWA *>(lParam);
    current_->notes_.push_back(note);
    return result;
  }

  static inline ViewParentTest *current_ = nullptr;
};

} // namespace platform::ui::testing
