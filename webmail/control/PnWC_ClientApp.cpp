// webmail/control/PnWC_ClientApp.cpp - the control library's start and end: the ZIP kit

#include "webmail/control/PnWC_Client.h"

#include "platform/win/process_shared.h"
#include "platform/zipkit/zipkit.h"

#include <mutex>

namespace {

// Starts and ends the ZIP kit for the module. One lock covers both the flag and the kit calls, so
// a concurrent caller waits and then sees the finished state.
std::mutex g_appLock;
bool g_started = false; // guarded by g_appLock

} // namespace

bool CPnWC_ClientApp::InitInstance() {
  std::lock_guard guard(g_appLock);
  if (g_started)
    return true;
  HINSTANCE module = platform::win::ownModule();
  g_started = platform::zipkit::zipProcessInit(module) && platform::zipkit::unzipProcessInit(module);
  return g_started;
}

void CPnWC_ClientApp::ExitInstance() {
  std::lock_guard guard(g_appLock);
  if (!g_started)
    return;
  // Ends the two halves in the reverse of their starting order.
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  g_started = false;
}
