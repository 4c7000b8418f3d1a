// configurer/main/PlimCfg_main.cpp - PlimCfg, the editor of the central client settings file
//
//   PlimCfg        the configurer's dialog (needs a display)
//
// Everything happens in the application object's InitInstance. Without a display the
// program says so and ends with 1.

#include "configurer/ConfigurerApp.h"

#include "platform/base/entry_guard.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/environment.h"
#include "platform/win/message_box.h"

#include <cstdio>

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

int main() {
  if (!hasDisplay() || !platform::ui::startGui()) {
    std::fputs("PlimCfg: the configurer needs a display\n", stderr);
    return 1;
  }
  platform::ui::installQtUserInterface();
  platform::win::setThreadHasUser(true);
  int exitCode = 1;
  HRESULT hr = platform::guardEntry("PlimCfg main", [&] {
    ConfigurerApp app;
    exitCode = app.InitInstance();
    return S_OK;
  });
  return FAILED(hr) ? 1 : exitCode;
}
