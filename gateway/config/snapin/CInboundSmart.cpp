// gateway/config/snapin/CInboundSmart.cpp - default, mixed and the ordered rules

#include "gateway/config/snapin/CInboundSmart.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/GatewayLists.h"
#include "gateway/config/snapin/GatewayPageFrame.h"
#include "gateway/config/snapin/GatewayTemplates.h"
#include "gateway/config/snapin/NewSmart.h"
#include "gateway/config/snapin/PnGateSnapIds.h"
#include "gateway/config/snapin/SnapinNodes.h"

#include "gateway/sink/GatewayNodes.h"

#include "platform/base/hresult.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"

#include <cctype>
#include <tuple>

namespace {

// Runs the dialog that edits the default mode, the mixed mode and the rule list of one mail
// direction; a table of node names and texts lets the same code serve both. DoModal passes the
// object to dialogProc, which stores it in the window and sends each command to a handler. onInit
// reads the stored texts into the controls, and from then on the list box is the working copy of
// the rules. Nothing is stored until onOK, which compares the controls with the texts read at the
// start and saves only the differences.
struct SmartDirection {
  const char *defaultNode;
  const char *mixedNode;
  const char *rulesNode;
  const char *title;
  const char *description;
};

constexpr SmartDirection kDirections[] = {
    {kNodeDefaultModeInbound, kNodeMixedModeInbound, kNodeRulesInbound, "Inbound Smart Rules",
     "This page allows you to define the rules which determine how inbound messages are "
     "processed."},
    {kNodeDefaultModeOutbound, kNodeMixedModeOutbound, kNodeRulesOutbound, "Outbound Smart Rules",
     "This page allows you to define the rules which determine how outbound messages are "
     "processed."},
};

// Only 1 selects outbound; any other number falls back to inbound, so the index stays inside the
// table.
const SmartDirection &directionOf(int direction) { return kDirections[direction == 1 ? 1 : 0]; }

HWND ruleList(HWND hwnd) { return GetDlgItem(hwnd, IDC_SMART_RULES); }

// Gives LB_ERR, which is -1, when no line is selected.
int selection(HWND hwnd) {
  return static_cast<int>(SendMessageA(ruleList(hwnd), LB_GETCURSEL, 0, 0));
}

// The position in the combo is the mode index: onOK uses it to look up kModeLetters, so both must
// keep the same order.
void fillActions(HWND combo, int selected) {
  for (int i = 0; i < 3; ++i)
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ActionWord(i)));
  SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

// True when the stored letter already says what the combo shows.
bool letterMatches(const std::string &stored, char letter) {
  // A stored "C" matches 'c' and is left alone. Empty or longer text never matches, so onOK
  // replaces it with a single letter.
  return stored.size() == 1 &&
         std::tolower(static_cast<unsigned char>(stored[0])) == static_cast<unsigned char>(letter);
}

// LB_INSERTSTRING puts the line exactly at the index, without sorting; an index equal to the line
// count appends it.
void placeLine(HWND list, int at, const std::string &line) {
  SendMessageA(list, LB_INSERTSTRING, static_cast<WPARAM>(at),
               reinterpret_cast<LPARAM>(line.c_str()));
  SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
}

} // namespace

CInboundSmart::CInboundSmart(std::string machine, std::string metabasePath, int direction)
    : m_machine(std::move(machine)), m_metabasePath(std::move(metabasePath)),
      m_direction(direction) {}

INT_PTR CInboundSmart::DoModal(HWND disable) {
  // The templates have to be there before DialogBoxParamA looks up the dialog.
  AddSnapinTemplates();
  // The dialog is created without an owner, so Windows doesn't disable the calling window by
  // itself; it is done here and undone after the dialog ends.
  if (disable)
    EnableWindow(disable, FALSE);
  INT_PTR result = DialogBoxParamA(SnapinInstance(), MAKEINTRESOURCEA(IDD_INBOUND_SMART), nullptr,
                                   dialogProc, reinterpret_cast<LPARAM>(this));
  if (disable)
    EnableWindow(disable, TRUE);
  // A dialog that could not be created returns -1 or 0, which the caller sees as a cancel.
  return result == IDOK ? IDOK : IDCANCEL;
}

