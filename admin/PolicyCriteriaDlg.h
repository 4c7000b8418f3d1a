// admin/PolicyCriteriaDlg.h - "Policy Criteria": the search criteria of one policy
//
// Each criterion is a row of the criteria property table, a comparison of the row's
// value type and a value checked by that type before it is added: text not empty (a
// "*" is taken literally and the admin warned), numbers plain decimals from -999999 to
// 999999, dates DD/MM/YYYY (day and month with one or two digits, the year with two or
// four) or, for "in last N days" and "more than N days ago", a number of days; yes-or-no
// rows take no value, choice rows one of the seven message types. A date that names no
// day of the calendar (31/02/2009) is refused rather than moved into the next month.
// Criteria are added to and removed from the policy at once; Cancel puts back exactly
// the criteria the policy had when the dialog opened. OK stores the two match rules.
// Failures: messages at level 0; the dialog stays open.
#pragma once

#include "policy/PolicyCriteria.h"

#include "platform/ui/ui_data_exchange.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Midnight local time of the date written in `text`, or nothing. Day 1 to 31, month 1 to
// 12; years 0 to 38 are 2000 to 2038, 70 to 99 are 1970 to 1999, 1980 to 2038 as
// written. Each part is written plainly or with at least two digits (5 or 05, never 005,
// +5 or " 5").
std::optional<std::time_t> ParseCriteriaDate(const std::string& text);
// "%d/%m/%Y" of a time (local).
std::string FormatCriteriaDate(std::time_t when);
// Whether `text` is the decimal text of its own integer value ("007" and "1e3" are not).
bool IsCriteriaNumber(const std::string& text);

inline constexpr int IDD_POLICY_CRITERIA = 4016;
inline constexpr int IDC_CRITERIA_PROPERTY = 1001;
inline constexpr int IDC_CRITERIA_CONDITION = 1002;
inline constexpr int IDC_CRITERIA_VALUE = 1003;
inline constexpr int IDC_CRITERIA_CHOICE = 1004;
inline constexpr int IDC_CRITERIA_ADD = 1005;
inline constexpr int IDC_CRITERIA_REMOVE = 1006;
inline constexpr int IDC_CRITERIA_REMOVE_ALL = 1007;
inline constexpr int IDC_CRITERIA_LIST = 1008;
inline constexpr int IDC_CRITERIA_MATCH_ALL = 1009; // then 1010 "at least one"
inline constexpr int IDC_CRITERIA_ATTS_ONE = 1011;  // then 1012 "all attachments"
inline constexpr int IDC_CRITERIA_HELP = 9;
inline constexpr int kMaxCriterionText = 100;

class PolicyCriteriaDlg : public platform::ui::DataDialog {
public:
  PolicyCriteriaDlg(CPolicyCriteria& policy, std::string policyName, bool editable)
      : m_policy(policy), m_policyName(std::move(policyName)), m_editable(editable) {}
  ~PolicyCriteriaDlg() override;
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;
  void OnCancel() override;

private:
  void OnPropertyChange();
  void OnCriteriaSelection();
  void OnAdd();
  void FillConditions(int valueType);
  void RefillCriteria();
  int SelectedRow() const;

  CPolicyCriteria& m_policy;
  std::string m_policyName;
  bool m_editable;
  std::string m_value;
  int m_attsRule = 0;
  int m_matchRule = 0;
  int m_currentType = -1;
  bool m_edited = false;
  bool m_filling = false;
  std::vector<std::unique_ptr<PolicyCriterion>> m_backup;
};
