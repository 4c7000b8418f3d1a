// gateway/config/main/PlimGateConfig_main.cpp - the binding program PlimGateConfig
//
//   PlimGateConfig        the dialog: bind PlimGateway to the chosen SMTP virtual servers
//   PlimGateConfig *      unbinds PlimGateway from every bound SMTP virtual server
//
// Everything happens in the application object's InitInstance. Messages reach the user
// as message boxes when there is a display; without one they are only logged.

#include "gateway/config/PlimGateConfig.h"

#include "platform/base/entry_guard.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/message_box.h"

#include <string>
#include <vector>

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int exitCode = 1;
  if (platform::ui::startGui()) {
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  HRESULT hr = platform::guardEntry("PlimGateConfig main", [&] {
    CPlimGateConfigApp app;
    exitCode = app.InitInstance(arguments);
    return S_OK;
  });
  return FAILED(hr) ? 1 : exitCode;
}
