// platform/ui/ui_shell.h - the shell's open action and the text editor, through a launcher
//
// ShellExecuteA with the verb "open" (or none) hands a file to the process's shell
// launcher; openInTextEditor (what a program runs Notepad for) does the same for the
// user's editor. The standard launcher starts `xdg-open <path>` (for the editor:
// $VISUAL, else xdg-open) from an argument vector, never through a shell, and does not
// wait for it; tests install one that records the vector. The path is resolved as the
// file calls resolve it (drive and UNC paths), so the viewer gets the real file.
// Failures: ShellExecuteA answers 32 or less for a failure: SE_ERR_FNF (2) when the file
//   does not exist or cannot be resolved, SE_ERR_NOASSOC (31) for another verb or a
//   viewer that could not be started; 33 when handed on. openInTextEditor: false.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>
#include <vector>

#define SE_ERR_FNF 2
#define SE_ERR_NOASSOC 31

HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, INT showCmd);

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
