// admin/CriticalErrorDialog.h - the critical error the compression service left on the share
//
// Dialog 215 ("Critical Error") shows the text of CriticalError.txt from the server's
// PlimServer folder in a read-only edit box, each line of the file followed by an empty
// one, and asks whether to abort: Abort is IDOK, Continue IDCANCEL; the caller decides
// what they mean. Lines are read whole, however long (the file is shown as written, not
// cut into pieces), up to kMaxCriticalErrorText characters of the file.
// Failures: an unreadable file is told in the text ("Can't read critical error file
// '%s'"); DoModal gives -1 when the dialog cannot be made.
// Security: the file lies on a share the service's account writes; its text is shown,
// never used as a format, and capped.
#pragma once

#include "platform/base/types.h"

#include <string>

inline constexpr int IDD_CRITICAL_ERROR = 215;
inline constexpr int IDC_CRITICAL_ERROR_TEXT = 1128;
inline constexpr size_t kMaxCriticalErrorText = 64 * 1024;

class CriticalErrorDialog {
public:
  explicit CriticalErrorDialog(std::string path) : m_path(std::move(path)) {}

  // Runs the dialog modally over `parent`; blocks until the admin chooses.
  INT_PTR DoModal(HWND parent);

  // The text the dialog shows for the file.
  static std::string TextOf(const std::string& path);

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  std::string m_path;
};
