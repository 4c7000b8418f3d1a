// configurer/CAboutDlg.h - the About box (100) with the program's product version
//
// "Version: %s" with the ProductVersion of the program's version block (its
// translation's string table), every ", " turned into "."; "Unknown" without one.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

// The version text the box shows for the module file `path`.
std::string ProductVersionText(const std::string &path);

class CAboutDlg {
public:
  INT_PTR DoModal(HWND parent);

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};
