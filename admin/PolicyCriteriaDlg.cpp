// admin/PolicyCriteriaDlg.cpp - criterion values

#include "admin/PolicyCriteriaDlg.h"

#include "admin/VoskAdminApp.h"

#include "policy/PolicyCriteria.h"
#include "policy/PolicyPropertyTable.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

// The value of a part written "%d" or "%02d" of it, or nothing.
std::optional<long> plainNumber(const std::string& text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no spaces and takes no plus sign, and the pointer test refuses trailing
  // characters, so "5 " and "5x" both fail. A number too large for long fails through ec.
  if (ec != std::errc() || ptr != end || text.empty())
    return std::nullopt;
  char plain[32], padded[32];
  std::snprintf(plain, sizeof plain, "%ld", value);
  std::snprintf(padded, sizeof padded, "%02ld", value);
  // Writing the value back and comparing allows "5" and "05" but refuses "005" and "-0". Negative
  // numbers such as "-5" do pass, so callers must check the range.
  if (text != plain && text != padded)
    return std::nullopt;
  return value;
}

} // namespace

// Reads day, month and year in that order and returns local midnight of that day, or nothing when
// a part is malformed. "5/03/24" gives 5 March 2024.
std::optional<std::time_t> ParseCriteriaDate(const std::string& text) {
  const auto first = text.find('/');
  if (first == std::string::npos)
    return std::nullopt;
  const auto second = text.find('/', first + 1);
  if (second == std::string::npos)
    return std::nullopt;
  const auto day = plainNumber(text.substr(0, first));
  const auto month = plainNumber(text.substr(first + 1, second - first - 1));
  // The last part takes the whole rest of the text, so a third slash ends up in it and plainNumber
  // refuses the date.
  const auto yearPart = plainNumber(text.substr(second + 1));
  if (!day || !month || !yearPart || *day < 1 || *day > 31 || *month < 1 || *month > 12)
    return std::nullopt;
  // Short years are placed in a century: 24 becomes 2024 and 99 becomes 1999. Values from 39 to 69
  // fit neither range and fall through to the last test, which refuses them along with negative
  // years and those outside 1980 to 2038.
  long year = *yearPart;
  if (year >= 0 && year <= 38)
    year += 2000;
  else if (year >= 70 && year <= 99)
    year += 1900;
  else if (year < 1980 || year > 2038)
    return std::nullopt;
  std::tm when{};
  when.tm_mday = static_cast<int>(*day);
  when.tm_mon = static_cast<int>(*month - 1);
  when.tm_year = static_cast<int>(year - 1900);
  // A negative value makes mktime work out whether daylight saving applies on that date. A fixed 0
  // could shift a summer date by an hour.
  when.tm_isdst = -1;
  // mktime changes the fields in place as it normalises them: 31/4/2024 comes back as 1 May, so
  // tm_mday is 1 and no longer matches the 31 that was entered.
  const std::time_t result = std::mktime(&when);
  // The calendar moves an impossible day into the next month: such a date is refused.
  if (result == static_cast<std::time_t>(-1) || when.tm_mday != *day || when.tm_mon != *month - 1)
    return std::nullopt;
  return result;
}

// Uses local time like ParseCriteriaDate, so a date that was parsed keeps its day when formatted.
// Day and month get two digits and the year is written in full, whatever short form was typed.
std::string FormatCriteriaDate(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%d/%m/%Y", &local);
  return text;
}

// Accepts just the form std::to_string would write: "7" and "-7" pass, while "007", "+7", "-0" and
// an empty text fail. Numbers that overflow long fail too.
bool IsCriteriaNumber(const std::string& text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end && text == std::to_string(value);
}

// ---- The dialog ---------------------------------------------------------------------------

