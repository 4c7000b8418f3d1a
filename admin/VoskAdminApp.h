// admin/VoskAdminApp.h - the console's application object: server state, settings files, messages
//
// The one application object of PlimAdmin. It keeps what every page shares: the
// Exchange server being administered and what the login checks read of it, the access
// levels of the service's settings files on that server's share, and the services the
// pages use: the settings files by section, user messages and the temporary profile
// names of the admin's logons.
// The settings files lie in \\<server>\Add-ins\PlimServer\; each section belongs to one
// file (SectionFileName). A section of no file is read from and written to the path the
// login checks left in the share-path member; before they have run there is no such
// file, so reads give the default and writes fail (and are traced) rather than reaching
// a file of no server. Writes report their outcome, so that a page can keep the admin
// where an edit was not saved. The profile layer rewrites a file whole through a
// temporary file under a lock, so the console and the service never lose each other's
// keys to a half-written file.
// Failures: reads give the default; writes FALSE with a trace line at level 1.
// Security: server names reach file paths only through the share path built here; the
// text of a message is never used as a format.
#pragma once

#include "admin/AdminFrame.h"
#include "admin/ExchangeStore.h"

#include "common/CompServerInterface.h"
#include "common/ExtendedUserId.h"
#include "common/SStringArray.h"

#include "platform/com/unknown.h"
#include "platform/win/app.h"

#include <functional>
#include <string>

// Names of the settings files and the sections they hold.
inline constexpr const char* kAddinsShare = "Add-ins";
inline constexpr const char* kServiceFolder = "PlimServer";
inline constexpr const char* kSettingsFile = "BxSettings.qarv";
inline constexpr const char* kCompressionFile = "BxComp.qarv";
inline constexpr const char* kMailboxFile = "BxMail.qarv";
inline constexpr const char* kPolicyFile = "BxPolicy.qarv";
inline constexpr const char* kMaintenanceFile = "BxMaint.qarv";
inline constexpr const char* kScheduleFile = "BxSched.qarv";
inline constexpr const char* kPermissionsFile = "BxPerm.qarv";
inline constexpr const char* kBrowseFile = "BxBrowse.qarv";

// Access to a settings file.
inline constexpr int kNoAccess = 0;
inline constexpr int kReadOnly = 1;
inline constexpr int kReadWrite = 2;

struct AccessLevels {
  int settings = kNoAccess;
  int permissions = kNoAccess;
  int browse = kNoAccess;
  int mailboxes = kNoAccess;
  int compression = kNoAccess;
  int policy = kNoAccess;
  int schedule = kNoAccess;
  int folderOptions = kNoAccess; // kReadWrite once the levels have been computed
};

// The application profile's key and the name the console goes by.
inline constexpr const char* kAdminRegistryKey = "Qarv Systems\\Plim Compression Server";
inline constexpr const char* kAdminAppName = "Qarv Plim Compression Admin";
inline constexpr const char* kAdminProfilePrefix = "VoskAdmin";
// The configuration version this console understands.
inline constexpr int kConfigVersion = 3;

class VoskAdminApp : public CWinApp {
public:
  VoskAdminApp();
  ~VoskAdminApp() override;

  // ---- Start and end ----
  // The start-up of the program up to its main window, which `runMainWindow` runs
  // modally (null: none). FALSE when start-up failed and the program should end (the
  // admin was told why); the main window's end is TRUE.
  BOOL InitInstance(const std::function<void()>& runMainWindow);
  // Closes the admin's session and the service connection; MAPI and COM end.
  int ExitInstance();
  // Settings/trace 1: "flushed" at level 3; otherwise Settings/TraceMode and TraceLevel
  // (trace written back as 0). The file is trace.log in the logs folder beside the
  // program (made when missing), written back as Settings/TracePath.
  void InitTrace();
  void SetTrace(int value);

  // ---- Settings files on the share ----
  // "\\<current server>\Add-ins\PlimServer\" (empty without a current server).
  std::string SettingsFolder() const;
  // The file of `section` (exact, case-sensitive names); empty when it has none yet.
  std::string SectionFileName(const char* section) const;
  std::string ReadINIString(const char* section, const char* key);
  int ReadINIInt(const char* section, const char* key, int defaultValue);
  BOOL WriteINIString(const char* section, const char* key, const char* value);
  BOOL WriteINIInt(const char* section, const char* key, int value);

  // 2 read and write, 1 read only, 0 no access (a missing file too).
  int GetAccessLevel(const char* fileName);
  // Computes every level for the current server; clears the writable flag unless the
  // settings file is writable.
  void SetAccessPermissions();

