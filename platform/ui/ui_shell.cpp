// platform/ui/ui_shell.cpp - the text editor over the shell launcher
//
// Beneath: platform/win's process calls (an argument vector) and path resolution.

#include "platform/ui/ui_shell.h"

#include "platform/win/handle.h"
#include "platform/win/path.h"
#include "platform/win/process.h"
#include "platform/win/process_shared.h"

#include "platform/base/entry_guard.h"

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>

namespace platform::ui {

namespace {

class SpawnLauncher : public ShellLauncher {
public:
  bool run(const std::vector<std::string> &arguments) override {
    platform::win::ProcessStart start;
    start.arguments = arguments;
    start.newProcessGroup = true;
    auto process = platform::win::startProcess(start);
    if (!process) {
      platform::diagnostic("ui: " + arguments.front() + " could not be started");
      return false;
    }
    // The viewer runs on its own; only our handle goes.
    CloseHandle(*process);
    return true;
  }
};

struct InstalledLauncher {
  std::atomic<ShellLauncher *> launcher{nullptr};
};

std::atomic<ShellLauncher *> &installedLauncher() {
  return platform::win::processShared<InstalledLauncher>("platform.ui.shell_launcher/1").launcher;
}

ShellLauncher &launcher() {
  static SpawnLauncher standard; // stateless
  ShellLauncher *installed = installedLauncher().load();
  return installed ? *installed : standard;
}

// The real path of an existing file, or "".
std::string existingFile(const char *file) {
  if (!file || !*file)
    return {};
  auto resolved = platform::win::resolvePath(file);
  struct stat info {};
  if (!resolved || ::stat(resolved.value().c_str(), &info) != 0)
    return {};
  return resolved.value();
}

} // namespace

void setShellLauncher(ShellLauncher *shellLauncher) { installedLauncher().store(shellLauncher); }

bool openInTextEditor(const std::string &path) {
  std::string file = existingFile(path.c_str());
  if (file.empty())
    return false;
  const char *visual = std::getenv("VISUAL");
  return launcher().run({visual && *visual ? visual : "xdg-open", file});
}

} // namespace platform::ui