namespace {

// Stands for "no property type" in m_currentType. It must differ from the value types in the
// property table, or OnPropertyChange would take the next selection for an unchanged type and skip
// the refill.
constexpr int kNoType = 8;
// Applies to the absolute value, so numbers from -999999 to 999999 are allowed. OnAdd uses it for
// number properties, not for a date's count of days.
constexpr long kNumberLimit = 999999;

platform::ui::DialogTemplate criteriaTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Policy Criteria";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 337;
  t.cy = 246;
  // The value edit and the choice drop-down lie at the same position, so one of them must be
  // hidden. The lists have no sort style, because their positions are used as condition codes,
  // choice values and criterion indexes.
  t.items = {
      {0, "Static", "Select your seach criteria and add it to the list.", SS_LEFT, 0, 7, 7, 320, 10},
      {0, "Static", "&Property", SS_LEFT, 0, 7, 22, 100, 9},
      {IDC_CRITERIA_PROPERTY, "ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 7, 32, 120, 120},
      {0, "Static", "&Condition", SS_LEFT, 0, 7, 50, 100, 9},
      {IDC_CRITERIA_CONDITION, "ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 7, 60, 120, 100},
      {0, "Static", "&Value", SS_LEFT, 0, 7, 78, 100, 9},
      {IDC_CRITERIA_VALUE, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 88, 120, 13},
      {IDC_CRITERIA_CHOICE, "ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 7, 88, 120, 100},
      {IDC_CRITERIA_ADD, "Button", "&Add >>", BS_PUSHBUTTON | WS_TABSTOP, 0, 134, 40, 50, 14},
      {IDC_CRITERIA_REMOVE, "Button", "&Remove <<", BS_PUSHBUTTON | WS_TABSTOP, 0, 134, 58, 50, 14},
      {IDC_CRITERIA_REMOVE_ALL, "Button", "R&emove all", BS_PUSHBUTTON | WS_TABSTOP, 0, 134, 76, 50, 14},
      {IDC_CRITERIA_LIST, "ListBox", "", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0, 190, 22, 140, 100},
      {0, "Static",
       "Multiple values can be specified for text field - separate the alternatives with a "
       "semicolon, such as \"here;there\" - messages matching any of the alternatives will be "
       "listed. Dates must be specified in DD/MM/YYYY format",
       SS_LEFT, 0, 7, 126, 323, 26},
      {IDC_CRITERIA_MATCH_ALL, "Button", "Find messages which meet a&ll the above criteria",
       BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 7, 156, 320, 10},
      {IDC_CRITERIA_MATCH_ALL + 1, "Button", "Find messages which meet a&t least one of the above criteria",
       BS_AUTORADIOBUTTON, 0, 7, 168, 320, 10},
      {IDC_CRITERIA_ATTS_ONE, "Button",
       "For attachment based criteria, find messages where at lea&st one attachment meets criteria",
       BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 7, 184, 320, 10},
      {IDC_CRITERIA_ATTS_ONE + 1, "Button",
       "For attachment based criteria, find messages where all attach&ments meet criteria",
       BS_AUTORADIOBUTTON, 0, 7, 196, 320, 10},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 166, 225, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 222, 225, 50, 14},
      {IDC_CRITERIA_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 280, 225, 50, 14},
  };
  return t;
}

void show(const char* text) { Trace(0, "%s", text); }

LRESULT send(HWND dialog, int id, UINT message, WPARAM w = 0, LPARAM l = 0) {
  return SendMessageA(GetDlgItem(dialog, id), message, w, l);
}

// Makes an independent criterion, with Values rebuilt from Text in the same way OnAdd does it.
// Backup and policy thus share no objects, and removing criteria from the policy can't touch the
// saved ones.
std::unique_ptr<PolicyCriterion> copyOf(const PolicyCriterion& c) {
  auto copy = std::make_unique<PolicyCriterion>(c.Index);
  copy->Comparison = c.Comparison;
  copy->Text = c.Text;
  copy->Values = SplitCriterionValues(c.Text);
  return copy;
}

} // namespace

// Defined here, where PolicyCriterion is a complete type, as destroying the copies in m_backup
// requires.
PolicyCriteriaDlg::~PolicyCriteriaDlg() = default;

INT_PTR PolicyCriteriaDlg::DoModal(HWND parent) {
  static const platform::ui::DialogTemplate dialog = criteriaTemplate();
  return DataDialog::DoModal(dialog, parent);
}

BOOL PolicyCriteriaDlg::OnInitDialog() {
  int testCriteria = 0;
  if (VoskAdminApp* app = AdminApp())
    testCriteria = static_cast<int>(app->GetProfileIntA("Settings", "TestCriteria", 0));
  Trace(1, "PolicyCriteriaDlg called for policy '%s'", m_policyName.c_str());
  SetWindowTextA(m_hWnd, ("Search criteria for policy '" + m_policyName + "'").c_str());
  m_filling = true;
  for (const PolicyCriteriaChoice& choice : ListPolicyCriteriaChoices(testCriteria)) {
    // The position returned by CB_ADDSTRING is used to attach the property table row to the entry.
    // Positions and rows needn't agree, so the row has to be read back through SelectedRow.
    const auto at = send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(choice.text.empty() ? " " : choice.text.c_str()));
    send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_SETITEMDATA, static_cast<WPARAM>(at), choice.row);
  }
  send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_SETCURSEL, 1);
  for (int entry = 0; entry < kPolicyMessageTypes; ++entry)
    send(m_hWnd, IDC_CRITERIA_CHOICE, CB_ADDSTRING, 0,
         reinterpret_cast<LPARAM>(GetPolicyMessageType(entry).displayName));
  send(m_hWnd, IDC_CRITERIA_CHOICE, CB_SETCURSEL, 0);
  ShowWindow(GetDlgItem(m_hWnd, IDC_CRITERIA_CHOICE), SW_HIDE);
  m_filling = false;
  // The rules are loaded before the controls are first filled. OnPropertyChange starts with
  // UpdateData(TRUE) and would otherwise read the radio buttons back over them.
  m_attsRule = m_policy.AttsMatchAll ? 1 : 0;
  m_matchRule = m_policy.MatchIfAnyCriteriaMatch ? 1 : 0;
  DataDialog::OnInitDialog();
  OnPropertyChange();
  RefillCriteria();
  for (int id : {IDC_CRITERIA_ADD, IDC_CRITERIA_REMOVE, IDC_CRITERIA_REMOVE_ALL, IDC_CRITERIA_PROPERTY,
                 IDC_CRITERIA_CONDITION, IDC_CRITERIA_VALUE, IDC_CRITERIA_LIST, IDC_CRITERIA_MATCH_ALL,
                 IDC_CRITERIA_MATCH_ALL + 1, IDC_CRITERIA_ATTS_ONE, IDC_CRITERIA_ATTS_ONE + 1, IDC_CRITERIA_CHOICE})
    if (!m_editable)
      EnableWindow(GetDlgItem(m_hWnd, id), FALSE);
  // Add and Remove change the policy's own criteria straight away, so copies are taken before the
  // admin can act, and OnCancel restores from them.
  for (int i = 0; i < m_policy.GetCriteriaCount(); ++i)
    m_backup.push_back(copyOf(*m_policy.GetCriterion(i)));
  if (m_policy.Where.Action == kPolicyActionUnarchive) {
    show("As you have chosen to Unarchive, all policy search criteria will be ignored, and all "
         "suitable messages for the selected public folders and mailboxes will be unarchived.");
    // Ends the dialog directly instead of through OnCancel; nothing has been changed yet, so there
    // is nothing to restore.
    EndDialog(m_hWnd, IDCANCEL);
  }
  return TRUE;
}

