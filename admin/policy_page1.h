// admin/policy_page1.h - "Policy Settings": the policies of the server, made, edited, deleted
// and imported
//
// Page 4008 lists every policy that BxPolicy.qarv (section Policy: PolicyMultiCountItem,
// Name0...) names and that loads, by name. New, Edit (View while the list file is
// read-only), Delete, Import and View Results work on the page's own policy records; the
// list file and every changed policy are written when the page is left. A policy that
// fails to load because its file is not writable or names an unknown criterion is not
// shown, and its name is written back so that it is not lost.
// A policy whose file was changed outside the console (checksum wrong or missing) is
// taken only when the admin may make policies of its action class (the class's reference
// file opens for writing) and is then loaded disabled, to be checked and enabled again;
// otherwise it stays as it is on the share and listed, unseen.
// Import reads an export file (*.bxe): a policy of the same identity as one loaded asks
// before it is replaced; names empty or without a usable folder name are refused, and a
// name whose folder another policy holds asks for a new one ("Change Policy Name").
// Delete asks, with both boxes shown, whether the policy's result pages and its report
// data go with it.
// The per-user profile value Policies/LastEditPolicy (the selected policy's identity as
// 32 lower-case hex digits) reselects the policy at the next activation.
// Failures: messages at level 0; a policy that cannot be saved keeps its row and is left
// out of the list file by that write.
#pragma once

#include "policy/PolicyCriteria.h"

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr int IDD_POLICY_PAGE = 4008;
inline constexpr int IDC_POLICY_INTRO = 1001;
inline constexpr int IDC_POLICY_NEW = 1003;
inline constexpr int IDC_POLICY_DELETE = 1004;
inline constexpr int IDC_POLICY_EDIT = 1005;
inline constexpr int IDC_POLICY_RESULTS = 1006;
inline constexpr int IDC_POLICY_IMPORT = 1007;
inline constexpr int IDC_POLICY_LIST = 1008;
inline constexpr int IDC_POLICY_DESCRIPTION = 1009;

inline constexpr const char* kPolicySection = "Policy";
inline constexpr const char* kPolicyCountKey = "PolicyMultiCountItem";

class policy_page1 : public platform::ui::DataPropertyPage {
public:
  policy_page1();
  ~policy_page1() override;
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;

  // Whether a policy other than `except` (null: none) has, or the list file names, a
  // name of the same safe form as `name` (letter case aside).
  bool PolicyNameExists(const std::string& name, const CPolicyCriteria* except);
  // The first "Policy %d" (1, 2, ...) that no policy's name resembles.
  std::string MakeNewPolicyName();
  // Writes the list file (and, unless `alreadySaved`, every policy's file).
  void WritePolicyList(bool alreadySaved);

  const std::vector<std::unique_ptr<CPolicyCriteria>>& Policies() const { return m_policies; }
  const std::vector<std::string>& UnloadableNames() const { return m_unloadable; }
  bool Changed() const { return m_changed; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  void ReadCriteria();
  int AcceptChangedOutside(CPolicyCriteria& policy, int result);
  void OnNew();
  void OnEdit();
  void OnDelete();
  void OnImport();
  void OnViewResults();
  void OnSelectionChange();
  int FindImportedPolicyByGuid(const std::string& file, int i, bool* corrupt);
  bool ResolveImportName(const std::string& file, int i, int index, std::string* name);
  bool CheckImportName(const std::string& name, int index);
  bool ImportOnePolicy(const std::string& file, int i, const std::string& name, int index);
  void RefillPolicyList();
  int AddRow(int index);
  CPolicyCriteria* Selected() const;
  void EnableForSelection(bool any);
  void ShowDescription(const CPolicyCriteria* policy);
  std::vector<std::string> ListFileNames();
  std::string Server() const;
  int AccessLevel() const;

  std::vector<std::unique_ptr<CPolicyCriteria>> m_policies;
  std::vector<std::string> m_unloadable;
  int m_lastSelection = -1;
  bool m_shown = false;
  bool m_changed = false;
  std::string m_description;
};

// Deletes every file matching the wildcard path; failures are traced and the walk goes on.
void DeleteMatchingFiles(const std::string& wildcard);
// The report data of a policy: PolicyData\<safe>\*.csv and Audit\<safe>\*.csv (Audit\<safe>
// removed).
void DeletePolicyResultFiles(const std::string& server, const std::string& safe);
// Its result pages, settings file and folder.
void DeletePolicyFiles(const std::string& server, const std::string& safe);
