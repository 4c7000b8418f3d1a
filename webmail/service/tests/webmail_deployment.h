// webmail/service/tests/webmail_deployment.h - the README's web-mail deployment, as tests follow it
//
// The README's blocks for the back end's service ("deployment: webmail"), the front
// end's host ("deployment: webmail-host") and the steps that join the two
// ("deployment: webmail-front-end"), each run as written (readme_block.h, as root) with
// the program and units installed below a test's own folder `top` (prefix top/usr, units
// top/units). registerInstalledService does with the installed service what a
// deployment on our service manager does: the program's own `-Service`, then its record
// set to run as plim-owa. hostUnitCommand reads the host's unit as systemd would start
// it: its command, run as its User by setpriv, and its Environment.
// Failures: a block's exit code (0xFFFF when it could not run); registration gives a
// text saying what failed ("" when it worked).
#pragma once

#include "platform/win/process.h"
#include "platform/win/service_control.h"
#include "platform/win/tests/readme_block.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace owadeploy {

inline constexpr const char* kServiceAccount = "plim-owa";
inline constexpr const char* kHostAccount = "plim-webmail";
inline constexpr const char* kServiceName = "PnOWAService";

inline std::string prefixOf(const std::string& top) { return top + "/usr"; }
inline std::string unitsOf(const std::string& top) { return top + "/units"; }
inline std::string serviceProgramOf(const std::string& top) {
  return prefixOf(top) + "/lib/plim/PnOWAService/PnOWAService";
}
// The host's program, pages and TLS folder (tls/host.pem is its certificate).
inline std::string hostFolderOf(const std::string& top) {
  return prefixOf(top) + "/lib/plim/webmail_host";
}

// The service's steps on the back end `machine`.
inline DWORD installService(const std::string& top, const std::string& machine) {
  return platform::win::testing::runReadmeBlock(
      "deployment: webmail", {"PLIM_BUILD=" PLIM_BINARY_DIR, "PLIM_PREFIX=" + prefixOf(top),
                              "MACHINE_ROOT=" + machine, "PLIM_UNIT_DIR=" + unitsOf(top)});
}

// The host's steps on the front end `front` of the back end `back`, with `directory` as
// its directory settings file, listening on `listen`.
inline DWORD installHost(const std::string& top, const std::string& front, const std::string& back,
                         const std::string& directory, const std::string& listen = "127.0.0.1:0") {
  return platform::win::testing::runReadmeBlock(
      "deployment: webmail-host",
      {"PLIM_BUILD=" PLIM_BINARY_DIR, "PLIM_PREFIX=" + prefixOf(top), "MACHINE_ROOT=" + front,
       "BACKEND_ROOT=" + back, "PLIM_UNIT_DIR=" + unitsOf(top), "WEBMAIL_LISTEN=" + listen,
       "FRONT_DIRECTORY=" + directory});
}

// The steps after both: the front end `front`, named `frontServer`, joined to `back`.
inline DWORD joinFrontEnd(const std::string& front, const std::string& back,
                          const std::string& frontServer) {
  return platform::win::testing::runReadmeBlock(
      "deployment: webmail-front-end", {"PLIM_BUILD=" PLIM_BINARY_DIR, "MACHINE_ROOT=" + front,
                                        "BACKEND_ROOT=" + back, "FRONT_SERVER=" + frontServer});
}

// The installed program registers itself on `machine`, which must be this process's
// current machine root; its record is then set to run as the service's account.
inline std::string registerInstalledService(const std::string& top, const std::string& machine) {
  platform::win::ProcessStart reg;
  reg.arguments = {serviceProgramOf(top), "-Service"};
  reg.environment = platform::win::environmentWith({"MACHINE_ROOT=" + machine});
  auto registered = platform::win::runProcess(reg, 60000);
  if (!registered.ok() || registered.value().exitCode != 0)
    return "the installed program's -Service failed";
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager)
    return "no service manager";
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  std::string failed;
  if (!service)
    failed = "-Service made no record";
  else if (!ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                 nullptr, nullptr, nullptr, nullptr, kServiceAccount, nullptr,
                                 nullptr))
    failed = "the record's account cannot be set";
  if (service)
    CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return failed;
}

// The value of `key` in a unit file's text ("" when it has none).
inline std::string unitLine(const std::string& unit, const std::string& key) {
  std::smatch match;
  return std::regex_search(unit, match, std::regex("\n" + key + "=([^\n]*)\n")) ? match[1].str()
                                                                               : std::string();
}

inline std::string hostUnitOf(const std::string& top) {
  std::ifstream in(unitsOf(top) + "/webmail-host.service", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host's unit's command as its account (empty when the unit has none); its
// Environment line goes to `environment`.
inline std::vector<std::string> hostUnitCommand(const std::string& top,
                                                std::vector<std::string>* environment) {
  const std::string unit = hostUnitOf(top);
  const std::string user = unitLine(unit, "User"), command = unitLine(unit, "ExecStart");
  if (user.empty() || command.empty())
    return {};
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                                   "--init-groups", "--"};
  std::istringstream words(command);
  for (std::string word; words >> word;)
    argv.push_back(word);
  environment->assign({unitLine(unit, "Environment")});
  return argv;
}

} // namespace owadeploy