void PolicyCriteriaDlg::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_CRITERIA_VALUE, m_value);
  DDX_Radio(dx, IDC_CRITERIA_MATCH_ALL, m_matchRule);
  DDX_Radio(dx, IDC_CRITERIA_ATTS_ONE, m_attsRule);
}

// Returns the row stored with the entry, not its position. A negative result, whether from no
// selection or from an entry without a usable row, must not be used to index PolicyPropertyTable.
int PolicyCriteriaDlg::SelectedRow() const {
  const auto at = send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_GETCURSEL);
  if (at == CB_ERR)
    return -1;
  return static_cast<int>(send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_GETITEMDATA, static_cast<WPARAM>(at)));
}

// Stops at the first empty word, so the positions run without gaps and the selected position can
// be stored as the criterion's Comparison.
void PolicyCriteriaDlg::FillConditions(int valueType) {
  send(m_hWnd, IDC_CRITERIA_CONDITION, CB_RESETCONTENT);
  for (int c = 0; c < kPolicyComparisonPlaces; ++c) {
    const char* word = GetPolicyComparisonWord(valueType, c);
    if (!*word)
      break;
    send(m_hWnd, IDC_CRITERIA_CONDITION, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(word));
  }
  send(m_hWnd, IDC_CRITERIA_CONDITION, CB_SETCURSEL, 0);
}

