// gateway/config/snapin/GatewayTemplates.cpp - the page and dialog layouts, in dialog units

#include "gateway/config/snapin/GatewayTemplates.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/PnGateSnapIds.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"

#include <mutex>

using platform::ui::DialogItemTemplate;
using platform::ui::DialogTemplate;

namespace {

// Builds the layouts of the snap-in's pages and dialogs in code instead of a resource script. One
// function for each layout fills a DialogTemplate with title, style, size and items, and
// AddSnapinTemplates registers the results under the module handle and the IDD_ ids. It has to run
// before a dialog is created from such an id, as NewSmart::DoModal does. The control ids set here
// are the ones the dialog procedures look up, so a changed id or style also changes what those
// procedures can rely on.
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION | DS_MODALFRAME;
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
// No border and no tab stop: these edits only store text for the page, which hides them when it
// starts.
constexpr DWORD kHiddenEdit = ES_AUTOHSCROLL;
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;
// CBS_SORT must stay out: NewSmart adds the action words in index order and takes the selected row
// as the action index, so sorted rows could stand for the wrong action.
constexpr DWORD kDropList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
// A combo box's own height: the window layer draws the whole height given, where a
// template's height would also hold the open list.
constexpr short kComboHeight = 14;

constexpr char kMainIntro[] = "Plim Compression Gateway can compress or decompress attachments "
                              "in inbound or outbound messages based on rules specified on these "
                              "pages.";
constexpr char kMainDomains[] =
    "List below all internal domains or domain roots, for example example.com or *.example.com. "
    "Mail coming from one of these domains is considered outbound; all other mail is considered "
    "inbound.";
constexpr char kInboundIntro[] =
    "This page allows you to define settings for inbound message processing. Inbound messages "
    "are messages addressed to the users in internal domains (see \"Plim Compression Gateway\" "
    "page).";
// The escapes are the UTF-8 bytes of curly quotes. A hex escape takes in every hex digit that
// follows it, so the next character must not be one; here "P" and a space end them.
constexpr char kOutboundIntro[] =
    "This page allows you to define settings for outbound message processing. Outbound messages "
    "are messages addressed to the users in external domains (see \xE2\x80\x9CPlim Compression "
    "Gateway\xE2\x80\x9D page).";
constexpr char kSmartModeText[] =
    "Smart Mode can be used to configure what action to apply to mail going to a particular "
    "recipient or domain, and what should happen to mail going to multiple domains";
constexpr char kRuleExplanation[] =
    "Enter either an email address (for example user@example.com) or a domain (for example "
    "example.com).";

// Edit and Remove start disabled because no row is selected yet; updateButtons in the main page
// enables them. The list box has no LBS_SORT, so the domains keep their stored order and an insert
// at a given row stays there.
DialogTemplate mainPage() {
  DialogTemplate t;
  t.title = "Plim Compression Gateway";
  t.style = kPageStyle;
  t.cx = 252;
  t.cy = 218;
  // The last four numbers of an item are x, y, width and height, relative to the page. -1 marks
  // texts that no code looks up. The three hidden edits lie below the buttons, at 200 to 210 of
  // the page's 218 units.
  t.items = {
      {IDC_VERSION_LINE, "Static", "", SS_CENTER, 0, 31, 4, 177, 9},
      {-1, "Static", kMainIntro, SS_LEFT, 0, 6, 16, 228, 24},
      {-1, "Static", kMainDomains, SS_LEFT, 0, 6, 46, 228, 36},
      {-1, "Static", "Internal Domains", SS_LEFT, 0, 10, 83, 120, 9},
      {IDC_DOMAIN_LIST, "ListBox", "", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP,
       0, 48, 96, 199, 48},
      {IDC_DOMAIN_ADD, "Button", "Add", kButton, 0, 6, 96, 36, 12},
      {IDC_DOMAIN_EDIT, "Button", "Edit", kButton | WS_DISABLED, 0, 6, 114, 36, 12},
      {IDC_DOMAIN_REMOVE, "Button", "Remove", kButton | WS_DISABLED, 0, 6, 132, 36, 12},
      {IDC_MAIN_MACHINE, "Edit", "", kHiddenEdit, 0, 6, 200, 10, 10},
      {IDC_MAIN_PATH, "Edit", "", kHiddenEdit, 0, 20, 200, 10, 10},
      {IDC_MAIN_DOMAINS, "Edit", "", kHiddenEdit, 0, 34, 200, 10, 10},
  };
  return t;
}

// Both directions share one layout and differ in texts and in the ids of the combo, the extension
// and size edits and the smart button. The three hidden edits have the same ids on both pages,
// which is no conflict, since GetDlgItem searches only the page it is given.
DialogTemplate directionPage(bool outbound) {
  DialogTemplate t;
  t.title = outbound ? "Plim Outbound" : "Plim Inbound";
  t.style = kPageStyle;
  t.cx = 252;
  t.cy = 218;
  // Group boxes are only drawn frames: the controls inside are their siblings and use page
  // coordinates. "Settings" covers 45 to 118 and "Smart Mode" 126 to 199, so a control moved out
  // of these ranges leaves its frame. ES_NUMBER keeps typing in the size edit to digits, but the
  // edit can still be empty.
  t.items = {
      {-1, "Static", outbound ? kOutboundIntro : kInboundIntro, SS_LEFT, 0, 12, 8, 228, 32},
      {-1, "Button", "Settings", BS_GROUPBOX, 0, 12, 45, 228, 73},
      {-1, "Static", outbound ? "Process Outbound Messages" : "Process Inbound Messages", SS_LEFT,
       0, 16, 56, 118, 9},
      {outbound ? IDC_OUTBOUND_COMBO : IDC_INBOUND_COMBO, "ComboBox", "", kDropList, 0, 136, 54,
       44, kComboHeight},
      {-1, "Static",
       outbound ? "Extensions not to be compressed" : "Extensions not to be processed", SS_LEFT,
       0, 16, 76, 118, 9},
      {outbound ? IDC_OUTBOUND_EXTENSIONS : IDC_INBOUND_EXTENSIONS, "Edit", "", kEdit, 0, 136, 74,
       72, 12},
      {-1, "Static", "Minimum size to compress", SS_LEFT, 0, 16, 96, 118, 9},
      {outbound ? IDC_OUTBOUND_SIZE : IDC_INBOUND_SIZE, "Edit", "", kEdit | ES_NUMBER, 0, 136, 94,
       72, 12},
      {-1, "Static", "Kb", SS_LEFT, 0, 212, 96, 20, 8},
      {-1, "Button", "Smart Mode", BS_GROUPBOX, 0, 12, 126, 228, 73},
      {-1, "Static", kSmartModeText, SS_LEFT, 0, 20, 138, 212, 22},
      {outbound ? IDC_OUTBOUND_SMART : IDC_INBOUND_SMART, "Button", "Smart Rules", kButton, 0,
       156, 162, 59, 13},
      {IDC_PAGE_MACHINE, "Edit", "", kHiddenEdit, 0, 6, 204, 10, 10},
      {IDC_PAGE_PATH, "Edit", "", kHiddenEdit, 0, 20, 204, 10, 10},
      {IDC_PAGE_PROCESSING, "Edit", "", kHiddenEdit, 0, 34, 204, 10, 10},
  };
  return t;
}

// Uses the same two hidden ids as the direction pages for machine and path; StatisticsPageProc
// fills them and reads them back when the button is pressed.
DialogTemplate statisticsPage() {
  DialogTemplate t;
  t.title = "Statistics";
  t.style = kPageStyle;
  t.cx = 248;
  t.cy = 234;
  t.items = {
      {IDC_STATISTICS_BUTTON, "Button", "Statistics", kButton, 0, 59, 99, 128, 15},
      {IDC_PAGE_MACHINE, "Edit", "", kHiddenEdit, 0, 6, 220, 10, 10},
      {IDC_PAGE_PATH, "Edit", "", kHiddenEdit, 0, 20, 220, 10, 10},
  };
  return t;
}

// IDOK and IDCANCEL are the ids a dialog also gets for Enter and Esc, so the keys and the buttons
// reach the same code.
DialogTemplate editDomain() {
  DialogTemplate t;
  t.title = "Internal Domain";
  t.style = kDialogStyle;
  t.cx = 186;
  t.cy = 95;
  t.items = {
      {-1, "Static", "Mail Domain", SS_LEFT, 0, 19, 17, 38, 8},
      {IDC_DOMAIN_TEXT, "Edit", "", kEdit, 0, 25, 33, 136, 12},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 34, 74, 50, 14},
      {IDCANCEL, "Button", "Cancel", kButton, 0, 105, 74, 50, 14},
  };
  return t;
}

