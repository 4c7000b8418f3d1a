// clientext/CentralSettingsImport.cpp - the import of CompDB.qarv and the start-up steps

#include "clientext/CentralSettingsImport.h"

#include "clientext/ClientSettings.h"
#include "clientext/ServerDiscovery.h"

#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"

#include <array>
#include <cstring>
#include <mutex>

namespace {

// Copies an administrator's settings from central INI files into the client's pushed settings at
// start-up. RunStartupDetermination clears old pushed values unless told to keep them, imports the
// file chosen for the mail server, then one for each online MS Mail post office in the session's
// status table. ImportCentralSettings does each import through CentralFile, which skips keys the
// file does not set. The VirusScan command is taken only if a replaceable probe reports that
// administrators alone can write the file.
constexpr DWORD kProfileStringChars = 256; // values up to 255 characters
constexpr char kKeySequenceNumber[] = "SequenceNumber";
constexpr char kKeyConfigFile[] = "ConfigFile";
constexpr char kKeyInhibitConfigFile[] = "InhibitConfigFile";
constexpr char kKeyVirusScan[] = "VirusScan";
constexpr char kRootAccount[] = "root";
constexpr char kShareFolder[] = "\\Add-ins\\Tessaly\\CompDB.qarv";
constexpr char kPostOfficeFile[] = "GLB\\CompDB.qarv";
constexpr char kPostOfficeFolder[] = "GLB";
constexpr char kPostOfficeMaster[] = "GLB\\MASTER.GLB";
constexpr char kMsMailProvider[] = "MSFS.DLL";
constexpr LONG kTransportProvider = 36;
constexpr LONG kStatusOffline = 2;

constexpr const char *kTraceZapping =
    "Sequence number %d in file higher than loal one %d so zapping local config";
constexpr const char *kTraceOverride = "Using config file override of '%s'";
constexpr const char *kTraceScanRefused =
    "ImportCentralSettings ignored VirusScan of '%s': '%s' may be written by others than "
    "administrators";
constexpr const char *kTraceGetSessionFailed = "Startup determination: no session or address book";
constexpr const char *kTraceStatusTableFailed = "Startup determination: GetStatusTable returned %x";
constexpr const char *kTraceStatusRowsFailed =
    "Startup determination: reading the status table returned %x";
constexpr const char *kTraceFoundPostOffice = "Found MSMail PO on %s";

// The process's probe; `mutex` guards `probe`.
struct ProbeHolder {
  std::mutex mutex;
  FileWritersProbe probe;
};

// A function-local static is initialised once even when several threads arrive together, so all
// callers share one holder and one mutex.
ProbeHolder &probeHolder() {
  static ProbeHolder *holder = new ProbeHolder; // outlives every static destructor
  return *holder;
}

// An integer with -1 (or -7) as its absent value; copied when present.
struct IntCopy {
  const char *source;
  const char *destination;
  int absent;
};

// A string with "*" (or "") as its absent value.
struct StringCopy {
  const char *key;
  const char *absent;
};

// Each key is read with its absent value as the default, so a missing key and one that spells out
// the absent value look the same, and both leave the pushed setting alone.
class CentralFile {
public:
  explicit CentralFile(std::string path) : path_(std::move(path)) {}

