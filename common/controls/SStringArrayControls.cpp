// common/controls/SStringArrayControls.cpp - string arrays shown in list and combo boxes

#include "common/SStringArray.h"

#include "platform/ui/ui_window.h"

// Copies a string array into a list or combo box, and a list box back into an array, by window
// messages. Both directions replace what the target held. The array takes the control's order, so
// a sorting list box can return the strings in another order than they were given.
void SStringArray::FillListBox(HWND listBox) const {
  SendMessageA(listBox, LB_RESETCONTENT, 0, 0);
  for (const SString& element : *this)
    SendMessageA(listBox, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(element.c_str()));
}

void SStringArray::FillComboBox(HWND comboBox) const {
  SendMessageA(comboBox, CB_RESETCONTENT, 0, 0);
  for (const SString& element : *this)
    SendMessageA(comboBox, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(element.c_str()));
}

void SStringArray::FromListBox(HWND listBox) {
  clear();
  LRESULT count = SendMessageA(listBox, LB_GETCOUNT, 0, 0);
  // LB_ERR is negative, so a failed count skips the loop and leaves the array empty.
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT length = SendMessageA(listBox, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
    if (length == LB_ERR)
      continue;
    // LB_GETTEXT takes no buffer size: it was sized by LB_GETTEXTLEN.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    SendMessageA(listBox, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
    // Drops the extra byte that made room for LB_GETTEXT's terminating null.
    text.resize(static_cast<size_t>(length));
    push_back(SString(std::move(text)));
  }
}