  // ---- Mailbox lists ----
  // Registry form: entries 0, 1, ... in the application profile's key <section>, then
  // its integer Count. File form (section Mailboxes only): the section's file rewritten
  // whole, "[Mailboxes]", the entries, "Count=<n>", in CR LF lines. With `skip`, entries whose options
  // equal `skipValue` are left out (and not counted). The file form is prepared aside
  // and put in place only once every entry was written: a failed write leaves the old
  // file as it was and answers FALSE.
  BOOL WriteMailboxList(const char* section, const ExtendedUserIdArray& list, BOOL registry,
                        BOOL skip, int skipValue);
  // Empties `list`, then reads the entries of either form; a missing file or key gives
  // an empty list. Missing options read as `defaultOptions`. A registry-form list with
  // an entry whose home store is not known is refreshed from the address book (the
  // admin's session opened for it) and written back.
  void ReadMailboxList(const char* section, ExtendedUserIdArray& list, BOOL registry,
                       int defaultOptions);
  // HKEY_CURRENT_USER's path of the application profile ("Software\<key>\<profile>").
  std::string ProfileKeyPath() const;

  // ---- Services for the pages ----
  // Formats the text and passes it to the trace at `level` (level 0: a message box),
  // with the main windows disabled around it when `disable` is set.
  void ShowMessage(int level, BOOL disable, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Opens the console's help at context number `data` (the page's or dialog's template
  // number), whatever `command` asks: PlimServer.chm beside the program.
  void WinHelp(DWORD_PTR data, UINT command = 0);
  // The console's help file.
  std::string m_helpFile;

  // Enables or disables the main window and its sheets.
  void EnableMainWindows(BOOL enable);

  // The display names of `list` in its order, joined by "; " (empty for an empty list).
  static std::string JoinUserNames(const ExtendedUserIdArray& list);

  // A profile name no other console makes: the prefix, the time in seconds (hex), this
  // process and a count of this process's names.
  std::string CreateTempProfileName(const char* prefix);

  // Runs `modal` (given the main window as its parent) with the main windows disabled.
  INT_PTR SafeDoModal(const std::function<INT_PTR(HWND)>& modal);

  // ---- The compression service ----
  // Connects to CompServer.CompServer on the machine Settings/VoskServer names (the
  // machine the service last ran on; empty: this machine) over the authenticated RPC;
  // `server` is only traced. 0, or the negative result of the call or of the interface
  // request; E_INVALIDARG for a machine name that is no host name.
  HRESULT EstablishServerConnection(const char* server, BOOL showWait);
  void ClearServerConnection(BOOL showWait);
  ICompServer* CompServer() const { return m_compServer.get(); }

  // ---- The admin's MAPI session ----
  // 1 when the session on the current server is up (a live one is kept), 0 when the
  // temporary profile or the logon failed.
  int InitaliseStore();
  void DeinitialiseStore();
  void ShowStoreLogonError();
  // Refreshes the entries of `list` from the address book (InitaliseStore first).
  void MakeLongTermMailboxList(ExtendedUserIdArray& list);
  IAddrBook* AddressBook() const { return m_addressBook.get(); }
  ExchangeStore& AdminStore() { return m_adminStore; }

  // ---- State shared by the pages ----
  int m_loggedOn = 0;
  // The main window while it runs (its sheets are enabled with it).
  AdminFrame* m_frame = nullptr;
  SStringArray m_serverHistory;
  std::string m_lastServer;
  std::string m_currentServer;
  std::string m_primaryMailboxName;
  std::string m_primaryMailboxDN;
  std::string m_sharePath;
  int m_writable = 0;
  std::string m_siteDN;
  std::string m_tempProfileName;
  int m_serverChecked = 0;
  int m_mailboxDNKnown = 0;
  int m_ntFlag = 1;
  AccessLevels m_access;
  int m_exchange2000 = 0;
  int m_tabRebuild = 0;
  // The mailbox page or the folder page wrote the mailbox list: the other reloads it.
  int m_mailboxPageWroteList = 0;
  int m_folderPageWroteList = 0;
  std::string m_productVersion;

private:
  unsigned m_profileNames = 0;
  ExchangeStore m_adminStore;
  platform::com::ComPtr<IAddrBook> m_addressBook;
  platform::com::ComPtr<ICompServer> m_compServer;
  bool m_comStarted = false;
  bool m_mapiStarted = false;
};

// The console's application object (the current CWinApp), or null outside the console.
VoskAdminApp* AdminApp();

// The console with its admin's store session open, or null (the admin was told why).
VoskAdminApp* AdminStoreSession();

// The public store of the admin's session for a folder browser, or null: the admin was
// told why, or `missingTrace` was traced when the session has no public store.
LPMDB AdminPublicStore(const char* missingTrace);
