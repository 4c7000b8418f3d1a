// clientext/ClientExtApp.h - the extension library's application object and start-up
//
// CPlimClientExtApp is PlimClientExt's one application object. It is made, and its
// InitInstance run, by the first call into the library (an export): nothing runs at
// load. InitInstance binds the per-user key HKCU\Software\Qarv Systems\Plim
// Compression\plimclientext, keeps older trace files, starts the trace, registers the
// built-in texts and checks the extension's own entries in the mail client's extension
// list (CheckRegistry), which leaves the three flags that steer Install and the roads;
// a changed list also deletes the client's cache of it (DeleteExtendDat).
// The process-wide start-up decision and the submitted message's search key live here
// too, behind one lock.
// Failures: CheckRegistry's registry failures are traced; the user sees messages 404,
//   405 and 901 as level-0 traces (message boxes).
// Security: the extension list is machine-wide (HKLM); CheckRegistry rewrites only the
//   values it recognises, with the data it read.
#pragma once

#include "common/ExchangeEntryId.h"

#include "platform/win/app.h"

#include <mutex>
#include <string>

inline constexpr const char* kClientExtRegistryKey = "Qarv Systems\\Plim Compression";
inline constexpr const char* kClientExtProfileName = "plimclientext";
inline constexpr const char* kClientExtAppName = "Qarv Plim Compression";
inline constexpr const char* kMachineKey = "SOFTWARE\\Qarv Systems\\Plim Compression";
inline constexpr const char* kInstallSequenceValue = "Install Sequence Number";
inline constexpr const char* kClientExtensionsKey = "Software\\Microsoft\\exchange\\client\\extensions";
inline constexpr const char* kFirstInstanceValue = "Plim Compression";
inline constexpr const char* kSecondInstanceValue = "Plim Compression (post encryption)";
inline constexpr const char* kPgpValue = "PGP Plugin";
inline constexpr const char* kEntrustValue = "Entrust/Express Security Extension";
inline constexpr const char* kOutlookSetupValue = "Outlook Setup Extension";
inline constexpr const char* kLogSetting = "Log";
inline constexpr const char* kLanguageCodeSetting = "LanguageCode";
inline constexpr const char* kTraceFileName = "trace.log";
inline constexpr const char* kExtendDatName = "extend.dat";
// Help identifiers of the application's help request.
inline constexpr DWORD_PTR kHelpCloseAllId = 2;
inline constexpr DWORD_PTR kHelpBatchCompressionId = 10002;

class CPlimClientExtApp : public CWinApp {
public:
  CPlimClientExtApp();

  // The start-up above; false would make the library refuse to load.
  BOOL InitInstance();
  // The registration check: sets the three flags below; no result.
  void CheckRegistry();
  // Deletes the mail client's extension cache files (extend.dat in the Windows folder
  // and in the user's two application-data folders); failures are traced, never
  // returned.
  void DeleteExtendDat();
  // One more for the user's and the machine's install sequence numbers.
  void RaiseInstallSequenceNumber();
  // The machine's install sequence number, -1 when the key or value is missing.
  int ReadMachineInstallSequenceNumber();
  // The library's ProductVersion ("4.2.0.0"), "Unknown" when it has none.
  std::string GetProductVersion();
  // The application's help request, from the chosen help file: identifier
  // kHelpBatchCompressionId opens the batch-compression topic, kHelpCloseAllId closes
  // every help window, any other identifier opens the index. Traces the request;
  // always TRUE (a viewer that cannot start is the help layer's to report).
  BOOL HelpRequest(HWND window, DWORD_PTR id, UINT command);

  std::string m_installFolder;
  std::string m_helpFile; // the compiled help file chosen with the language catalogue
  bool m_encryptionIsEntrust = false;
  bool m_disabledUntilRestart = false;
  bool m_compatibilityMode = false;

private:
  void KeepOlderTraceFile();
};

// The application object, made and started on first use (on the client's thread).
CPlimClientExtApp& GetClientExtApp();

// The module the extension's texts and dialogs are read from: the language catalogue, else
// the library itself (its built-in table) by its real handle.
HINSTANCE GetClientExtResourceModule();
void SetClientExtResourceModule(HINSTANCE module);

// The start-up decision of the process (Install): taken once, seen by every object.
enum class StartupDecision { NotTaken, Enabled, Disabled };
StartupDecision GetStartupDecision();
void SetStartupDecision(StartupDecision decision);

// PR_SEARCH_KEY of the message the client last submitted (OnSubmit).
ExchangeEntryId GetSubmittedSearchKey();
void SetSubmittedSearchKey(const ExchangeEntryId& key);
