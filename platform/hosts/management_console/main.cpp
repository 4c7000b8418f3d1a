// platform/hosts/management_console/main.cpp - the management console stand-in
//
//   management_console [--machine NAME]   the machine's SMTP virtual servers (default:
//                                         this computer); Properties shows their sheets
//   management_console register LIBRARY   DllRegisterServer of a snap-in library
//   management_console unregister LIBRARY DllUnregisterServer
//
// The machine root is MACHINE_ROOT's (as for every program of this tree). The window
// needs a display; registration does not.

#include "platform/hosts/management_console/console_host.h"
#include "platform/hosts/management_console/console_window.h"

#include "platform/base/entry_guard.h"
#include "platform/com/activation.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/message_box.h"
#include "platform/win/system_info.h"

#include <cstdio>
#include <string>
#include <vector>

namespace console = platform::hosts::console;

namespace {

int usage() {
  std::fputs("usage: management_console [--machine NAME] | register LIBRARY | unregister "
             "LIBRARY\n",
             stderr);
  return 2;
}

// Prints the library's answer ("DllRegisterServer: 0x00000000") and ends 0 only for success.
int registration(const std::string &library, bool unregister) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr = console::registerServerLibrary(library, unregister);
  CoUninitialize();
  std::printf("%s: 0x%08x\n", unregister ? "DllUnregisterServer" : "DllRegisterServer",
              static_cast<unsigned>(hr));
  return FAILED(hr) ? 1 : 0;
}

int runWindow(const std::string &machine) {
  if (!platform::ui::startGui()) {
    std::fputs("management_console: the window needs a display\n", stderr);
    return 1;
  }
  platform::ui::installQtUserInterface();
  platform::win::setThreadHasUser(true);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int exitCode = 0;
  {
    console::ConsoleWindow window(machine);
    if (!window.create()) {
      std::fputs("management_console: the window could not be made\n", stderr);
      exitCode = 1;
    } else {
      platform::ui::runGuiUntil([&] {
        window.closeEndedSheets();
        return window.closed();
      });
    }
  }
  CoUninitialize();
  return exitCode;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int exitCode = 1;
  HRESULT hr = platform::guardEntry("management_console main", [&] {
    if (arguments.size() == 2 && (arguments[0] == "register" || arguments[0] == "unregister")) {
      exitCode = registration(arguments[1], arguments[0] == "unregister");
      return S_OK;
    }
    std::string machine = platform::win::computerName();
    if (arguments.size() == 2 && arguments[0] == "--machine")
      machine = arguments[1];
    else if (!arguments.empty()) {
      exitCode = usage();
      return S_OK;
    }
    exitCode = runWindow(machine);
    return S_OK;
  });
  return FAILED(hr) ? 1 : exitCode;
}
