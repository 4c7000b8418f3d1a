// admin/CriticalErrorDialog.cpp - the critical-error dialog

#include "admin/CriticalErrorDialog.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file_stream.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr char kTitle[] = "Critical Error";
constexpr char kIntro[] = "Last time the Plim Service started, it logged the following critical error:";
constexpr char kAdvice[] = "It is recommended that you abort Plim Admin and fix the problem";
constexpr char kUnreadable[] = "Can't read critical error file '%s'";
// A multiline edit breaks lines only at a carriage return and line feed pair; two pairs leave the
// empty line between entries.
constexpr char kLineBreak[] = "\r\n\r\n";
constexpr int IDC_INTRO = 1300;
constexpr int IDC_ADVICE = 1301;

platform::ui::DialogTemplate criticalErrorTemplate() {
  platform::ui::DialogTemplate t;
  t.title = kTitle;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 320;
  t.cy = 190;
  t.items = {
      {IDC_INTRO, "Static", kIntro, SS_LEFT, 0, 10, 8, 300, 10},
      {IDC_CRITICAL_ERROR_TEXT, "Edit", "",
       ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 10, 22, 300, 120},
      {IDC_ADVICE, "Static", kAdvice, SS_LEFT, 0, 10, 148, 300, 10},
      {IDOK, "Button", "Abort", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 200, 168, 50, 14},
      {IDCANCEL, "Button", "Continue", BS_PUSHBUTTON | WS_TABSTOP, 0, 260, 168, 50, 14},
  };
  return t;
}

} // namespace

std::string CriticalErrorDialog::TextOf(const std::string& path) {
  platform::win::FileStream file;
  if (!file.open(path, platform::win::FileStream::Mode::Read)) {
    char text[1024];
    // The path is an argument and not part of the format, so a percent sign in it is harmless. A
    // message over 1023 characters is cut.
    std::snprintf(text, sizeof text, kUnreadable, path.c_str());
    return text;
  }
  std::string text, line;
  size_t read = 0;
  // Each call may take only what is left of the limit, so one huge line cannot pass it.
  while (read < kMaxCriticalErrorText && file.readLine(line, kMaxCriticalErrorText - read)) {
    // Counted before the line ends are stripped, so characters that are dropped from the text
    // still use up the limit.
    read += line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    // The separator goes before each line once there is text, so none trails at the end. Empty
    // lines at the start of the file vanish, while "A", "", "B" gives A and B with two separators
    // between them.
    if (!text.empty())
      text += kLineBreak;
    text += line;
  }
  return text;
}

INT_PTR CriticalErrorDialog::DoModal(HWND parent) {
  static std::once_flag once;
  // The template is registered once per process, however often the dialog is shown.
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_CRITICAL_ERROR, criticalErrorTemplate());
  });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_CRITICAL_ERROR), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CriticalErrorDialog::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_INITDIALOG: {
    auto* self = reinterpret_cast<CriticalErrorDialog*>(lParam);
    // `self` is needed only here, so it is not stored with the window. The file is read anew each
    // time the dialog opens.
    SetDlgItemTextA(hwnd, IDC_CRITICAL_ERROR_TEXT, TextOf(self->m_path).c_str());
    return TRUE;
  }
  case WM_COMMAND:
    if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
      // The button's id becomes DoModal's result. Escape and the close box arrive as IDCANCEL, so
      // they count as Continue.
      EndDialog(hwnd, LOWORD(wParam));
      return TRUE;
    }
    return FALSE;
  default: return FALSE;
  }
}
