// admin/DiagnosticsPage.cpp - the trace switch and the composite of the service's traces

#include "admin/DiagnosticsPage.h"

#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_shell.h"
#include "platform/ui/ui_shell_open.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace {

constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\PlimServer\\Parameters";
constexpr const char* kTraceValue = "Trace";
constexpr const char* kStartupTrace = "PlimServiceStartupTrace.log";
constexpr const char* kServiceTrace = "PlimServiceTrace.log";
constexpr const char* kAdminTraceFile = "trace.log";

platform::ui::DialogTemplate makeTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Diagnostics";
  t.style = WS_CHILD;
  t.cx = 320;
  t.cy = 170;
  t.items = {
      {0, "Static",
       "This page allows you to control the production of diagnostic log files for use in "
       "diagnosing problems. This should be used in conjunction with Qarv Support.\n\nThe "
       "option takes immediate effect.",
       SS_LEFT, 0, 10, 8, 300, 40},
      {IDC_DIAG_SERVICE_TRACE, "Button", "", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 10, 56, 160, 12},
      {IDC_DIAG_VIEW_TRACE, "Button", "V&iew Trace File", BS_PUSHBUTTON | WS_TABSTOP, 0, 180, 55,
       80, 14},
      {IDC_DIAG_VIEW_PREVIOUS, "Button", "V&iew Previous Trace", BS_PUSHBUTTON | WS_TABSTOP, 0, 180,
       73, 80, 14},
      {IDC_DIAG_ADMIN_TRACE, "Button", "Enable XX &Admin Tracing", BS_AUTOCHECKBOX | WS_TABSTOP, 0,
       10, 92, 160, 12},
      {IDC_DIAG_VIEW_ADMIN, "Button", "&View Admin Trace File", BS_PUSHBUTTON | WS_TABSTOP, 0, 180,
       91, 80, 14},
  };
  return t;
}

// Text shown inside <pre>: the characters markup is made of, escaped.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