// Adapts the condition list and the value field to the selected property's type, and disables
// adding when the entry has no row.
void PolicyCriteriaDlg::OnPropertyChange() {
  UpdateData(TRUE);
  const int row = SelectedRow();
  HWND value = GetDlgItem(m_hWnd, IDC_CRITERIA_VALUE);
  HWND choice = GetDlgItem(m_hWnd, IDC_CRITERIA_CHOICE);
  if (row < 0) {
    ShowWindow(value, SW_SHOW);
    ShowWindow(choice, SW_HIDE);
    send(m_hWnd, IDC_CRITERIA_CONDITION, CB_RESETCONTENT);
    EnableWindow(GetDlgItem(m_hWnd, IDC_CRITERIA_CONDITION), FALSE);
    EnableWindow(value, FALSE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_CRITERIA_ADD), FALSE);
    // Forgetting the type makes the next usable property refill the conditions that were just
    // emptied.
    m_currentType = kNoType;
    m_value.clear();
    m_edited = false;
    UpdateData(FALSE);
    return;
  }
  // Controls are switched back on only in an editable dialog; otherwise choosing a property would
  // undo the read-only state.
  if (m_editable) {
    EnableWindow(GetDlgItem(m_hWnd, IDC_CRITERIA_CONDITION), TRUE);
    EnableWindow(value, TRUE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_CRITERIA_ADD), TRUE);
  }
  const int type = PolicyPropertyTable[row].valueType;
  // Moving between two properties of the same type keeps the condition and the value already
  // entered.
  if (type == m_currentType)
    return;
  FillConditions(type);
  m_currentType = type;
  ShowWindow(choice, SW_HIDE);
  ShowWindow(value, SW_SHOW);
  if (type == kPolicyValueNumber)
    m_value = "0";
  else if (type == kPolicyValueDate)
    m_value = FormatCriteriaDate(std::time(nullptr));
  else
    m_value.clear();
  if (type == kPolicyValueChoice) {
    ShowWindow(value, SW_HIDE);
    ShowWindow(choice, SW_SHOW);
    send(m_hWnd, IDC_CRITERIA_CHOICE, CB_SETCURSEL, 0);
  }
  // Setting the edit's text sends EN_CHANGE, which OnCommand would record as typing. With
  // m_filling set the program's own changes don't count as an unsaved edit.
  m_filling = true;
  UpdateData(FALSE);
  m_filling = false;
  m_edited = false;
}

// Adds the criteria in the policy's order, so a list position is also the index for GetCriterion
// and RemoveCriterion. Call it after each change to the criteria, or the two drift apart.
void PolicyCriteriaDlg::RefillCriteria() {
  send(m_hWnd, IDC_CRITERIA_LIST, LB_RESETCONTENT);
  for (int i = 0; i < m_policy.GetCriteriaCount(); ++i)
    send(m_hWnd, IDC_CRITERIA_LIST, LB_ADDSTRING, 0,
         reinterpret_cast<LPARAM>(m_policy.GetCriterion(i)->GetText().c_str()));
}

