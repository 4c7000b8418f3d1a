// platform/ui/ui_shell.h - the text editor, through a launcher that tests replace
//
// openInTextEditor (what a program runs Notepad for) hands a file to the user's editor:
// the standard launcher starts `$VISUAL <path>` (else `xdg-open <path>`) from an argument
// vector, never through a shell, and does not wait for it; tests install one that records
// the vector. The path is resolved as the file calls resolve it (drive and UNC paths), so
// the editor gets the real file. The shell's open action is ShellExecuteA in
// ui_shell_open.h.
// Failures: openInTextEditor returns false when the file does not resolve or exist, or
//   the editor could not be started.
#pragma once

#include <string>
#include <vector>

namespace platform::ui {

class ShellLauncher {
public:
  virtual ~ShellLauncher() = default;
  // Starts `arguments` (the program first); false when it could not.
  virtual bool run(const std::vector<std::string> &arguments) = 0;
};

// The launcher in force (nullptr: the standard one). The caller keeps it alive while
// installed. Thread-safe.
void setShellLauncher(ShellLauncher *launcher);

// Opens `path` in the user's text editor; false when it does not resolve or the editor
// could not be started.
bool openInTextEditor(const std::string &path);

} // namespace platform::ui