// A section's text: the file whole, or the line saying it could not be read.
std::string sectionText(const std::string& nativePath, const std::string& shownPath) {
  // `nativePath` is what gets opened, while `shownPath` appears only in the failure line, so the
  // reader sees the server's path and not that of a temporary copy.
  std::ifstream in(nativePath, std::ios::binary);
  if (!in)
    return "Failed to read file '" + escaped(shownPath) + "'\n\n";
  std::ostringstream text;
  // An empty file adds nothing and gives an empty section, not the failure line.
  text << in.rdbuf();
  return escaped(text.str());
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

const platform::ui::DialogTemplate* DiagnosticsPage::Template() {
  static const platform::ui::DialogTemplate dialog = makeTemplate();
  return &dialog;
}

// Drops ".log" from the service trace's name, adds the rest and removes every dot, so that ".htm"
// is the only extension. An empty suffix gives PlimServiceTraceCompositelog.htm and ".old" gives
// PlimServiceTraceCompositelogold.htm, so the two views do not overwrite each other.
std::string DiagnosticsPage::CompositeName(const std::string& suffix) {
  std::string name = std::string(kServiceTrace);
  name = name.substr(0, name.size() - 4) + "Composite.log" + suffix;
  std::string undotted;
  for (char c : name)
    if (c != '.')
      undotted += c;
  return undotted + ".htm";
}

BOOL DiagnosticsPage::OnInitDialog() {
  // The machine name is kept for the registry calls of ReadServiceTrace and OnServiceTraceClicked.
  // If it is empty, they use the local machine.
  if (VoskAdminApp* app = AdminApp())
    m_serviceMachine = app->ReadINIString("Settings", "VoskServer");
  for (int id : {IDC_DIAG_ADMIN_TRACE, IDC_DIAG_VIEW_ADMIN})
    ShowWindow(GetDlgItem(m_hWnd, id), SW_HIDE);
  return DataPropertyPage::OnInitDialog();
}

void DiagnosticsPage::DoDataExchange(CDataExchange* dx) {
  DDX_Check(dx, IDC_DIAG_SERVICE_TRACE, m_serviceTrace);
  DDX_Check(dx, IDC_DIAG_ADMIN_TRACE, m_adminTrace);
}

// Gives the switch as 0 or 1 for the check box and tells through `writable` whether it may be
// changed. If the registry cannot be reached, the result is 0 and not writable.
int DiagnosticsPage::ReadServiceTrace(bool* writable) {
  *writable = false;
  HKEY machine = nullptr;
  if (RegConnectRegistryA(m_serviceMachine.empty() ? nullptr : m_serviceMachine.c_str(),
                          HKEY_LOCAL_MACHINE, &machine) != ERROR_SUCCESS)
    return 0;
  DWORD value = 0;
  HKEY key = nullptr;
  // Reading and writing are tried with separate opens, so an admin who may only read still sees
  // the true state of the switch.
  if (RegOpenKeyExA(machine, kParametersKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0, size = sizeof value;
    // A missing value, one too big for a DWORD or one of another type counts as off.
    if (RegQueryValueExA(key, kTraceValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      value = 0;
    RegCloseKey(key);
  }
  // Nothing is written here. Being allowed to open the key with KEY_SET_VALUE is itself the test,
  // and the handle is closed again at once.
  if (RegOpenKeyExA(machine, kParametersKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    *writable = true;
    RegCloseKey(key);
  }
  RegCloseKey(machine);
  // A stored number other than 0 counts as on, so 5 is shown as a checked box.
  return value ? 1 : 0;
}

BOOL DiagnosticsPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return TRUE;
  m_activated = true;
  m_adminTrace = static_cast<int>(app->GetProfileIntA("Settings", "Trace", 0));
  // Writes back the value just read, to find out whether this admin can write the setting at all.
  // If not, the check box is disabled.
  if (!app->WriteProfileInt("Settings", "Trace", m_adminTrace)) {
    Trace(1, "Failed to write to local registry %d", static_cast<int>(GetLastError()));
    EnableWindow(GetDlgItem(m_hWnd, IDC_DIAG_ADMIN_TRACE), FALSE);
  }
  bool writable = false;
  // Must come before UpdateData(FALSE), which carries the state into the check box.
  m_serviceTrace = ReadServiceTrace(&writable);
  SetDlgItemTextA(m_hWnd, IDC_DIAG_SERVICE_TRACE, "Enable Plim &Tracing");
  UpdateData(FALSE);
  if (app->m_access.settings == kReadOnly) {
    EnableWindow(GetDlgItem(m_hWnd, IDC_DIAG_SERVICE_TRACE), FALSE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_DIAG_ADMIN_TRACE), FALSE);
  }
  // The right granted by the app and the right on the registry key are separate conditions, and
  // lacking either one disables the box.
  if (!writable)
    EnableWindow(GetDlgItem(m_hWnd, IDC_DIAG_SERVICE_TRACE), FALSE);
  return TRUE;
}

BOOL DiagnosticsPage::OnCommand(int id, int code) {
  // Clicks are the only notifications handled; the rest are left to the caller.
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_DIAG_SERVICE_TRACE: OnServiceTraceClicked(); return TRUE;
  // The suffix picks the set of files: empty for the current traces, ".old" for the previous ones.
  case IDC_DIAG_VIEW_TRACE: ViewHtmlTrace(""); return TRUE;
  case IDC_DIAG_VIEW_PREVIOUS: ViewHtmlTrace(".old"); return TRUE;
  default: return FALSE;
  }
}

void DiagnosticsPage::OnServiceTraceClicked() {
  // The click has already flipped the box, so this fetches the new state, which is stored at once
  // without waiting for the page to be applied.
  UpdateData(TRUE);
  HKEY machine = nullptr;
  if (RegConnectRegistryA(m_serviceMachine.empty() ? nullptr : m_serviceMachine.c_str(),
                          HKEY_LOCAL_MACHINE, &machine) == ERROR_SUCCESS) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(machine, kParametersKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      DWORD value = m_serviceTrace ? 1 : 0;
      RegSetValueExA(key, kTraceValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof value);
      RegCloseKey(key);
    }
    RegCloseKey(machine);
  }
  if (VoskAdminApp* app = AdminApp())
    app->SetTrace(m_serviceTrace ? 1 : 0);
}

// Gathers the traces into one HTML page in the trace folder and opens it. The server's files are
// first copied to a work folder and read from there. Returns the page's path, or an empty string
// if no page was made.
std::string DiagnosticsPage::ViewHtmlTrace(const std::string& suffix) {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return {};
  std::string traceFolder = app->GetProfileStringA("Settings", "TracePath", "");
  // Without a TracePath setting, the current directory is used.
  auto nativeFolder = platform::win::resolvePath(traceFolder.empty() ? "." : traceFolder);
  if (!nativeFolder)
    return {};
  std::string folder = nativeFolder.value();
  // Trailing slashes go because one is added when names are joined. The size test keeps a lone "/"
  // as it is.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  // A new folder of our own for the copies: nothing else is ever in it.
  auto work = platform::win::TempDirectory::create(folder, "temp");
  if (!work) {
    Trace(1, "ViewHtmlTrace cannot make its work folder: %s", work.detail().c_str());
    return {};
  }
  const std::string workFolder = work.value().path() + "/";
  // The admin trace already lies in the local trace folder, so it is read in place. It has no
  // suffix and appears unchanged in both views.
  const std::string adminTrace = folder + "/" + kAdminTraceFile;
  const bool haveAdmin = exists(adminTrace);
  const std::string source = "\\\\" + app->m_currentServer + "\\Add-ins\\PlimServer\\logs\\";
  // False covers both a missing file, which is passed over silently, and a failed copy, which is
  // traced. Either way the file gets no section.
  auto copied = [&](const std::string& name) -> bool {
    std::string from = source + name;
    if (!exists(from))
      return false;
    if (!CopyFileA(from.c_str(), (workFolder + name).c_str(), FALSE)) {
      Trace(1, "ViewHtmlTrace failed to copy %s", from.c_str());
      return false;
    }
    return true;
  };
  const bool haveStartup = copied(std::string(kStartupTrace) + suffix);
  const bool haveService = copied(std::string(kServiceTrace) + suffix);
  std::vector<std::string> threads;
  WIN32_FIND_DATAA found{};
  std::string pattern = source + "PlimServiceTrace_*.log" + suffix;
  HANDLE find = FindFirstFileA(pattern.c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      // The name must end in ".log" plus the suffix. With an empty suffix
      // "PlimServiceTrace_7.log.old" is skipped, and with ".old" it is kept. The length is tested
      // first because the subtraction is unsigned and would wrap on a short name.
      std::string name = found.cFileName;
      // "_*.log" also matches "_x.log.old": the previous view's names only.
      if (name.size() < suffix.size() + 4 ||
          name.compare(name.size() - suffix.size() - 4, suffix.size() + 4, ".log" + suffix) != 0)
        continue;
      // Listing only the files that were copied keeps the links and the sections below in step.
      if (copied(name))
        threads.push_back(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  // Thread traces alone do not make a page; one of the three main traces must be there.
  if (!haveAdmin && !haveStartup && !haveService)
    return {};
  const std::string composite = folder + "/" + CompositeName(suffix);
  {
    // The stream lives in its own block, so it is flushed and closed before the page is opened in
    // a viewer. An earlier page of the same name is replaced.
    std::ofstream out(composite, std::ios::binary | std::ios::trunc);
    if (!out)
      return {};
    out << "<html>\n<a name=\"Top\"></a>\n";
    if (haveService)
      out << "<a href=\"#ServiceTrace\">Service Trace</a><br>\n";
    // The number is the place in the list, not a thread's id. The same loop bounds are used for
    // the sections, so link n leads to anchor n.
    for (size_t n = 1; n <= threads.size(); ++n)
      out << "<a href=\"#ThreadTrace" << n << "\">Thread Trace " << n << "</a><br>\n";
    if (haveAdmin)
      out << "<a href=\"#AdminTrace\">Admin Trace</a><br>\n";
    auto section = [&](const std::string& file) {
      return "<pre>" + sectionText(workFolder + file, source + file) +
             "</pre><br><a href=\"#Top\">Top</a>";
    };
    // The startup trace has no link in the index; it comes first, directly below the links.
    if (haveStartup)
      out << section(std::string(kStartupTrace) + suffix) << "<br>\n";
    if (haveService)
      out << "<a name=\"ServiceTrace\"></a>" << section(std::string(kServiceTrace) + suffix)
          << "<br>\n";
    for (size_t n = 1; n <= threads.size(); ++n)
      out << "<a name=\"ThreadTrace" << n << "\"></a>" << section(threads[n - 1]) << "<br>\n";
    if (haveAdmin)
      out << "<a name=\"AdminTrace\"></a><pre>" << sectionText(adminTrace, adminTrace)
          << "</pre><br><a href=\"#Top\">Top</a>\n";
    out << "</html>";
  }
  (void)work.value().remove();
  // By now the page holds all the text, so the work folder is no longer needed when the viewer
  // starts.
  INT_PTR shown = reinterpret_cast<INT_PTR>(
      ShellExecuteA(m_hWnd, "open", composite.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success with a value above 32. Anything else, such as no program being
  // registered for the file type, falls back to the text editor.
  if (shown <= 32) {
    Trace(1, "DiagnosticsPage::ViewHtmlTrace:ShellExecute for '%s' failed %d - trying Notepad",
          composite.c_str(), static_cast<int>(shown));
    platform::ui::openInTextEditor(composite);
  }
  // The path is returned even if no viewer could be started, since the page itself exists.
  return composite;
}
