// webmail/serverobjects/PnWC_ServerApp.cpp - the library's start and end

#include "webmail/serverobjects/PnWC_ServerApp.h"

#include "platform/zipkit/zipkit.h"

#include <memory>
#include <mutex>

namespace {

struct Library {
  std::mutex mutex;                    // guards app
  std::unique_ptr<CPnWC_ServerApp> app; // present while the library is started
};

Library &library() {
  static Library *instance = new Library; // outlives every static destructor
  return *instance;
}

} // namespace

CPnWC_ServerApp::CPnWC_ServerApp() : CWinApp(kPnWC_ServerAppName) {}

void PnWC_ServerStart() {
  Library &held = library();
  std::lock_guard lock(held.mutex);
  if (held.app)
    return;
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  held.app = std::make_unique<CPnWC_ServerApp>();
}

void PnWC_ServerEnd() {
  Library &held = library();
  std::lock_guard lock(held.mutex);
  if (!held.app)
    return;
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  held.app.reset();
}