// The description and both combos start empty and need filling when the dialog starts. The rule
// list has no LBS_SORT, so its rows stay in the order they are given, which Up and Down depend on.
DialogTemplate inboundSmart() {
  DialogTemplate t;
  t.title = "Smart Rules";
  t.style = kDialogStyle;
  t.cx = 248;
  t.cy = 234;
  // The buttons beside the list step by their own height of 15: 112, 127 and so on to 187. The
  // last ends at 202, next to the list's end at 201, so one more button needs the rows below
  // moved.
  t.items = {
      {IDC_SMART_DESCRIPTION, "Static", "", SS_LEFT, 0, 17, 14, 214, 25},
      {-1, "Static", "Smart Default", SS_LEFT, 0, 14, 53, 70, 9},
      {IDC_SMART_DEFAULT, "ComboBox", "", kDropList, 0, 86, 51, 128, kComboHeight},
      {-1, "Static", "Smart Mixed Mode", SS_LEFT, 0, 14, 78, 70, 9},
      {IDC_SMART_MIXED, "ComboBox", "", kDropList, 0, 86, 76, 128, kComboHeight},
      {-1, "Static", "Smart Rules", SS_LEFT, 0, 22, 96, 81, 8},
      {IDC_SMART_RULES, "ListBox", "", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0, 54,
       111, 160, 90},
      {IDC_SMART_NEW, "Button", "New", kButton, 0, 19, 112, 30, 15},
      {IDC_SMART_DELETE, "Button", "Delete", kButton, 0, 19, 127, 30, 15},
      {IDC_SMART_EDIT, "Button", "Edit", kButton, 0, 19, 142, 30, 15},
      {IDC_SMART_UP, "Button", "Up", kButton, 0, 19, 157, 30, 15},
      {IDC_SMART_DOWN, "Button", "Down", kButton, 0, 19, 172, 30, 15},
      {IDC_SMART_HIDDEN, "Button", "", kButton, 0, 19, 187, 30, 15},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 34, 213, 50, 14},
      {IDCANCEL, "Button", "Cancel", kButton, 0, 99, 213, 50, 14},
      {IDHELP, "Button", "Help", kButton, 0, 164, 213, 50, 14},
  };
  return t;
}

