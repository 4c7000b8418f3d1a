// gateway/config/main/PlimGateConfig_main.cpp - the binding program PlimGateConfig
//
//   PlimGateConfig        the dialog: bind PlimGateway to the chosen SMTP virtual servers
//   PlimGateConfig *      unbinds PlimGateway from every bound SMTP virtual server
//
// Everything happens in the application object's InitInstance. The "*" run needs no
// display (it may run from a script): its messages are only logged. The dialog needs
// one; without it the program says so and ends with 1.

#include "gateway/config/PlimGateConfig.h"

#include "platform/base/entry_guard.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/environment.h"
#include "platform/win/message_box.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool isSet(const char *name) {
  char value[2] = {};
  return GetEnvironmentVariableA(name, value, sizeof value) > 0;
}

// The window system refuses to start, and ends the process, without any of these.
bool hasDisplay() {
  return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool unbindAll = !arguments.empty() && !arguments[0].empty() && arguments[0][0] == '*';
  if (!unbindAll) {
    if (!hasDisplay() || !platform::ui::startGui()) {
      std::fputs("PlimGateConfig: the dialog needs a display (\"PlimGateConfig *\" needs none)\n",
                 stderr);
      return 1;
    }
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  int exitCode = 1;
  HRESULT hr = platform::guardEntry("PlimGateConfig main", [&] {
    CPlimGateConfigApp app;
    exitCode = app.InitInstance(arguments);
    return S_OK;
  });
  return FAILED(hr) ? 1 : exitCode;
}
