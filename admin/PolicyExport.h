// admin/PolicyExport.h - "Policy Export": chosen policies written into an export file that
// the list page's Import reads back
//
// At each activation the page loads its own copies of the policies the list file names
// (only those that load whole are offered), sorted by name, any number of them selectable.
// Export gives a file name without an extension ".bxe", asks before replacing a file
// that exists (which is then deleted, never merged), writes each selected policy in list
// order with the policy model's export and then the count (section Policy, PolicyCount).
// The file name proposed is export.bxe in the user's documents folder.
// Failures: messages at level 0; a file that cannot be replaced or written is reported,
// never "exported".
#pragma once

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"

#include <memory>
#include <string>
#include <vector>

class CPolicyCriteria;

inline constexpr int IDD_POLICY_EXPORT = 4009;
inline constexpr int IDC_EXPORT_LIST = 1003;
inline constexpr int IDC_EXPORT_DESCRIPTION = 1004;
inline constexpr int IDC_EXPORT_FILE = 1005;
inline constexpr int IDC_EXPORT_BROWSE = 1006;
inline constexpr int IDC_EXPORT_EXPORT = 1007;

inline constexpr const char* kExportFileKey = "PolicyCount";

// `name` with ".bxe" appended when its last part (after the last '/' or '\') has no '.'.
std::string ExportFileNameWithExtension(const std::string& name);

class PolicyExport : public platform::ui::DataPropertyPage {
public:
  PolicyExport();
  ~PolicyExport() override;
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;

  const std::string& FileName() const { return m_fileName; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  void EnableExport();
  void OnBrowse();
  void OnExport();

  std::vector<std::unique_ptr<CPolicyCriteria>> m_policies;
  std::string m_fileName;
  std::string m_description;
};