std::vector<std::string> CInboundSmart::lines(HWND hwnd) const {
  std::vector<std::string> texts;
  int count = static_cast<int>(SendMessageA(ruleList(hwnd), LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i)
    texts.push_back(ListItemText(ruleList(hwnd), i));
  return texts;
}

// Compares addresses only, so two rules for one address clash even if their actions differ.
// Passing -1 as except checks every line.
bool CInboundSmart::hasAddress(HWND hwnd, const std::string &address, int except) const {
  std::vector<std::string> texts = lines(hwnd);
  for (size_t i = 0; i < texts.size(); ++i)
    if (static_cast<int>(i) != except && SameWithoutCase(RuleAddress(texts[i]), address))
      return true;
  return false;
}

// Must be called after each change made in code, because LB_SETCURSEL sends no LBN_SELCHANGE. With
// three lines and the first selected, Up is off and Down is on.
void CInboundSmart::updateButtons(HWND hwnd) {
  int selected = selection(hwnd);
  int count = static_cast<int>(SendMessageA(ruleList(hwnd), LB_GETCOUNT, 0, 0));
  BOOL any = selected != LB_ERR ? TRUE : FALSE;
  EnableWindow(GetDlgItem(hwnd, IDC_SMART_DELETE), any);
  EnableWindow(GetDlgItem(hwnd, IDC_SMART_EDIT), any);
  bool movable = count >= 2 && selected != LB_ERR;
  EnableWindow(GetDlgItem(hwnd, IDC_SMART_UP), movable && selected > 0 ? TRUE : FALSE);
  EnableWindow(GetDlgItem(hwnd, IDC_SMART_DOWN), movable && selected < count - 1 ? TRUE : FALSE);
}

void CInboundSmart::onInit(HWND hwnd) {
  const SmartDirection &d = directionOf(m_direction);
  // A node that can't be read doesn't keep the dialog from opening.
  SnapinNodes nodes(m_machine, m_metabasePath);
  (void)nodes.ReadGatewayProperty(d.defaultNode, m_defaultText);
  (void)nodes.ReadGatewayProperty(d.mixedNode, m_mixedText);
  (void)nodes.ReadGatewayProperty(d.rulesNode, m_rulesText);
  ShowWindow(GetDlgItem(hwnd, IDC_SMART_HIDDEN), SW_HIDE);
  SetWindowTextA(hwnd, d.title);
  SetItemText(hwnd, IDC_SMART_DESCRIPTION, d.description);
  fillActions(GetDlgItem(hwnd, IDC_SMART_DEFAULT), ModeIndexOf(m_defaultText));
  fillActions(GetDlgItem(hwnd, IDC_SMART_MIXED), ModeIndexOf(m_mixedText));
  for (const std::string &line : RuleLinesFromList(m_rulesText))
    SendMessageA(ruleList(hwnd), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  if (SendMessageA(ruleList(hwnd), LB_GETCOUNT, 0, 0) > 0)
    SendMessageA(ruleList(hwnd), LB_SETCURSEL, 0, 0);
  updateButtons(hwnd);
}

void CInboundSmart::onNew(HWND hwnd) {
  NewSmart rule(0, hwnd);
  if (rule.DoModal() != IDOK)
    return;
  // A duplicate is refused after the rule dialog has closed, so what was entered there is dropped
  // and the list stays as it was.
  if (hasAddress(hwnd, rule.m_address, -1)) {
    ShowSnapinMessage(kRuleAlreadyExists);
    return;
  }
  int count = static_cast<int>(SendMessageA(ruleList(hwnd), LB_GETCOUNT, 0, 0));
  placeLine(ruleList(hwnd), count, rule.m_ruleLine);
  updateButtons(hwnd);
}

void CInboundSmart::onEdit(HWND hwnd) {
  int at = selection(hwnd);
  if (at == LB_ERR)
    return;
  NewSmart rule(1, hwnd);
  // The line is handed over before DoModal, so the rule dialog starts from the existing rule, and
  // the old address is noted before the line can change.
  rule.m_ruleLine = ListItemText(ruleList(hwnd), at);
  std::string oldAddress = RuleAddress(rule.m_ruleLine);
  if (rule.DoModal() != IDOK)
    return;
  // The check is skipped when the address stays the same, so a rule's action can be changed even
  // if the stored list already holds that address twice.
  if (!SameWithoutCase(rule.m_address, oldAddress) && hasAddress(hwnd, rule.m_address, at)) {
    ShowSnapinMessage(kRuleAlreadyExists);
    return;
  }
  // A list box has no message to replace a line's text, so the line is deleted and inserted again
  // at the same index.
  SendMessageA(ruleList(hwnd), LB_DELETESTRING, static_cast<WPARAM>(at), 0);
  placeLine(ruleList(hwnd), at, rule.m_ruleLine);
  updateButtons(hwnd);
}

void CInboundSmart::onDelete(HWND hwnd) {
  int at = selection(hwnd);
  if (at == LB_ERR)
    return;
  SendMessageA(ruleList(hwnd), LB_DELETESTRING, static_cast<WPARAM>(at), 0);
  updateButtons(hwnd);
}

void CInboundSmart::onMove(HWND hwnd, int by) {
  int at = selection(hwnd);
  int count = static_cast<int>(SendMessageA(ruleList(hwnd), LB_GETCOUNT, 0, 0));
  int to = at + by;
  // LB_ERR needs its own test: with nothing selected and by = 1, the target would be -1 + 1 = 0
  // and pass the range check.
  if (at == LB_ERR || to < 0 || to >= count)
    return;
  std::string line = ListItemText(ruleList(hwnd), at);
  // The target index holds after the deletion too. Moving A down in A, B, C leaves B, C, and
  // inserting at 1 gives B, A, C.
  SendMessageA(ruleList(hwnd), LB_DELETESTRING, static_cast<WPARAM>(at), 0);
  placeLine(ruleList(hwnd), to, line);
  updateButtons(hwnd);
}

bool CInboundSmart::onOK(HWND hwnd) {
  const SmartDirection &d = directionOf(m_direction);
  GatewayChanges changes;
  for (auto [combo, node, stored] :
       {std::tuple{IDC_SMART_DEFAULT, d.defaultNode, &m_defaultText},
        std::tuple{IDC_SMART_MIXED, d.mixedNode, &m_mixedText}}) {
    int index = static_cast<int>(SendDlgItemMessageA(hwnd, combo, CB_GETCURSEL, 0, 0));
    // A combo without a selection returns -1, and such an index is taken as 2 instead of reading
    // outside the letters.
    char letter = kModeLetters[index >= 0 && index <= 2 ? index : 2];
    if (!letterMatches(*stored, letter))
      changes.emplace_back(node, std::string(1, letter));
  }
  std::string rules = RuleListFromLines(lines(hwnd));
  // Compared without case, so a list that differs only in upper and lower case counts as
  // unchanged.
  if (!SameWithoutCase(rules, m_rulesText))
    changes.emplace_back(d.rulesNode, rules);
  std::string failed;
  // On failure the dialog stays open with its entries, because dialogProc ends it only when this
  // returns true.
  if (HRESULT hr = SnapinNodes(m_machine, m_metabasePath).Save(changes, &failed); FAILED(hr)) {
    ReportSaveFailure(failed, hr);
    return false;
  }
  return true;
}

INT_PTR CInboundSmart::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<CInboundSmart *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<CInboundSmart *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->onInit(hwnd);
    return TRUE;
  case WM_COMMAND:
    // Windows sends some messages before WM_INITDIALOG, when no object is stored in the window
    // yet.
    if (!self)
      return FALSE;
    switch (LOWORD(wParam)) {
    case IDC_SMART_RULES:
      if (HIWORD(wParam) == LBN_SELCHANGE)
        self->updateButtons(hwnd);
      return TRUE;
    case IDC_SMART_NEW: self->onNew(hwnd); return TRUE;
    case IDC_SMART_EDIT: self->onEdit(hwnd); return TRUE;
    case IDC_SMART_DELETE: self->onDelete(hwnd); return TRUE;
    case IDC_SMART_UP: self->onMove(hwnd, -1); return TRUE;
    case IDC_SMART_DOWN: self->onMove(hwnd, 1); return TRUE;
    case IDHELP: OpenSnapinHelp(hwnd, kHelpSmartRules); return TRUE;
    case IDOK:
      if (self->onOK(hwnd))
        EndDialog(hwnd, IDOK);
      return TRUE;
    case IDCANCEL: EndDialog(hwnd, IDCANCEL); return TRUE;
    default: return FALSE;
    }
  default: return FALSE;
  }
}
