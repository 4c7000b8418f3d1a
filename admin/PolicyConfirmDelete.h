// admin/PolicyConfirmDelete.h - "Confirm Policy Delete": whether a policy's data goes with it
//
// Both boxes are shown and checked when the dialog opens: the report data (the CSV files
// of the reporter) and the result pages of "View Results"; nothing is deleted behind a
// box the admin cannot see.
#pragma once

#include "platform/ui/ui_data_exchange.h"

#include <string>

inline constexpr int IDD_POLICY_CONFIRM_DELETE = 4020;
inline constexpr int IDC_DELETE_REPORT_DATA = 1010;
inline constexpr int IDC_DELETE_RESULT_PAGES = 1011;

class PolicyConfirmDelete : public platform::ui::DataDialog {
public:
  explicit PolicyConfirmDelete(std::string policyName) : m_name(std::move(policyName)) {}
  INT_PTR DoModal(HWND parent);

  int m_deleteReportData = 1;
  int m_deleteResultPages = 1;

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;

private:
  std::string m_name;
};
