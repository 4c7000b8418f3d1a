// platform/ui/ui_help.cpp - HtmlHelpA over the help launcher
//
// Beneath: xdg-open (ui_shell_open.h).
// Failures: see ui_help.h; a viewer that cannot be started writes one diagnostic line.

#include "platform/ui/ui_help.h"

#include "platform/ui/ui_shell_open.h"

#include "platform/win/process_shared.h"

#include "platform/base/entry_guard.h"

#include <atomic>

namespace platform::ui {

namespace {

class XdgOpenLauncher : public HelpLauncher {
public:
  bool open(const std::string &path) override { return openWithDesktop(path); }
};

// One per process: a library's help calls reach the launcher the program installed.
struct InstalledLauncher {
  std::atomic<HelpLauncher *> launcher{nullptr};
};

std::atomic<HelpLauncher *> &installedLauncher() {
  return platform::win::processShared<InstalledLauncher>("platform.ui.help_launcher/1").launcher;
}

HelpLauncher &launcher() {
  static XdgOpenLauncher standard; // stateless
  HelpLauncher *installed = installedLauncher().load();
  return installed ? *installed : standard;
}

} // namespace

void setHelpLauncher(HelpLauncher *helpLauncher) { installedLauncher().store(helpLauncher); }

std::string helpTopicPath(const std::string &file, const std::string &topic) {
  std::string base = file;
  std::string page = topic;
  if (auto at = base.find("::"); at != std::string::npos) {
    if (page.empty())
      page = base.substr(at + 2);
    base.erase(at);
  }
  while (!page.empty() && (page.front() == '/' || page.front() == '\\'))
    page.erase(0, 1);
  if (page.empty())
    return base;
  if (base.empty())
    return page;
  char last = base.back();
  return base + (last == '/' || last == '\\' ? "" : "/") + page;
}

} // namespace platform::ui

HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data) {
  using namespace platform::ui;
  if (command == HH_CLOSE_ALL) {
    launcher().closeAll();
    return nullptr;
  }
  if ((command != HH_DISPLAY_TOPIC && command != HH_HELP_CONTEXT) || !file)
    return nullptr;
  std::string topic;
  if (command == HH_HELP_CONTEXT)
    topic = std::to_string(static_cast<unsigned long>(data)) + ".htm";
  else if (data)
    topic = reinterpret_cast<LPCSTR>(data);
  if (!launcher().open(helpTopicPath(file, topic)))
    return nullptr;
  // Windows gives the help window; a caller only tests it against NULL.
  return caller ? caller : reinterpret_cast<HWND>(static_cast<UINT_PTR>(1));
}
