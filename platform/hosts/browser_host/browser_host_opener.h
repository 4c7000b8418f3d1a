// platform/hosts/browser_host/browser_host_opener.h - the host's opener: a program of the user's
//
// ProgramOpener hands what a control opens to a program named on the host's command
// line (an argument vector: the program, then the file or address) and waits for it, at
// most 30 s, so that a file the control removes when it goes is still there meanwhile.
// Without one the desktop's opener (xdg-open) is used.
// Failures: open answers false when the program cannot be started or fails.
#pragma once

#include "platform/ui/ui_shell_open.h"

#include <string>

namespace platform::hosts::browser {

class ProgramOpener : public platform::ui::ShellOpener {
public:
  explicit ProgramOpener(std::string program) : program_(std::move(program)) {}
  bool open(const std::string &fileOrAddress) override;

private:
  std::string program_;
};

} // namespace platform::hosts::browser
