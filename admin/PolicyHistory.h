// admin/PolicyHistory.h - the result files a policy's runs left on the share
//
// A policy's runs leave *.log and *.htm files in its folder <safe name> of the server's
// share folder \\<server>\Add-ins\PlimServer (manually started policies in RunOnce),
// named after the time of the run:
//   policy, last "_" followed by 14 characters  <name>_YYMMDDhhmm.<ext>
//   policy, otherwise                           <name>YYMMDDhh.<ext>
//   no policy                                   <policy>$YYMMDDhhmmss.<ext>
// Their raw data (CSV) lies under PolicyData beside them, or else under Audit.
// A result is opened with a viewer program started from an argument vector (the file's
// path one argument of its own), never through a shell.
// Failures: an unreadable result file is not opened (false); a name whose time fields are
// not a date shows "Unknown".
#pragma once

#include "platform/ui/ui_data_exchange.h"

#include <cstdint>
#include <string>
#include <vector>

struct FoundFile {
  std::string text;        // the line shown for the run
  std::string path;        // the result file
  std::uint64_t creationTime = 0;
  std::string rawDataPath; // its CSV, kept even when none of the candidates exists
};

// The line shown for a result file's name (no folder); `policy` false for RunOnce names.
std::string PolicyRunText(const std::string& fileName, bool policy);
// The raw-data file of `path` (a result file under the server's share folder); `safe` is
// the policy's safe name, empty for RunOnce.
std::string PolicyRawDataPath(const std::string& server, const std::string& safe,
                              const std::string& path);
// The result files of the policy (`safe` empty: RunOnce), *.log before *.htm, sorted
// newest first (equal times keep that order).
std::vector<FoundFile> FindPolicyRunFiles(const std::string& server, const std::string& safe);

// The programs tried in turn to show a result file: the desktop's opener, then a browser.
std::vector<std::string> DefaultPolicyViewers();
// Opens `path` for reading (false when it cannot be: the caller tells the admin), then
// starts the first of `viewers` that starts, with the file's local path as its one
// argument. Traces when none starts.
bool ViewPolicyFile(const std::string& path, const std::vector<std::string>& viewers);

inline constexpr const char* kResultsNotAvailable = "Sorry, those results are not available to you.";

inline constexpr int IDD_POLICY_HISTORY = 4021;
inline constexpr int IDC_HISTORY_TEXT = 1001;
inline constexpr int IDC_HISTORY_LIST = 1002;
inline constexpr int IDC_HISTORY_RESULTS = 1003;
inline constexpr int IDC_HISTORY_RAW = 1004;
inline constexpr int IDC_HISTORY_HELP = 9;
inline constexpr const char* kNoFilesToView = "No files to view";

class CPolicyCriteria;

// "History for Policy:": the runs of one policy (null: of manually started policies),
// newest first; View results or View raw data opens the selected run's file and closes the
// dialog; a file the admin may not read is told and the dialog stays.
class PolicyHistory : public platform::ui::DataDialog {
public:
  PolicyHistory(const CPolicyCriteria* policy, std::string server)
      : m_policy(policy), m_server(std::move(server)) {}
  INT_PTR DoModal(HWND parent);

  std::vector<std::string> m_viewers = DefaultPolicyViewers();
  const std::vector<FoundFile>& Files() const { return m_files; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void View(bool raw);

  const CPolicyCriteria* m_policy;
  std::string m_server;
  std::vector<FoundFile> m_files;
};
