// clientext/MonitorBatchComp.cpp - the log monitor: change detection by write time, pieces of 99

#include "clientext/MonitorBatchComp.h"

#include "clientext/ClientExtApp.h"
#include "clientext/CompressorProcess.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Runs a modal dialog that displays a log file and refreshes it on a timer. DoModal keeps the
// template registered and hands the object to DialogProc, which stores it in the window and calls
// OnTick once at the start and then for each timer message. OnTick compares the log's write time
// with the one remembered and decides whether Show rebuilds the text through LogText.
platform::ui::DialogTemplate monitorTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Batch Compression Status";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.cx = 300;
  t.cy = 180;
  t.items = {
      {IDC_MONITOR_LOG, "Edit", "", ES_MULTILINE | ES_READONLY | WS_BORDER | WS_VSCROLL, 0, 6, 6,
       288, 148},
      {IDOK, "Button", "Done", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 244, 160, 50, 14},
  };
  return t;
}

// The log's last write time, or false when it cannot be looked at.
bool lastWriteOf(const std::string &path, unsigned long long *time) {
  // Access 0 opens the file for its attributes alone, which is enough for GetFileTime and does not
  // ask to read the contents. On either failure *time stays untouched.
  HANDLE file = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  FILETIME written{};
  BOOL got = GetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);
  if (!got)
    return false;
  *time = (static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return true;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(FILE *file) const { std::fclose(file); }
};

} // namespace

void MonitorBatchComp::AddTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(GetClientExtResourceModule(), IDD_MONITORBATCH,
                                    monitorTemplate());
  });
}

// DialogBoxParamA returns only after the dialog has ended, so the object has to live just as long
// as this call.
INT_PTR MonitorBatchComp::DoModal(HWND owner) {
  AddTemplates();
  return DialogBoxParamA(GetClientExtResourceModule(), MAKEINTRESOURCEA(IDD_MONITORBATCH), owner,
                         &MonitorBatchComp::DialogProc, reinterpret_cast<LPARAM>(this));
}

std::string MonitorBatchComp::LogText(const std::string &path) {
  auto resolved = platform::win::resolvePath(path);
  std::unique_ptr<FILE, FileCloser> file(
      resolved ? std::fopen(resolved->c_str(), "r") : nullptr);
  if (!file) {
    Trace(1, "MonitorBatchComp:fopen for '%s' returned %d", path.c_str(), resolved ? errno : ENOENT);
    return "No compression has been started";
  }
  std::string text;
  char piece[100];
  // fgets keeps one byte of the buffer for the terminator, hence the 99 characters to a piece.
  while (std::fgets(piece, sizeof piece, file.get())) {
    size_t length = std::strlen(piece);
    // The log's lines end in CR LF; a piece ending a line loses its end.
    if (length && piece[length - 1] == '\n')
      piece[--length] = '\0';
    // Finds nothing when the C library's text mode has already turned CR LF into LF; otherwise
    // "abc\r\n" is reduced to "abc" here.
    if (length && piece[length - 1] == '\r')
      piece[--length] = '\0';
    text.append(piece, length);
    text += "\r\n";
  }
  return text;
}

INT_PTR MonitorBatchComp::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the object, since some messages reach a dialog earlier.
  auto *self = reinterpret_cast<MonitorBatchComp *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<MonitorBatchComp *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    // The window and the path must be set before the first OnTick, because Show uses both.
    self->m_hwnd = hwnd;
    self->m_logPath = CompressorLogPath();
    SetTimer(hwnd, kMonitorTimer, kMonitorPeriod, nullptr);
    self->OnTick();
    return TRUE;
  case WM_TIMER:
    if (self && wParam == kMonitorTimer)
      self->OnTick();
    return TRUE;
  case WM_COMMAND:
    // IDCANCEL comes from Escape and the close box, so these end the timer as Done does.
    if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
      KillTimer(hwnd, kMonitorTimer);
      EndDialog(hwnd, LOWORD(wParam));
      return TRUE;
    }
    return FALSE;
  default: return FALSE;
  }
}

void MonitorBatchComp::OnTick() {
  unsigned long long time = 0;
  bool seen = lastWriteOf(m_logPath, &time);
  if (seen && time == m_lastWrite) {
    if (!m_repeat)
      return;
    Trace(1, "MonitorBatchComp doing a no-update display");
    Show();
    m_repeat = false;
    return;
  }
  // m_lastWrite starts at 0, so a log found on the first tick counts as new. While the log cannot
  // be looked at, the old time is kept and each tick shows again.
  if (seen)
    m_lastWrite = time;
  Show();
  m_repeat = true;
}

// The line break counts towards the length: a log holding only "ab" gives 4 characters and leaves
// the control as it was, while "abc" gives 5 and is shown.
void MonitorBatchComp::Show() {
  m_text = LogText(m_logPath);
  if (m_text.size() > 4)
    SetDlgItemTextA(m_hwnd, IDC_MONITOR_LOG, m_text.c_str());
}
