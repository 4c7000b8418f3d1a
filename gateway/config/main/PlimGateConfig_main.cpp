// gateway/config/main/PlimGateConfig_main.cpp - the binding program PlimGateConfig
//
//   PlimGateConfig *      unbinds PlimGateway from every bound SMTP virtual server
//
// Everything happens in the application object's InitInstance.

#include "gateway/config/PlimGateConfig.h"

#include "platform/base/entry_guard.h"

#include <string>
#include <vector>

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int exitCode = 1;
  HRESULT hr = platform::guardEntry("PlimGateConfig main", [&] {
    CPlimGateConfigApp app;
    exitCode = app.InitInstance(arguments);
    return S_OK;
  });
  return FAILED(hr) ? 1 : exitCode;
}
