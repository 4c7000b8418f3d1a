// admin/SuperCombo.h - a combo box that takes over its own edit field and drop-down list
//
// Attached to a combo box of a page, it holds an edit member and a list-box member.
// The first time the combo box is asked for its edit field's colours, the edit member
// takes over (subclasses) the edit field; the first time for its list's colours, the
// list-box member takes over the list; the colours are then the combo box's default
// answer. When the combo box is destroyed the members let go before the combo box's
// own handling of its end.
// Failures: SubclassDlgItem FALSE when the control is missing or already taken over.
#pragma once

#include "platform/ui/ui_subclassed_window.h"

class SuperCombo : public platform::ui::SubclassedWindow {
public:
  platform::ui::SubclassedWindow m_edit;
  platform::ui::SubclassedWindow m_listbox;

protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};
