// server/demo/main/admin_demo.cpp - the console opened on the main job's demo organisation
//
// Makes a private machine root (ALPHA), builds the demo organisation of the main job in
// it, starts the compression service PlimServer through our service manager, and opens
// the administration console PlimAdmin on that machine for a person to use: name the
// server ALPHA and press "Test server access". When the console is closed, everything
// started is stopped and the machine root removed.
//   admin_demo            (as root, on the desktop's display)
// Exit status: the console's (1 without a display, which it says), 1 when a step failed.

#include "server/demo/BatchDemoOrganisation.h"
#include "server/demo/BatchDemoServices.h"

#include "server/ServerShare.h"
#include "server/ServiceParameters.h"

#include "platform/mapi/mapi_session.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

int fail(const std::string &what) {
  std::printf("FAILED: %s\n", what.c_str());
  return 1;
}


bool isSet(const char *name) {
  const char *value = std::getenv(name);
  return value && *value;
}

// The console's window needs one of these (the console says so too, but only after the
// organisation was built for nothing).
bool hasDisplay() {
  return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM");
}

int runConsole() {
  std::string command = std::string("\"") + PLIMADMIN_PROGRAM + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return fail("starting PlimAdmin");
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

} // namespace

int main() {
  if (!hasDisplay()) {
    std::fputs("admin_demo: the console needs a display (DISPLAY or WAYLAND_DISPLAY)\n", stderr);
    return 1;
  }
  auto top = platform::win::TempDirectory::create(std::filesystem::temp_directory_path().string(),
                                                  "plim-admindemo");
  if (!top)
    return fail("a private machine root: " + top.detail());
  std::string root;
  if (!BatchDemoOrganisation::EnterMachine(top.value().path(), &root))
    return fail("laying out the machine root");
  std::string share = root + "/shares/Add-ins/" + kServerFolderName;
  if (!platform::zipkit::zipProcessInit(nullptr) || !platform::zipkit::unzipProcessInit(nullptr))
    return fail("the ZIP kit");
  MAPIInitialize(nullptr);
  auto organisation = BatchDemoOrganisation::Build(share);
  MAPIUninitialize();
  if (!organisation)
    return fail("building the demo organisation: " + organisation.detail());
  auto services = BatchDemoServices::Start(PLIMSERVER_PROGRAM, STORE_STANDIN_PROGRAM, share,
                                           root + "/" + kLogsFolderName);
  if (!services)
    return fail("starting the compression service: " + services.detail());
  std::printf("Demo organisation on server %s, its compression service running.\n"
              "Opening PlimAdmin: name the server %s and press 'Test server access'.\n",
              BatchDemoOrganisation::kServer, BatchDemoOrganisation::kServer);
  std::fflush(stdout);
  int status = runConsole();
  if (!services.value()->Stop())
    return fail("stopping the services");
  return status;
}
