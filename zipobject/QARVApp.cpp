// zipobject/QARVApp.cpp - the library's start and end

#include "zipobject/QARVApp.h"

#include "common/ExecutionTrace.h"

#include "platform/zipkit/zipkit.h"

#include <memory>
#include <mutex>

namespace {

struct Library {
  std::mutex mutex;              // guards app
  std::unique_ptr<CQARVApp> app; // present while the library is started
};

Library &library() {
  static Library *instance = new Library; // outlives every static destructor
  return *instance;
}

} // namespace

CQARVApp::CQARVApp() : CWinApp(kQarvAppName) { SetRegistryKey(kQarvRegistryKey); }

void QarvLibraryStart() {
  Library &held = library();
  std::lock_guard lock(held.mutex);
  if (held.app)
    return;
  SetTraceBuild(TraceBuild::Older);
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  held.app = std::make_unique<CQARVApp>();
}

void QarvLibraryEnd() {
  Library &held = library();
  std::lock_guard lock(held.mutex);
  if (!held.app)
    return;
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  held.app.reset();
}
