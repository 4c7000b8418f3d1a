// admin/tests/page_host.h - a console page shown in a sheet of its own, beside a probe page
//
// The page under test is page 0; selecting page 1 leaves it (its OnKillActive runs).
#pragma once

#include "admin/tests/probe_page.h"

#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"

#include <functional>

inline INT_PTR runPageInSheet(platform::ui::DataPropertyPage& page,
                              const platform::ui::DialogTemplate* dialog,
                              platform::ui::TestDriver& driver,
                              const std::function<void(HWND sheet, HWND page)>& drive) {
  ProbePage other("other");
  PROPSHEETPAGEA pages[2] = {page.Page(dialog), other.Page(ProbePage::Template())};
  PROPSHEETHEADERA header{sizeof header, PSH_NOAPPLYNOW, nullptr, nullptr, "Test", 2, 0, pages};
  driver.whenDialogShows([&](HWND sheet) { drive(sheet, page.GetSafeHwnd()); });
  return PropertySheetA(&header);
}
