// gateway/config/snapin/EditDomain.h - the "Internal Domain" dialog: one domain of the main page
//
// OK is enabled while the text is not empty. White space is taken out as it arrives,
// typed or pasted (the caret goes where the first of it was); a domain with a comma
// would be stored as two, so OK refuses it with a message and the dialog stays open.
// Failures: DoModal gives IDCANCEL when the dialog could not be shown.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

class EditDomain {
public:
  explicit EditDomain(std::string domain = {}) : m_domain(std::move(domain)) {}
  // Runs the dialog without a parent (the page disables its sheet meanwhile).
  INT_PTR DoModal(HWND disable);

  std::string m_domain;

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void onChange(HWND hwnd);

  HWND m_ok = nullptr;
  HWND m_edit = nullptr;
};

inline constexpr char kDomainCommaRefused[] =
    "A domain cannot contain a comma: enter one domain at a time";
