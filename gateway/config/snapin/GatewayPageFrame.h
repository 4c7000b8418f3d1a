// gateway/config/snapin/GatewayPageFrame.h - what the gateway's pages and dialogs share
//
// Control texts as strings, the sheet's changed message, a notification's answer, the
// help topics, and the messages the pages show.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

std::string ItemText(HWND dialog, int id);
void SetItemText(HWND dialog, int id, const std::string &text);
// The list box's (or combo's) item texts in order.
std::string ListItemText(HWND list, int index, bool combo = false);

// Tells the sheet that the page has a change to apply (enables Apply).
void MarkPageChanged(HWND page);
// A dialog procedure's answer to a notification: `result` in DWLP_MSGRESULT, TRUE.
INT_PTR AnswerNotification(HWND page, LONG_PTR result);

// Opens a help topic of the module's help file, owned by `owner` (may be null).
void OpenSnapinHelp(HWND owner, const char *topic);

inline constexpr char kHelpMainPage[] = "identifyinginternalandexternaldomains.htm";
inline constexpr char kHelpDirectionPage[] = "choosingothercompressionrules.htm";
inline constexpr char kHelpSmartRules[] = "choosingrecipientbasedcompressionrules.htm";
inline constexpr char kHelpRule[] = "csmartmoderules.htm";

// The live filter of an edit: when `text` held characters `drop` removes, the edit gets
// the rest, the focus and the caret at the first removed place. True when it changed.
bool FilterEditText(HWND edit, const std::string &text,
                    std::string (*drop)(std::string_view, size_t *));

// Shows a message to the administrator (a message box through the trace).
void ShowSnapinMessage(const char *text);
