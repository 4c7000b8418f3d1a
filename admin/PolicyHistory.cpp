// admin/PolicyHistory.cpp - a policy's result files

#include "admin/PolicyHistory.h"

#include "policy/PolicyCriteria.h"

#include "common/ExecutionTrace.h"

#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/base/last_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/path.h"
#include "platform/win/process.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

// Finds the result files that policy runs left on a server's share and shows them in a dialog,
// newest first, from which one can be opened. FindPolicyRunFiles scans one folder and fills a
// FoundFile per result, taking the shown text from the file name and settling the raw-data path at
// the same time. PolicyHistory keeps that vector and lists it row for row, so a list index is also
// an index into m_files. View turns the selected row into a path and hands it to ViewPolicyFile,
// which checks that it can be read before a viewer is started.
constexpr const char* kRunOnceFolder = "RunOnce";
constexpr std::size_t kExtensionLength = 4; // ".htm", ".log"

// Two characters at `at` read as a decimal number as atoi reads them; `zero` tells
// whether they were written "00".
int field(const std::string& name, std::size_t at, bool* writtenZero = nullptr) {
  const std::string two = name.substr(at, 2);
  if (writtenZero)
    *writtenZero = two == "00";
  int value = 0;
  for (char c : two) {
    // A character that is no digit ends the number, so "3x" gives 3 and "x3" gives 0. The caller
    // needs writtenZero to tell such a 0 from a real "00".
    if (!std::isdigit(static_cast<unsigned char>(c)))
      break;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string withCsv(std::string path) {
  // Takes the last four characters to be the extension; a shorter path comes back unchanged.
  if (path.size() >= kExtensionLength)
    path.replace(path.size() - kExtensionLength, kExtensionLength, ".csv");
  return path;
}

std::string lastOf(const std::string& text, std::size_t count) {
  return text.size() > count ? text.substr(text.size() - count) : text;
}

} // namespace

// Reads the time of the run from the end of the name, because the policy name before it has no
// fixed length. For example "Sales_2403051430.htm" has 14 characters after the last "_", so the
// year is read at n - 14 and the minute at n - 6, giving "2:30 PM on Tue 05 Mar 2024".
std::string PolicyRunText(const std::string& fileName, bool policy) {
  const std::size_t n = fileName.size();
  const auto underscore = fileName.rfind('_');
  const bool minuteForm = policy && underscore != std::string::npos && n - underscore - 1 == 14;
  // Two characters for each field plus four for the extension: 6, 5 or 4 fields need 16, 14 or 12.
  // As n is unsigned, a shorter name would make the offsets below wrap around.
  const std::size_t needed = !policy ? 16 : minuteForm ? 14 : 12;
  if (n < needed)
    return "Unknown";
  int year, month, day, hour, minute = 0, second = 0;
  bool yearZero = false;
  if (!policy) {
    second = field(fileName, n - 6);
    minute = field(fileName, n - 8);
    hour = field(fileName, n - 10);
    day = field(fileName, n - 12);
    month = field(fileName, n - 14);
    year = field(fileName, n - 16, &yearZero);
  } else if (minuteForm) {
    minute = field(fileName, n - 6);
    hour = field(fileName, n - 8);
    day = field(fileName, n - 10);
    month = field(fileName, n - 12);
    year = field(fileName, n - 14, &yearZero);
  } else {
    hour = field(fileName, n - 6);
    day = field(fileName, n - 8);
    month = field(fileName, n - 10);
    year = field(fileName, n - 12, &yearZero);
  }
  // Day 31 passes for every month; mktime then moves it into the next one. A year that reads as 0
  // is accepted only when it was written "00", meaning 2000.
  if (day < 1 || day > 31 || month < 1 || month > 12 || (year == 0 && !yearZero))
    return "Unknown";
  // 99 stays 1999, while 24 becomes 1924 and then 2024. Years 39 to 98 land after 2038 and show
  // "Unknown".
  year += 1900;
  if (year < 1999)
    year += 100;
  if (year < 1970 || year > 2038)
    return "Unknown";
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  // -1 lets mktime work out whether daylight saving applies on that date. The call also fills in
  // the weekday that %a prints.
  when.tm_isdst = -1;
  std::mktime(&when); // out-of-range hours and minutes move on as the calendar does
  char text[128];
  if (policy) {
    std::strftime(text, sizeof text, minute == 0 ? "%-I %p on %a %d %b %Y" : "%-I:%M %p on %a %d %b %Y",
                  &when);
    return text;
  }
  std::strftime(text, sizeof text, "%H:%M on %a %d %b %Y", &when);
  // "Clean$240305143015.htm" shows "Clean at 14:30 on Tue 05 Mar 2024"; without a "$" the whole
  // file name takes the place of "Clean".
  const auto dollar = fileName.rfind('$');
  return (dollar == std::string::npos ? fileName : fileName.substr(0, dollar)) + " at " + text;
}

// Tries the places in turn and takes the first that exists. The last candidate is returned
// unchecked, so a missing file only comes to light when ViewPolicyFile opens it.
std::string PolicyRawDataPath(const std::string& server, const std::string& safe,
                              const std::string& path) {
  const std::string share = PolicySharePath(server);
  const std::size_t p = share.size();
  const std::string rest = path.size() > p ? path.substr(p) : std::string();
  // The path is cut at the length of the share folder without being compared to it, so it must
  // begin with that folder. Sales\Sales_24030514.htm below the share becomes
  // PolicyData\Sales\Sales_24030514.csv.
  std::string raw = withCsv(path.substr(0, p) + "PolicyData\\" + rest);
  if (exists(raw))
    return raw;
  // The last 13 characters of "Sales_24030514.htm" are "_24030514.htm", so the time is kept while
  // the part before it becomes the safe name, or "policy" in the last try.
  raw = safe.empty() ? withCsv(share + "Audit\\" + rest)
                     : withCsv(share + "Audit\\" + safe + "\\" + safe + lastOf(path, 13));
  if (safe.empty() || exists(raw))
    return raw;
  return withCsv(share + "Audit\\" + safe + "\\policy" + lastOf(path, 13));
}

std::vector<FoundFile> FindPolicyRunFiles(const std::string& server, const std::string& safe) {
  const std::string folder = PolicySharePath(server) + (safe.empty() ? kRunOnceFolder : safe) + "\\";
  std::vector<FoundFile> found;
  for (const char* extension : {"log", "htm"}) {
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA((folder + "*." + extension).c_str(), &data);
    // A folder that cannot be searched or has no match adds nothing, so the caller sees an empty
    // list and no error.
    if (find == INVALID_HANDLE_VALUE)
      continue;
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        continue;
      const std::string name = data.cFileName;
      // Only names that end in the extension itself (not ".html").
      if (name.size() < kExtensionLength ||
          name.compare(name.size() - kExtensionLength + 1, 3, extension) != 0)
        continue;
      FoundFile file;
      file.path = folder + name;
      // Joins the two 32-bit halves so that the sort below compares whole times.
      file.creationTime = (static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) |
                          data.ftCreationTime.dwLowDateTime;
      file.text = PolicyRunText(name, !safe.empty());
      file.rawDataPath = PolicyRawDataPath(server, safe, file.path);
      found.push_back(std::move(file));
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  std::stable_sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
    return a.creationTime > b.creationTime;
  });
  return found;
}

