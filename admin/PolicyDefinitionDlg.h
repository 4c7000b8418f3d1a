// admin/PolicyDefinitionDlg.h - "Policy Definition": one policy's name, whether it is
// enabled, and its criteria, where it searches, its schedule and its action
//
// Works on the list page's record in place; the page saves it or reloads it afterwards.
// A new policy needs the right to make list-only policies to open and the right to make
// policies of its action class to be saved (the reference files, admin/PolicyRights.h).
// Done trims the name and refuses, in this order: no name, no criteria (unless the
// action is unarchive), copy or move without a destination, nowhere to search, and for a
// new policy a name that resembles another's. Renaming an existing policy moves its
// folder and settings file on the share; changing its action may reset their rights to
// the new class's.
// Failures: messages at level 0; "stay" keeps the dialog open with its values.
#pragma once

#include "platform/ui/ui_data_exchange.h"

#include <string>

inline constexpr int IDD_POLICY_DEFINITION = 4015;
inline constexpr int IDC_DEFINITION_NAME = 1001;
inline constexpr int IDC_DEFINITION_ENABLED = 1002;
inline constexpr int IDC_DEFINITION_CRITERIA = 1003;
inline constexpr int IDC_DEFINITION_CRITERIA_TEXT = 1004;
inline constexpr int IDC_DEFINITION_WHERE = 1005;
inline constexpr int IDC_DEFINITION_WHERE_TEXT = 1006;
inline constexpr int IDC_DEFINITION_SCHEDULE = 1007;
inline constexpr int IDC_DEFINITION_SCHEDULE_TEXT = 1008;
inline constexpr int IDC_DEFINITION_ACTIONS = 1009;
inline constexpr int IDC_DEFINITION_ACTIONS_TEXT = 1010;
inline constexpr int IDC_DEFINITION_HELP = 9;

inline constexpr const char* kNoCriteriaYet = "Click button to define which messages to search for";

class CPolicyCriteria;
class policy_page1;

class PolicyDefinitionDlg : public platform::ui::DataDialog {
public:
  PolicyDefinitionDlg(CPolicyCriteria& policy, bool isNew, policy_page1& page)
      : m_policy(policy), m_new(isNew), m_page(page) {}
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void FillSummaries();
  bool Editable() const;
  std::string ShareFolder() const;

  CPolicyCriteria& m_policy;
  bool m_new;
  policy_page1& m_page;
  std::string m_name;
  int m_enabled = 0;
  std::string m_criteriaText, m_whereText, m_scheduleText, m_actionText;
  int m_initialAction = 0;
  std::string m_initialName, m_initialSafeName;
};