  int readInt(const char *key, int absent) const {
    // The API returns an unsigned number; the cast turns a default of -1, which comes back as
    // 0xFFFFFFFF, into -1 again so that it compares equal to `absent`.
    return static_cast<int>(GetPrivateProfileIntA(kCentralFileSection, key, absent, path_.c_str()));
  }
  std::string readString(const char *key, const char *absent) const {
    char buffer[kProfileStringChars] = {};
    DWORD length = GetPrivateProfileStringA(kCentralFileSection, key, absent, buffer,
                                            kProfileStringChars, path_.c_str());
    // The returned length leaves out the terminator. A longer value is cut to 255 characters.
    return std::string(buffer, length);
  }
  void copyInt(const IntCopy &copy) const {
    int value = readInt(copy.source, copy.absent);
    if (value != copy.absent)
      SetPushedInt(copy.destination, value);
  }
  void copyString(const StringCopy &copy) const {
    std::string value = readString(copy.key, copy.absent);
    // With kNotSetString as the absent value, a key that is present but empty is copied as an
    // empty string; with "" as the absent value it is skipped.
    if (value != copy.absent)
      SetPushedString(copy.key, value);
  }
  // base, base1, base2, ... until the first empty one.
  void copyNumbered(const char *base, int first) const {
    // A gap ends the list: with values for 1, 2 and 4 and `first` = 1, numbers 1 and 2 are pushed
    // and 4 is not looked at.
    for (int n = first;; ++n) {
      std::string key = NumberedKey(base, n);
      std::string value = readString(key.c_str(), "");
      if (value.empty())
        return;
      SetPushedNumbered(base, n, value);
    }
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

constexpr std::array kSizeKeys = {"DontAskForConfirmation",  "MinSizeToCompress",
                                  "MaxSizeCompressed",       "MaxSizeUncompressed",
                                  "PublicMaxSizeCompressed", "PublicMaxSizeUncompressed"};
// These use -7 for absent, so a -1 written in the file is copied as a real value.
constexpr std::array kMinusSevenKeys = {"LDAPPort", "EnableStats"};
constexpr std::array kLaterMinusSevenKeys = {"DetectZIP", "InhibitAllProcessing",
                                             "IgnoreReadonlyAtts"};
// Absent is -1 for these, so an explicit 0 in the file is pushed and can switch something off.
constexpr std::array kSwitchKeys = {"SmartCheckDlist",
                                    "InhibitOptions",
                                    "InhibitDecOnDel",
                                    "ShortFilenames",
                                    "RemoveMultipleDots",
                                    "AllowMultiDotsInFilenames",
                                    "AllowUpload",
                                    "AllowUseExe",
                                    "ForceCompatibilityMode",
                                    "UseAlternativeInterface",
                                    "InhibitGetAttName",
                                    "AlertMoveProblem",
                                    "InhibitToolsOptions",
                                    "KeepConfig",
                                    "Brindle",
                                    "InhibitBrindle",
                                    "BatchCompression",
                                    "InhibitBatchCompression",
                                    "UseZIPIconWhenNoPn",
                                    "EnableZipCountCheck",
                                    "DetermineUserMode"};

void copyCompressOption(const CentralFile &file) {
  int option = file.readInt("CompressOption", -1);
  // The file counts from 0 while the pushed mode counts from kModeZip, so 2 becomes kModeZip + 2.
  // The default of -1 and numbers above 3 fall outside the range and push nothing.
  if (option >= 0 && option <= 3)
    SetPushedInt("CompressionMode", kModeZip + option);
}

void copyVirusScan(const CentralFile &file) {
  std::string command = file.readString(kKeyVirusScan, kNotSetString);
  if (command == kNotSetString)
    return;
  // The value is a command, so who can write the file decides whether it is taken. The probe runs
  // only when the key is set, and a refusal skips this key while the rest of the import goes on.
  if (!IsWritableByAdministratorsAlone(ProbeFileWriters(file.path()), GetAdministratorsGroup())) {
    Trace(1, kTraceScanRefused, command.c_str(), file.path().c_str());
    return;
  }
  SetPushedString(kKeyVirusScan, command);
}

// These three go through their own setters instead of SetPushedInt; -1 again means the file says
// nothing.
void copyUserLayer(const CentralFile &file) {
  struct UserCopy {
    const char *key;
    void (*set)(int);
  };
  for (const UserCopy &copy : {UserCopy{"InsertFilePersistence", SetInsertFilePersistence},
                               UserCopy{"AddSmartButton", SetAddSmartButton},
                               UserCopy{"ShowButtonsWhenSmart", SetShowButtonsWhenSmart}}) {
    int value = file.readInt(copy.key, -1);
    if (value != -1)
      copy.set(value);
  }
}

bool endsWithSeparator(const std::string &path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

bool isFolder(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first
  // test a missing path would pass as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool canOpenForReading(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(file);
  return true;
}

// Declared ahead because importPostOffices calls it before its definition.
void importPostOfficeRow(const SPropValue *props, ULONG count);

// The central file of every online MS Mail post office of the session.
void importPostOffices(IMAPISession *session) {
  platform::com::ComPtr<IMAPITable> table;
  if (HRESULT hr = session->GetStatusTable(0, table.put()); FAILED(hr)) {
    Trace(1, kTraceStatusTableFailed, static_cast<unsigned>(hr));
    return;
  }
  // importPostOfficeRow reads these columns by position, so their order here and its indices 0 to
  // 3 must change together.
  SizedSPropTagArray(4, columns) = {
      4, {PR_RESOURCE_TYPE, PR_PROVIDER_DLL_NAME, PR_RESOURCE_PATH, PR_STATUS_CODE}};
  ExchangeTableAccess rows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns));
  while (rows.LoadNextRows()) {
    for (ULONG i = 0; i < rows.GetLoadedRowCount(); ++i)
      importPostOfficeRow(rows.GetProps(i), rows.GetPropCount(i));
  }
  // The loop ends both at the last row and on a read error; this tells them apart. Rows loaded
  // before an error have been imported by then.
  if (FAILED(rows.GetReadResult()))
    Trace(1, kTraceStatusRowsFailed, static_cast<unsigned>(rows.GetReadResult()));
}

// One status-table row: an online MS Mail post office has its own central file.
void importPostOfficeRow(const SPropValue *props, ULONG count) {
  // Each tag is compared before its value is read, because a column the row lacks comes back with
  // an error tag and no usable value. An empty path is rejected as well.
  if (count < 4 || props[0].ulPropTag != PR_RESOURCE_TYPE ||
      props[0].Value.l != kTransportProvider || props[1].ulPropTag != PR_PROVIDER_DLL_NAME ||
      !platform::iequals(props[1].Value.lpszA, kMsMailProvider) ||
      props[2].ulPropTag != PR_RESOURCE_PATH || !*props[2].Value.lpszA)
    return;
  std::string folder = props[2].Value.lpszA;
  // Accepts paths with or without a final separator: "M:\PO" becomes "M:\PO\", to which the GLB
  // names are added.
  if (!endsWithSeparator(folder))
    folder += '\\';
  Trace(1, kTraceFoundPostOffice, folder.c_str());
  // A row without a status code counts as online; only an explicit offline code rules the post
  // office out.
  bool online = props[3].ulPropTag != PR_STATUS_CODE || props[3].Value.l != kStatusOffline;
  // The online test comes first so that no file access is tried on an offline post office. The
  // folder and a readable master file must both exist before the import.
  if (online && isFolder(folder + kPostOfficeFolder) &&
      canOpenForReading(folder + kPostOfficeMaster))
    ImportCentralSettings(folder + kPostOfficeFile);
}

} // namespace

void SetFileWritersProbe(FileWritersProbe probe) {
  ProbeHolder &holder = probeHolder();
  std::lock_guard lock(holder.mutex);
  holder.probe = std::move(probe);
}

FileWriters ProbeFileWriters(const std::string &path) {
  FileWritersProbe probe;
  {
    ProbeHolder &holder = probeHolder();
    std::lock_guard lock(holder.mutex);
    // The probe is copied under the lock and called after its release, so a slow probe does not
    // block other threads and one that calls SetFileWritersProbe does not deadlock.
    probe = holder.probe;
  }
  return probe ? probe(path) : FileWriters{};
}

// The owner must be root and others must have no write access. Group write access is accepted for
// the group root or the administrators' group, the latter in any case: "Staff" matches "staff". An
// empty administrators' group matches nothing, so a file with an unnamed group is not accepted
// through it.
bool IsWritableByAdministratorsAlone(const FileWriters &writers,
                                     std::string_view administratorsGroup) {
  if (!writers.known || writers.othersMayWrite || writers.owner != kRootAccount)
    return false;
  if (!writers.groupMayWrite)
    return true;
  return writers.group == kRootAccount ||
         (!administratorsGroup.empty() && platform::iequals(writers.group, administratorsGroup));
}

std::string GetAdministratorsGroup() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientMachineKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  platform::win::UniqueKey held(key);
  char buffer[kProfileStringChars] = {};
  // One byte is held back so the zero-filled buffer stays terminated even if the registry value
  // has no terminator. For "wheel" stored with its terminator, `size` comes back as 6 and strnlen
  // gives 5. A value too long for the buffer makes the query fail and yields an empty name.
  DWORD size = sizeof buffer - 1;
  DWORD type = REG_NONE;
  if (RegQueryValueExA(key, kAdministratorsGroupValue, nullptr, &type,
                       reinterpret_cast<BYTE *>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return std::string(buffer, strnlen(buffer, size));
}

// The inhibit switch beats the override, and the override beats the server's share. An empty
// result tells the caller to import nothing. For server "MAIL1" the default is "\\MAIL1" followed
// by kShareFolder.
std::string ChooseCentralFile(const std::string &server) {
  if (ProfileGetInt(kUserSettingsSection, kKeyInhibitConfigFile, 0) != 0)
    return {};
  std::string override = ProfileGetString(kUserSettingsSection, kKeyConfigFile, "");
  if (!override.empty()) {
    Trace(1, kTraceOverride, override.c_str());
    return override;
  }
  return "\\\\" + server + kShareFolder;
}

// The file need not exist: reads from a missing file return the absent values, so nothing is
// copied.
void ImportCentralSettings(const std::string &path) {
  CentralFile file(path);
  int sequence = file.readInt(kKeySequenceNumber, -1);
  int local = GetSequenceNumber();
  // The clear has to come before the copies, or it could remove what they write. Recording the
  // number keeps it from repeating: with 3 local and 5 in the file the settings are cleared and 5
  // is stored, and next time 5 > 5 is false. The copies below run whatever the numbers are.
  if (sequence > local) {
    Trace(1, kTraceZapping, sequence, local);
    ClearUserSettings();
    SetSequenceNumber(sequence);
  }
  // The one integer here whose key in the file differs from the pushed setting's name.
  file.copyInt({"AutoDeCompress", "DecompressOnDelivery", -1});
  for (const char *key : {"BannedExtensions", "ZIPAliasDocTypes", "TempFilesDir"})
    file.copyString({key, kNotSetString});
  copyVirusScan(file);
  file.copyString({"InsertFileString", kNotSetString});
  copyCompressOption(file);
  for (const char *key : kSizeKeys)
    file.copyInt({key, key, -1});
  for (const char *key : kMinusSevenKeys)
    file.copyInt({key, key, -7});
  file.copyString({"StatsFilename", kNotSetString});
  for (const char *key : kLaterMinusSevenKeys)
    file.copyInt({key, key, -7});
  file.copyString({"WordmailTitle", kNotSetString});
  file.copyNumbered("WordmailTitle", 0);
  file.copyString({"SmartAddressTypes", kNotSetString});
  file.copyNumbered("Smart", 1);
  file.copyNumbered("InsertFileString", 0);
  // For these two an empty value means absent, not kNotSetString as for the string keys above.
  for (const char *key : {"SmartDefault", "SmartMixedMode"})
    file.copyString({key, ""});
  for (const char *key : kSwitchKeys)
    file.copyInt({key, key, -1});
  copyUserLayer(file);
  file.copyInt({"SupressRenameWarning", "SupressRenameWarning", -1});
  for (const char *key :
       {"ExtensionsBannedFromViewing", "MessageWhenBannedFromViewing", "LDAPServer"})
    file.copyString({key, ""});
}

void RunStartupDetermination(IMAPISession *session, IAddrBook *addressBook) {
  // This comes before the session check, so old pushed values are dropped even when no session is
  // available to import new ones.
  if (GetKeepConfig() == 0)
    ClearPushedSettings();
  if (!session || !addressBook) {
    Trace(1, kTraceGetSessionFailed);
    return;
  }
  ServerDetails details;
  DetermineServerDetails(session, addressBook, details);
  // Without a server name no share path can be built, so this import is skipped and the post
  // offices are still tried.
  if (!details.server.empty()) {
    std::string central = ChooseCentralFile(details.server);
    if (!central.empty())
      ImportCentralSettings(central);
  }
  // Runs after the server's import, so the post offices' values are pushed later than the server's
  // for the same keys.
  importPostOffices(session);
}