std::vector<std::string> DefaultPolicyViewers() { return {"xdg-open", "sensible-browser"}; }

// False means only that the file could not be opened for reading. A path without a local form, or
// viewers that all fail to start, leaves a trace and still returns true, so the dialog closes.
bool ViewPolicyFile(const std::string& path, const std::vector<std::string>& viewers) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(file);
  auto local = platform::win::resolvePath(path);
  if (!local) {
    Trace(1, "ViewFile: '%s' has no local path", path.c_str());
    return true;
  }
  for (const std::string& viewer : viewers) {
    platform::win::ProcessStart start;
    start.arguments = {viewer, *local};
    auto process = platform::win::startProcess(start);
    if (process) {
      // Closing the handle does not end the viewer, which runs on without being waited for.
      CloseHandle(process.value());
      return true;
    }
    Trace(1, "ViewFile:starting '%s' for '%s' failed %d - trying the next viewer", viewer.c_str(),
          path.c_str(), static_cast<int>(GetLastError()));
  }
  return true;
}

namespace {

platform::ui::DialogTemplate historyTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "History for Policy:";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 223;
  t.cy = 154;
  // The list box has no LBS_SORT: sorting by text would break the match between its rows and
  // m_files.
  t.items = {
      {IDC_HISTORY_TEXT, "Static", "", SS_LEFT, 0, 7, 7, 209, 28},
      {IDC_HISTORY_LIST, "ListBox", "", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0, 7, 38,
       150, 108},
      {IDC_HISTORY_RESULTS, "Button", "View &results", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 164, 38, 52,
       14},
      {IDC_HISTORY_RAW, "Button", "View raw &data", BS_PUSHBUTTON | WS_TABSTOP, 0, 164, 56, 52, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 164, 74, 52, 14},
      {IDC_HISTORY_HELP, "Button", "Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 164, 92, 52, 14},
  };
  return t;
}

} // namespace

