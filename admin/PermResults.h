// admin/PermResults.h - the Permissions Manager's results: the list, the changes, the CSV file
//
// Dialog 138 ("Permissions Manager Results") lists one line per `PermResult` of a
// search (`PermList`, columns kept in the profile section "PermColumns", the sort in
// Settings/PermSortCol and PermSortOrder). The admin marks lines to skip (double click
// or "Change state": To do and Failed become Ignore, Ignore becomes To do), applies the
// chosen action to the folders' access lists ("Make changes", `MakeChanges`) and saves
// the list as CSV ("Save as data file", `WritePermResultsCsv`).
// MakeChanges walks the results in search order, skipping Done, Ignore and not-allowed
// ones; it opens each store and folder list once for consecutive results of it, finds
// the result's own entry by its member id and applies one ModifyTable per result:
// - an add (action 4) is made once per folder; the folder's other results take its outcome;
// - a reassignment to a user who already holds an entry in the list changes that entry
//   and removes the old one, so the list never holds the user twice;
// - an entry no longer in the list is neither done nor failed and stays To do.
// Failures: a store, folder or list that cannot be opened, or a refused change, counts
//   as failed (the result Failed when its change was refused); traced.
#pragma once

#include "admin/ListControl.h"
#include "admin/PermIterator.h"
#include "admin/PermSearchCriteria.h"

#include "common/Setting.h"

#include <functional>
#include <string>

inline constexpr int IDD_PERM_RESULTS = 138;
inline constexpr int IDC_PERM_LIST = 1059;
inline constexpr int IDC_PERM_MAKE_CHANGES = 1060;
inline constexpr int IDC_PERM_NOTE_CHANGES = 1061;
inline constexpr int IDC_PERM_NOTE_STATE = 1062;
inline constexpr int IDC_PERM_HELP = 1063;
inline constexpr int IDC_PERM_CHANGE_STATE = 1064;
inline constexpr int IDC_PERM_EDIT_COLUMNS = 1065;
inline constexpr int IDC_PERM_SAVE = 1066;
inline constexpr int IDC_PERM_NOTE_CONTACT = 1067;
inline constexpr const char* kPermColumnsSection = "PermColumns";

class PermList : public SelectLineListControl {
public:
  PermList(const PermSearchCriteria& criteria, PermResultArray& results)
      : m_criteria(criteria), m_results(results) {}
  bool OnGetData(int row, int columnId, std::string& text, int& image, LPARAM& data) override;
  int OnCompareItems(LPARAM first, LPARAM second, int columnId) override;
  void OnItemActivate(int item) override;

  // The text of column `columnId` for `result`; false for an unknown column.
  bool ColumnText(const PermResult& result, int columnId, std::string& text) const;
  // Ignore for To do and Failed, To do for Ignore; the others stay.
  static void Toggle(PermResult& result);

private:
  const PermSearchCriteria& m_criteria;
  PermResultArray& m_results;
};

// The Change column of a result.
std::string DescribeChange(const PermSearchCriteria& criteria, const PermResult& result);

// The CSV file: header "store$,path$,name$,mailbox$,role$", then one line per result,
// every field quoted with quotes doubled, CRLF line ends. False (nothing reported as
// written) when the file cannot be created or written whole.
bool WritePermResultsCsv(const std::string& path, const PermResultArray& results);

class PermResults {
public:
  PermResults(HWND parent, const PermSearchCriteria& criteria, PermResultArray& results);

  INT_PTR DoModal();
  // Applies the action; true when the admin cancelled. `session` is the admin's.
  bool MakeChanges(LPMAPISESSION session, int& succeeded, int& failed);
  // Tests cancel through this without the progress window.
  void SetCancelTest(std::function<bool()> test) { m_cancelTest = std::move(test); }
  // Told every text given to the progress window.
  void SetProgressObserver(std::function<void(const std::string&)> observer) {
    m_progressObserver = std::move(observer);
  }

  HWND m_hWnd = nullptr;

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnClose();
  void OnMakeChanges();
  void OnChangeState();
  void OnSave();
  void UpdateChangeState();

  HWND m_parent;
  const PermSearchCriteria& m_criteria;
  PermResultArray& m_results;
  PermList m_list;
  IntSetting m_sortColumn;
  IntSetting m_sortOrder;
  std::function<bool()> m_cancelTest;
  std::function<void(const std::string&)> m_progressObserver;
};
