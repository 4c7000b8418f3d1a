// gateway/config/snapin/GatewayPageFrame.cpp - texts, the changed message, help and filters

#include "gateway/config/snapin/GatewayPageFrame.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_edit.h"
#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"

#include <vector>

// Wraps the control messages that the pages and dialogs repeat. Texts are read by asking for the
// length first and then filling a buffer of that size plus a terminator; a missing control gives
// an empty string. The other functions report to the property sheet, open help, show messages and
// filter edits while the user types.
std::string ItemText(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  if (!item)
    return {};
  int length = GetWindowTextLengthA(item);
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  GetWindowTextA(item, buffer.data(), length + 1);
  return std::string(buffer.data());
}

void SetItemText(HWND dialog, int id, const std::string &text) {
  SetDlgItemTextA(dialog, id, text.c_str());
}

std::string ListItemText(HWND list, int index, bool combo) {
  LRESULT length = SendMessageA(list, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN,
                                static_cast<WPARAM>(index), 0);
  // LB_ERR and CB_ERR are negative; this test must come before the cast, where -1 plus 1 would
  // give a buffer of no bytes.
  if (length < 0)
    return {};
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  SendMessageA(list, combo ? CB_GETLBTEXT : LB_GETTEXT, static_cast<WPARAM>(index),
               reinterpret_cast<LPARAM>(buffer.data()));
  return std::string(buffer.data());
}

void MarkPageChanged(HWND page) {
  SendMessageA(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0);
}

INT_PTR AnswerNotification(HWND page, LONG_PTR result) {
  // The procedure's own return value only says the message was handled; the sheet reads the answer
  // from DWLP_MSGRESULT.
  SetWindowLongPtrA(page, DWLP_MSGRESULT, result);
  return TRUE;
}

void OpenSnapinHelp(HWND owner, const char *topic) {
  HtmlHelpA(owner, SnapinHelpPath(topic).c_str(), HH_DISPLAY_TOPIC, 0);
}

bool FilterEditText(HWND edit, const std::string &text,
                    std::string (*drop)(std::string_view, size_t *)) {
  size_t firstRemoved = std::string::npos;
  std::string kept = drop(text, &firstRemoved);
  if (firstRemoved == std::string::npos)
    return false;
  // In a single-line edit this sends EN_CHANGE again. The nested call finds nothing to remove and
  // returns false, which ends the recursion.
  SetWindowTextA(edit, kept.c_str());
  SetFocus(edit);
  // Everything before the first removed place was kept, so the index also fits the new text: "ab
  // cd" without its space is "abcd", caret at 2.
  SendMessageA(edit, EM_SETSEL, firstRemoved, static_cast<LPARAM>(firstRemoved));
  SendMessageA(edit, EM_SCROLLCARET, 0, 0);
  // What the user typed or pasted is a change, though setting the text cleared the flag.
  SendMessageA(edit, EM_SETMODIFY, TRUE, 0);
  return true;
}

void ShowSnapinMessage(const char *text) { Trace(0, "%s", text); }