INT_PTR PolicyHistory::DoModal(HWND parent) {
  static const platform::ui::DialogTemplate dialog = historyTemplate();
  return DataDialog::DoModal(dialog, parent);
}

BOOL PolicyHistory::OnInitDialog() {
  CWaitCursor wait;
  if (m_policy) {
    SetDlgItemTextA(m_hWnd, IDC_HISTORY_TEXT,
                    "This is a list of all the times this policy has run from the pre-set schedule. "
                    "Choose the date and time of the log you would like to view.");
    SetWindowTextA(m_hWnd, ("View results for " + m_policy->GetName()).c_str());
  } else {
    SetDlgItemTextA(m_hWnd, IDC_HISTORY_TEXT,
                    "This is a list of all the times that policies have run on demand in the past. "
                    "Choose the date and time of the log you would like to view.");
    SetWindowTextA(m_hWnd, "View results of manually started policies");
  }
  // FindPolicyRunFiles takes an empty name for the RunOnce folder, which is what a null policy
  // needs here.
  const std::string safe = m_policy ? m_policy->GetSafeName() : std::string();
  // A policy whose name gives no folder has no results (never the share folder's own).
  if (!m_policy || IsUsableSafePolicyName(safe))
    m_files = FindPolicyRunFiles(m_server, safe);
  HWND list = GetDlgItem(m_hWnd, IDC_HISTORY_LIST);
  for (const FoundFile& file : m_files)
    SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(file.text.c_str()));
  // The placeholder row has no entry in m_files, so View would refuse its index 0, and the double
  // click is ignored as well.
  if (m_files.empty()) {
    SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kNoFilesToView));
    EnableWindow(GetDlgItem(m_hWnd, IDC_HISTORY_RESULTS), FALSE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_HISTORY_RAW), FALSE);
  }
  SendMessageA(list, LB_SETCURSEL, 0, 0);
  return DataDialog::OnInitDialog();
}

BOOL PolicyHistory::OnCommand(int id, int code) {
  switch (id) {
  case IDC_HISTORY_RESULTS: View(false); return TRUE;
  case IDC_HISTORY_RAW: View(true); return TRUE;
  case IDC_HISTORY_LIST:
    if (code == LBN_DBLCLK && !m_files.empty())
      View(false);
    return TRUE;
  case IDC_HISTORY_HELP:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(m_policy ? 4008 : 4005);
    return TRUE;
  default: return FALSE;
  }
}

// No control of the template has the id IDOK; an OK that still arrives counts as View results, and
// with nothing listed the dialog stays open.
void PolicyHistory::OnOK() {
  if (!m_files.empty())
    View(false);
}

void PolicyHistory::View(bool raw) {
  const int row = static_cast<int>(SendMessageA(GetDlgItem(m_hWnd, IDC_HISTORY_LIST), LB_GETCURSEL, 0, 0));
  // Covers LB_ERR (-1) when no row is selected as well as the placeholder row.
  if (row < 0 || row >= static_cast<int>(m_files.size()))
    return;
  const FoundFile& file = m_files[static_cast<size_t>(row)];
  if (!ViewPolicyFile(raw ? file.rawDataPath : file.path, m_viewers)) {
    Trace(0, "%s", kResultsNotAvailable);
    return;
  }
  EndDialog(m_hWnd, IDOK);
}
