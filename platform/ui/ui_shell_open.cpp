// platform/ui/ui_shell_open.cpp - ShellExecuteA over the process's opener
//
// Beneath: xdg-open, started through platform/win's process calls (argument vector).

#include "platform/ui/ui_shell_open.h"

#include "platform/base/entry_guard.h"
#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/process_shared.h"

#include <atomic>
#include <cstring>

namespace platform::ui {

namespace {

// Answers the Win32 open request by handing one file or address to a replaceable opener.
// ShellExecuteA checks the operation and the file, then calls the installed opener, or a static
// XdgOpener when none is set. That one goes through openWithDesktop, which starts xdg-open and
// closes the process handle at once. The installed pointer sits in process-shared storage, where
// setShellOpener writes it.
class XdgOpener : public ShellOpener {
public:
  bool open(const std::string &fileOrAddress) override { return openWithDesktop(fileOrAddress); }
};

struct InstalledOpener {
  std::atomic<ShellOpener *> opener{nullptr};
};

std::atomic<ShellOpener *> &installedOpener() {
  return platform::win::processShared<InstalledOpener>("platform.ui.shell_opener/1").opener;
}

} // namespace

bool openWithDesktop(const std::string &fileOrAddress) {
  platform::win::ProcessStart start;
  start.arguments = {"xdg-open", fileOrAddress};
  start.newProcessGroup = true;
  auto process = platform::win::startProcess(start);
  if (!process) {
    platform::diagnostic("ui: " + fileOrAddress + ": xdg-open could not be started");
    return false;
  }
  // The program runs on its own; only our handle goes.
  CloseHandle(*process);
  // True means that xdg-open was started, not that the file was opened.
  return true;
}

void setShellOpener(ShellOpener *opener) { installedOpener().store(opener); }

} // namespace platform::ui

HINSTANCE ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR, LPCSTR, INT) {
  auto answer = [](INT_PTR value) { return reinterpret_cast<HINSTANCE>(value); };
  if (operation && *operation && std::strcmp(operation, "open") != 0)
    return answer(SE_ERR_NOASSOC);
  if (!file || !*file)
    return answer(SE_ERR_FNF);
  static platform::ui::XdgOpener standard;
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // installs a different opener in between.
  platform::ui::ShellOpener *installed = platform::ui::installedOpener().load();
  bool opened = (installed ? *installed : static_cast<platform::ui::ShellOpener &>(standard)).open(file);
  return answer(opened ? 42 : SE_ERR_ACCESSDENIED);
}