// The ids here are the ones NewSmart::dialogProc handles. Help has its own id, IDC_RULE_HELP,
// where the smart rules dialog uses IDHELP; swapping them would leave the button without an
// answer.
DialogTemplate newSmart() {
  DialogTemplate t;
  t.title = "Smart Rule";
  t.style = kDialogStyle;
  t.cx = 235;
  t.cy = 127;
  t.items = {
      {-1, "Static", kRuleExplanation, SS_LEFT, 0, 24, 14, 193, 24},
      {-1, "Static", "Rule", SS_LEFT, 0, 22, 40, 60, 8},
      {IDC_RULE_TEXT, "Edit", "", kEdit, 0, 22, 49, 199, 12},
      {-1, "Static", "Compression Option", SS_LEFT, 0, 22, 69, 80, 8},
      {IDC_RULE_ACTION, "ComboBox", "", kDropList, 0, 22, 78, 199, kComboHeight},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 26, 105, 50, 14},
      {IDCANCEL, "Button", "Cancel", kButton, 0, 91, 105, 50, 14},
      {IDC_RULE_HELP, "Button", "Help", kButton, 0, 160, 105, 50, 14},
  };
  return t;
}

} // namespace

// Cheap to call before each dialog: after the first completed run, call_once returns at once.
// Threads that arrive during that run wait for it, so none goes on with only some templates
// registered. If the run throws, the flag stays unset and the next call starts over.
void AddSnapinTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Read once, at the first call, so the module's instance has to be set by then. Dialogs must
    // be created with the same handle, as the templates are registered under it.
    HINSTANCE module = SnapinInstance();
    platform::ui::addDialogTemplate(module, IDD_MAIN_PAGE, mainPage());
    platform::ui::addDialogTemplate(module, IDD_INBOUND_PAGE, directionPage(false));
    platform::ui::addDialogTemplate(module, IDD_OUTBOUND_PAGE, directionPage(true));
    platform::ui::addDialogTemplate(module, IDD_STATISTICS_PAGE, statisticsPage());
    platform::ui::addDialogTemplate(module, IDD_EDIT_DOMAIN, editDomain());
    platform::ui::addDialogTemplate(module, IDD_INBOUND_SMART, inboundSmart());
    platform::ui::addDialogTemplate(module, IDD_NEW_SMART, newSmart());
  });
}