// Loads the clicked criterion back into the entry fields. It sets the type, conditions and
// visibility itself, because CB_SETCURSEL sends no CBN_SELCHANGE and OnPropertyChange therefore
// isn't run.
void PolicyCriteriaDlg::OnCriteriaSelection() {
  UpdateData(TRUE);
  const auto at = send(m_hWnd, IDC_CRITERIA_LIST, LB_GETCURSEL);
  PolicyCriterion* c = at == LB_ERR ? nullptr : m_policy.GetCriterion(static_cast<int>(at));
  if (!c)
    return;
  const int count = static_cast<int>(send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_GETCOUNT));
  for (int i = 0; i < count; ++i) {
    if (send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_GETITEMDATA, static_cast<WPARAM>(i)) == c->Index) {
      send(m_hWnd, IDC_CRITERIA_PROPERTY, CB_SETCURSEL, static_cast<WPARAM>(i));
      break;
    }
  }
  const int type = PolicyPropertyTable[c->Index].valueType;
  FillConditions(type);
  m_currentType = type;
  // This must follow FillConditions, which empties the list and selects the first word.
  send(m_hWnd, IDC_CRITERIA_CONDITION, CB_SETCURSEL, static_cast<WPARAM>(c->Comparison));
  const bool choice = type == kPolicyValueChoice;
  ShowWindow(GetDlgItem(m_hWnd, IDC_CRITERIA_CHOICE), choice ? SW_SHOW : SW_HIDE);
  ShowWindow(GetDlgItem(m_hWnd, IDC_CRITERIA_VALUE), choice ? SW_HIDE : SW_SHOW);
  // For a choice the text holds the entry's position as a number, as OnAdd wrote it: "2" selects
  // the third entry.
  if (choice)
    send(m_hWnd, IDC_CRITERIA_CHOICE, CB_SETCURSEL, static_cast<WPARAM>(std::atoi(c->Text.c_str())));
  else
    m_value = c->Text;
  m_filling = true;
  UpdateData(FALSE);
  m_filling = false;
  m_edited = false;
}

// Checks the value against the property's type, then builds a new criterion and hands it to the
// policy. A refused value leaves the criteria as they were. The criterion selected in the list
// isn't removed, so changing one means adding the new form and removing the old.
void PolicyCriteriaDlg::OnAdd() {
  UpdateData(TRUE);
  if (m_value.size() > static_cast<size_t>(kMaxCriterionText)) {
    char text[128];
    std::snprintf(text, sizeof text, "That comparason text is too long by %d characters",
                  static_cast<int>(m_value.size()) - kMaxCriterionText);
    show(text);
    return;
  }
  const int row = SelectedRow();
  if (row < 0) {
    show("You can't add that type of criterion");
    return;
  }
  const int type = PolicyPropertyTable[row].valueType;
  const int d = static_cast<int>(send(m_hWnd, IDC_CRITERIA_CONDITION, CB_GETCURSEL));
  auto clearValue = [&] {
    m_value.clear();
    m_filling = true;
    UpdateData(FALSE);
    m_filling = false;
  };
  switch (type) {
  case kPolicyValueNumber:
    if (!IsCriteriaNumber(m_value)) {
      show("You must enter a suitable number to be compared with the message");
      return;
    }
    // IsCriteriaNumber has already ruled out text that overflows, so atol gets a number that fits
    // in a long.
    if (std::labs(std::atol(m_value.c_str())) > kNumberLimit) {
      show("That number is outside the allowed range. You must enter a suitable number to be "
           "compared with the message");
      return;
    }
    break;
  case kPolicyValueDate:
    if (m_value.empty()) {
      show("You must enter a date to be compared with the message");
      return;
    }
    // The first three conditions compare with a date, the later ones with a number of days. A date
    // is stored in its full form: "5/3/24" becomes "05/03/2024".
    if (d < 3) {
      const auto when = ParseCriteriaDate(m_value);
      if (!when) {
        show("That is not a valid date, it must be in the format DD/MM/YYYY");
        return;
      }
      m_value = FormatCriteriaDate(*when);
    } else if (!IsCriteriaNumber(m_value)) {
      show("You must enter a number of days in the 'value' field");
      return;
    }
    break;
  case kPolicyValueYesNo:
    if (!m_value.empty()) {
      show("This type of comparason should not have anything in the 'value' field");
      clearValue();
      return;
    }
    break;
  case kPolicyValueChoice:
    // The position in the drop-down is stored as text, so reordering the message types would
    // change the meaning of criteria already saved.
    m_value = std::to_string(send(m_hWnd, IDC_CRITERIA_CHOICE, CB_GETCURSEL));
    break;
  default: // text
    // Position 8 is "is blank" for plain text properties, the one text condition that takes no
    // value. Other types handled here need some text even at that position.
    if (type == kPolicyValueText && d == 8) {
      if (!m_value.empty()) {
        show("When doing an \"is blank\" comparason, you should not have anything in the 'value' "
             "field");
        clearValue();
        return;
      }
      break;
    }
    if (m_value.empty()) {
      show("You must enter some text to be compared with the message");
      return;
    }
    // This is just a warning; the criterion is still added and the asterisk stays in its text.
    if (m_value.find('*') != std::string::npos)
      show("Warning - a '*' character can't be used as a wildcard");
    break;
  }
  auto criterion = std::make_unique<PolicyCriterion>(row);
  // With no condition selected CB_GETCURSEL gives -1, which is stored as the first condition.
  criterion->Comparison = d < 0 ? 0 : d;
  criterion->Text = m_value;
  criterion->Values = SplitCriterionValues(m_value);
  m_policy.AddCriterion(std::move(criterion));
  RefillCriteria();
  m_filling = true;
  // Shows the value as it was stored, for example with the date written out in full. The m_filling
  // guard keeps this from looking like a new edit.
  UpdateData(FALSE);
  m_filling = false;
  m_edited = false;
}

