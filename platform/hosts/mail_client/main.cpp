// platform/hosts/mail_client/main.cpp - the mail-client host program
//
//   mail_client [--root DIR] [--client-version TEXT] [--build-version N] SCRIPT|-
//   mail_client [--root DIR] [--client-version TEXT] [--build-version N] [--folder DIR]
//               --windows PROFILE...
// Runs the script of steps (mail_client_script.h) from the file, or from standard input
// for "-", against the stores of machine DIR (else MACHINE_ROOT), with the registered
// client extensions loaded; prints what each step did on standard output.
// With --windows it shows a main window for each profile (mail_client_windows.h), the
// file dialogs starting in --folder (else the current folder), and ends when the last
// main window is closed; what the roads did still goes to standard output.
// Failures: exit status 2 for a wrong command line, 1 when a step failed or no window
//   could be shown (no display).

#include "platform/hosts/mail_client/mail_client_script.h"
#include "platform/hosts/mail_client/mail_client_windows.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"

#include "platform/win/machine_root.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace {

int usage() {
  std::fputs("usage: mail_client [--root DIR] [--client-version TEXT] [--build-version N] "
             "SCRIPT|-\n"
             "       mail_client [--root DIR] [--client-version TEXT] [--build-version N] "
             "[--folder DIR] --windows PROFILE...\n",
             stderr);
  return 2;
}

int runWindows(const platform::hosts::mail_client::HostOptions &options,
               const std::vector<std::string> &profiles, const std::string &folder) {
  using platform::hosts::mail_client::MailClientWindows;
  if (!platform::ui::startGui()) {
    std::fputs("mail_client: no display to show the windows on\n", stderr);
    return 1;
  }
  platform::ui::installQtUserInterface();
  platform::hosts::mail_client::MailClientHost host(options, std::cout);
  std::vector<std::unique_ptr<MailClientWindows>> windows;
  for (const std::string &profile : profiles) {
    windows.push_back(std::make_unique<MailClientWindows>(host, profile, folder));
    if (FAILED(windows.back()->open()))
      return 1;
  }
  platform::ui::runGuiUntil([&] {
    for (const auto &window : windows)
      if (!window->closed())
        return false;
    return true;
  });
  windows.clear();
  std::cout.flush();
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  platform::hosts::mail_client::HostOptions options;
  std::string script;
  std::vector<std::string> profiles;
  std::string folder = ".";
  bool windows = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    bool hasValue = i + 1 < argc;
    if (word == "--root" && hasValue) {
      // The extensions' own copies of the platform find the machine by the variable.
      ::setenv(platform::win::kMachineRootVariable, argv[i + 1], 1);
      platform::win::setMachineRoot(argv[++i]);
    } else if (word == "--client-version" && hasValue)
      options.clientVersion = argv[++i];
    else if (word == "--build-version" && hasValue)
      options.buildVersion = static_cast<ULONG>(std::strtoul(argv[++i], nullptr, 0));
    else if (word == "--folder" && hasValue)
      folder = argv[++i];
    else if (word == "--windows")
      windows = true;
    else if (windows && word[0] != '-')
      profiles.push_back(word);
    else if (script.empty() && (word == "-" || word[0] != '-'))
      script = word;
    else
      return usage();
  }
  if (windows)
    return profiles.empty() || !script.empty() ? usage() : runWindows(options, profiles, folder);
  if (script.empty())
    return usage();
  std::ifstream file;
  if (script != "-") {
    file.open(script);
    if (!file) {
      std::fprintf(stderr, "mail_client: %s: cannot be read\n", script.c_str());
      return 1;
    }
  }
  HRESULT hr;
  {
    platform::hosts::mail_client::MailClientHost host(options, std::cout);
    hr = platform::hosts::mail_client::runScript(host, script == "-" ? std::cin : file, std::cout);
  }
  std::cout.flush();
  return FAILED(hr) ? 1 : 0;
}
