// platform/ui/ui_shell_open.h - the shell's open action, by a launcher that tests replace
//
// ShellExecuteA with the "open" operation (or none) hands a file or an address to the
// process's opener; the standard opener runs `xdg-open <file>` (an argument vector, no
// shell) and does not wait for it: the desktop opens the file with the program the user
// chose for its type. Nothing is ever run or made executable here.
// Failures: ShellExecuteA returns a value of 32 or less: SE_ERR_NOASSOC for another
//   operation, SE_ERR_FNF (2) for an empty file, SE_ERR_ACCESSDENIED (5) when the opener
//   could not start.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31

// Greater than 32 when the file was handed on.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, INT showCommand);

namespace platform::ui {

class ShellOpener {
public:
  virtual ~ShellOpener() = default;
  // Opens the file or address; false when it could not.
  virtual bool open(const std::string &fileOrAddress) = 0;
};

// Hands `fileOrAddress` to xdg-open without waiting (the standard opener; help topics
// open the same way). False, with one diagnostic line, when it cannot be started.
bool openWithDesktop(const std::string &fileOrAddress);

// The opener ShellExecuteA uses, for every copy of the layer in the process (nullptr:
// the standard xdg-open one). The caller keeps it alive while installed. Thread-safe.
void setShellOpener(ShellOpener *opener);

} // namespace platform::ui
