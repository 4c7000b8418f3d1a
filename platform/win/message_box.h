// platform/win/message_box.h - MessageBoxA and the user interface that answers it
//
// A message box is shown by the process's UserInterface, installed once by a program
// that has a user. Where nobody can answer (no interface installed, as in a service,
// or the calling thread marked as having no user) MessageBoxA never blocks: it writes
// one platform diagnostic line with the caption and text and returns the box's
// default button at once (the MB_DEFBUTTONn button of its button set; the first one
// when the set has fewer buttons).
// Failures: 0 with ERROR_INVALID_MSGBOX_STYLE for an unknown button set.
#pragma once

#include "platform/base/types.h"

#include <string_view>

// Button sets (MB_TYPEMASK).
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
// Icons (MB_ICONMASK).
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
// Default button (MB_DEFMASK).
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFBUTTON4 0x00000300u
// Modality (MB_MODEMASK) and other flags.
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONMASK 0x000000F0u
#define MB_DEFMASK 0x00000F00u
#define MB_MODEMASK 0x00003000u

// Answers.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

// Shows the box to the user when there is one (blocking until answered), else
// answers with the default button; see above. A null caption reads "Error".
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

namespace platform::win {

// What draws message boxes for a user. Implementations must be thread-safe: any
// thread may show a box.
class UserInterface {
public:
  virtual ~UserInterface() = default;
  // Shows the box and returns the button pressed (IDOK, IDYES, ...).
  virtual int messageBox(HWND owner, std::string_view text, std::string_view caption,
                         UINT type) = 0;
};

// Installs the process's user interface (nullptr: none). Call once at start-up or in
// a test; the caller keeps it alive while installed.
void setUserInterface(UserInterface *userInterface);
UserInterface *userInterface();

// Marks the calling thread as having (or not having) a user to answer boxes.
void setThreadHasUser(bool hasUser);
// True when a box on the calling thread would reach a user.
bool threadHasUser();

// The answer of the default button of `type`, or 0 for an unknown button set.
int defaultMessageBoxAnswer(UINT type);

} // namespace platform::win
