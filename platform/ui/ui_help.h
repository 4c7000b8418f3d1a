// platform/ui/ui_help.h - HTML help topics, opened by a launcher that tests replace
//
// HtmlHelpA(HH_DISPLAY_TOPIC) opens a help topic: `file` names the HTML help (a folder
// or file), and a topic given as "file::/topic" or in `data` (a text) is the page
// inside it. The topic is handed to the process's help launcher; the standard one
// runs `xdg-open <path>` (an argument vector, no shell) and does not wait for it.
// HH_HELP_CONTEXT opens the topic of a context number (`data`): a help file here names
// its topics by their numbers, so context 181 is the page "181.htm" inside it.
// HH_CLOSE_ALL tells the launcher to close what it opened (xdg-open cannot: nothing).
// Failures: HtmlHelpA returns NULL when the launcher could not start the viewer.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

#define HH_DISPLAY_TOPIC 0x0000u
#define HH_HELP_CONTEXT 0x000Fu
#define HH_CLOSE_ALL 0x0012u

// Returns the caller window (standing for the help window) when the topic was handed
// on, NULL otherwise.
HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data);

namespace platform::ui {

class HelpLauncher {
public:
  virtual ~HelpLauncher() = default;
  // Opens the page at `path`; false when it could not.
  virtual bool open(const std::string &path) = 0;
  virtual void closeAll() {}
};

// The launcher HtmlHelpA uses (nullptr: the standard xdg-open one). The caller keeps it
// alive while installed. Thread-safe.
void setHelpLauncher(HelpLauncher *launcher);

// The path HtmlHelpA opens for `file` and `topic` (either part may be empty).
std::string helpTopicPath(const std::string &file, const std::string &topic);

} // namespace platform::ui