BOOL PolicyCriteriaDlg::OnCommand(int id, int code) {
  switch (id) {
  case IDC_CRITERIA_PROPERTY:
    if (code == CBN_SELCHANGE)
      OnPropertyChange();
    return TRUE;
  case IDC_CRITERIA_LIST:
    if (code == LBN_SELCHANGE)
      OnCriteriaSelection();
    return TRUE;
  case IDC_CRITERIA_VALUE:
    if (code == EN_CHANGE && !m_filling)
      m_edited = true;
    return TRUE;
  case IDC_CRITERIA_ADD: OnAdd(); return TRUE;
  case IDC_CRITERIA_REMOVE: {
    const auto at = send(m_hWnd, IDC_CRITERIA_LIST, LB_GETCURSEL);
    if (at == LB_ERR) {
      show("You must select a search criterion to remove");
      return TRUE;
    }
    m_policy.RemoveCriterion(static_cast<int>(at));
    RefillCriteria();
    // The list was rebuilt without a selection, so the same position now selects the criterion
    // that moved up. After the last one was removed the position is out of range and nothing is
    // selected.
    send(m_hWnd, IDC_CRITERIA_LIST, LB_SETCURSEL, static_cast<WPARAM>(at));
    return TRUE;
  }
  case IDC_CRITERIA_REMOVE_ALL:
    m_policy.RemoveAllCriteria();
    RefillCriteria();
    return TRUE;
  case IDC_CRITERIA_HELP:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(192);
    return TRUE;
  default: return FALSE;
  }
}

// The criteria are already in the policy at this point, so OK has just the two matching rules left
// to write.
void PolicyCriteriaDlg::OnOK() {
  if (!UpdateData(TRUE))
    return;
  if (m_policy.GetCriteriaCount() == 0) {
    show("This policy has no criteria defined - you cannot save it unless you add some criteria");
    return;
  }
  // m_edited is set by typing in the value field, and a successful add clears it. Changing just
  // the condition raises no question.
  if (m_edited && !AskQuestion("You have changed the criterion, but you haven't added it to the "
                               "search criteria - do you want to exit and lose the edits?"))
    return;
  // Index 1 is the second button of each pair: all attachments must match here, and one matching
  // criterion is enough on the next line.
  m_policy.AttsMatchAll = m_attsRule == 1;
  m_policy.MatchIfAnyCriteriaMatch = m_matchRule == 1;
  Trace(1, "PolicyCriteriaDlg done for policy '%s'", m_policyName.c_str());
  EndDialog(m_hWnd, IDOK);
}

void PolicyCriteriaDlg::OnCancel() {
  Trace(1, "PolicyCriteriaDlg cancel for policy '%s'", m_policy.GetName().c_str());
  // Undoes adds and removals by rebuilding the list from the backup, in its original order. The
  // copies are copied again because AddCriterion takes ownership of what it gets. The matching
  // rules need no restoring, as they are written on OK.
  m_policy.RemoveAllCriteria();
  for (const auto& c : m_backup)
    m_policy.AddCriterion(copyOf(*c));
  EndDialog(m_hWnd, IDCANCEL);
}
