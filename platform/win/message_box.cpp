// platform/win/message_box.cpp - MessageBoxA through the installed user interface

#include "platform/win/message_box.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/process_shared.h"

#include <atomic>
#include <string>

namespace platform::win {
namespace {

// One per process: a library's copy of the layer shows its boxes through the interface
// the program installed.
struct InstalledInterface {
  std::atomic<UserInterface *> userInterface{nullptr};
};

std::atomic<UserInterface *> &installed() {
  return processShared<InstalledInterface>("platform.win.user_interface/1").userInterface;
}
thread_local bool tHasUser = true;

// The buttons of each set, in the order MB_DEFBUTTONn counts them.
struct ButtonSet {
  int buttons[3];
  int count;
};

constexpr ButtonSet kButtonSets[] = {
    {{IDOK}, 1},                             // MB_OK
    {{IDOK, IDCANCEL}, 2},                   // MB_OKCANCEL
    {{IDABORT, IDRETRY, IDIGNORE}, 3},       // MB_ABORTRETRYIGNORE
    {{IDYES, IDNO, IDCANCEL}, 3},            // MB_YESNOCANCEL
    {{IDYES, IDNO}, 2},                      // MB_YESNO
    {{IDRETRY, IDCANCEL}, 2},                // MB_RETRYCANCEL
    {{IDCANCEL, IDTRYAGAIN, IDCONTINUE}, 3}, // MB_CANCELTRYCONTINUE
};

// One diagnostic line: line breaks of the text become blanks.
std::string oneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\r')
      continue;
    line += c == '\n' ? ' ' : c;
  }
  return line;
}

} // namespace

void setUserInterface(UserInterface *userInterface) { installed().store(userInterface); }

UserInterface *userInterface() { return installed().load(); }

void setThreadHasUser(bool hasUser) { tHasUser = hasUser; }

bool threadHasUser() { return tHasUser && installed().load() != nullptr; }

int defaultMessageBoxAnswer(UINT type) {
  const UINT set = type & MB_TYPEMASK;
  if (set >= sizeof kButtonSets / sizeof kButtonSets[0])
    return 0;
  const ButtonSet &buttons = kButtonSets[set];
  const int index = static_cast<int>((type & MB_DEFMASK) >> 8);
  return buttons.buttons[index < buttons.count ? index : 0];
}

} // namespace platform::win

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  using namespace platform::win;
  const int answer = defaultMessageBoxAnswer(type);
  if (answer == 0) {
    SetLastError(ERROR_INVALID_MSGBOX_STYLE);
    return 0;
  }
  const std::string_view body = text ? text : "";
  const std::string_view title = caption ? caption : "Error";
  UserInterface *ui = userInterface();
  if (ui && tHasUser)
    return ui->messageBox(owner, body, title, type);
  platform::diagnostic("message box: " + oneLine(title) + ": no user, answered " +
                       std::to_string(answer) + ": " + oneLine(body));
  return answer;
}
