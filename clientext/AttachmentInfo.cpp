// clientext/AttachmentInfo.cpp - attachment records in the registry and temp copies

#include "clientext/AttachmentInfo.h"

#include "clientext/ClientPaths.h"
#include "clientext/ClientSettings.h"

#include "common/CompDec.h"
#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "common/Setting.h"
#include "platform/base/clock.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/base/win_error.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/app.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/registry.h"
#include "platform/win/sync.h"
#include "platform/win/temp.h"

#include <cstdint>
#include <vector>

namespace {

// The values of one attachment record. Each record is a subkey of the attachments section, named
// by its entry id in hex: AddAttachmentInfo writes it, FindAttachmentInfo reads it back, and
// DeleteAttachmentInfo and TidyAttachmentInfo use its "temp" path to remove the copy on disk
// before the record goes. These names are the stored format, so renaming one makes existing
// records unreadable.
constexpr char kValueName[] = "name";
constexpr char kValueCompMode[] = "comp_mode";
constexpr char kValueMode[] = "mode";
constexpr char kValueTemp[] = "temp";
constexpr char kValueLastMod[] = "lastmod";
constexpr char kValueTime[] = "time";
// Zero under this name means that no insert is being remembered.
constexpr char kKeyInsertFileTime[] = "InsertFileTime";
// The ending GetTempFileName gives its files: MakeTempCopyPath cuts it off to name the folder, and
// DeleteTempFile puts it back to find the placeholder.
constexpr char kTempFileSuffix[] = ".tmp";
// Differs from the prefixes isSchemeFolderName accepts, so a path inside a quarantine folder is
// never taken for a temp copy.
constexpr char kQuarantinePrefix[] = "Qvt";
constexpr DWORD kMaxSubkeyNameChars = 99;
// GetTempFileName builds its names from a 16-bit number, which is at most four hex digits.
constexpr size_t kMaxHexDigits = 4;

constexpr const char *kTraceAddBlank = "AddAttachmentInfo given a blank id - aborting";
constexpr const char *kTraceAdded =
    "AddAttachmentInfo added name '%s' mode %d comp_mode %d as id %s";
constexpr const char *kTraceFindBlank = "FindAttachmentInfo given a blank id - aborting";
constexpr const char *kTraceFound =
    "FindAttachmentInfo found name '%s' mode %d comp_mode %d as id %s";
constexpr const char *kTraceNotFound = "FindAttachmentInfo failed to find id %s";
constexpr const char *kTraceTidy = "TidyAttachmentInfo deleting all temp files & reg entries";
constexpr const char *kTraceTidyCreateFailed = "TidyAttachmentInfo:RegCreateKeyEx failed %d";
constexpr const char *kTraceTidyEnumFailed = "TidyAttachmentInfo:RegEnumValue failed %d";
constexpr const char *kTraceTidySection = "TidyAttachmentInfo deleting section '%s'";
constexpr const char *kTraceTidyDeleteFailed = "TidyAttachmentInfo:RegDeleteKey for '%s' failed %d";
constexpr const char *kTraceDeleteTemp = "DeleteTempFile called for file %s";
constexpr const char *kTraceDeleteTempMissing =
    "DeleteTempFile called for file %s which doesn't exist (not an error)";
constexpr const char *kTraceDeleteTempRefused =
    "DeleteTempFile refused '%s': not a temp copy of this extension in '%s'";
constexpr const char *kTraceTempNameFailed = "MakeTempCopyPath:GetTempFileName failed %d in '%s'";
constexpr const char *kTraceTempFolderFailed =
    "MakeTempCopyPath:CreateDirectory failed %d for '%s'";
constexpr const char *kTraceKeepTemp =
    "ResetCompressionTypeFromInsertFile time not yet passed so leaving temp mode at %d";
constexpr const char *kTraceTimePassed =
    "ResetCompressionTypeFromInsertFile time passed so setting temp mode from %d to %d";
constexpr const char *kTraceResetting =
    "ResetCompressionTypeFromInsertFile resetting temp mode to %d";
constexpr const char *kTraceAttachSize =
    "CmdExtensionMessageEvents::WriteDataToTempFile attach size %d";
constexpr const char *kTraceStillChanging =
    "CmdExtensionMessageEvents::WriteDataToTempFile attach size still changing after %d readings - "
    "copying it as it is";

// The hex text holds no backslash; DeleteAttachmentInfo counts on that when it takes the part
// after the last one as the subkey's name.
std::string sectionOf(const ExchangeEntryId &key) {
  return std::string(kAttachmentsSection) + "\\" + key.ToHexString();
}

// "*" is the default the readers pass for a missing string. No Windows file name can contain it,
// so it cannot be mistaken for a stored name or path.
bool startsWithStar(const std::string &text) { return !text.empty() && text.front() == '*'; }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// "C:\Temp\\" becomes "C:\Temp"; the last character always stays, so a lone "\" does not turn into
// an empty path.
std::string_view withoutTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && isSeparator(path.back()))
    path.remove_suffix(1);
  return path;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::iequals(text.substr(0, prefix.size()), prefix);
}

// "Qvx" or "Qvf" followed by one to four hex digits, as GetTempFileName makes them.
bool isSchemeFolderName(std::string_view name) {
  for (const char *prefix : {kTempCopyPrefix, kRecompressPrefix}) {
    if (!startsWithNoCase(name, prefix))
      continue;
    // Both prefixes are three characters long, the most GetTempFileName uses. "Qvx1A2B" passes;
    // "Qvx" alone and "Qvx12345" do not.
    std::string_view digits = name.substr(3);
    if (digits.empty() || digits.size() > kMaxHexDigits)
      return false;
    for (char c : digits)
      if (!isHexDigit(c))
        return false;
    return true;
  }
  return false;
}

// True for a folder as well as a file; a path whose attributes cannot be read counts as missing.
bool fileExists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Moves the copy's folder into a fresh private folder and removes that with all it
// holds; a link in the folder's place moves as a link and is removed, never followed.
void removeSchemeFolder(const std::string &folder, const std::string &tempFolder) {
  // Created in the same temp folder, so the move below is a plain rename within one volume. If it
  // cannot be created, nothing is deleted.
  auto quarantine = platform::win::TempDirectory::create(tempFolder, kQuarantinePrefix);
  if (!quarantine)
    return;
  std::string target = quarantine->path() + "/folder";
  // With no flags, the move neither replaces an existing target nor copies to another volume. If
  // it fails, the folder stays where it was and only the empty quarantine is removed.
  MoveFileExA(folder.c_str(), target.c_str(), 0);
  (void)quarantine->remove();
}

} // namespace

// Writes or overwrites the record for info.key. A blank id is turned away because its section name
// would end in the backslash and name no record of its own.
void AddAttachmentInfo(const AttachmentInfo &info) {
  if (info.key.GetSize() == 0) {
    Trace(1, kTraceAddBlank);
    return;
  }
  std::string section = sectionOf(info.key);
  {
    // The defaults are the same "*" and -1 that FindAttachmentInfo takes as missing.
    StringSetting name(section, kValueName, "*");
    IntSetting compMode(section, kValueCompMode, -1);
    IntSetting mode(section, kValueMode, -1);
    StringSetting temp(section, kValueTemp, "*");
    IntSetting lastMod(section, kValueLastMod, -1);
    IntSetting time(section, kValueTime, -1);
    name.Set(info.name);
    compMode.Set(info.compressionMode);
    mode.Set(info.mode);
    temp.Set(info.tempFile);
    // The registry value holds 32 bits, so only the low half of the time is kept: 0x100000005 is
    // stored as 5. SameTimeWord compares just that half.
    lastMod.Set(static_cast<int>(static_cast<std::uint32_t>(info.lastModified)));
    time.Set(static_cast<int>(TimeWordNow()));
  }
  Trace(1, kTraceAdded, info.name.c_str(), info.mode, info.compressionMode,
        info.key.ToHexString().c_str());
}

// Fills `info` only when the record is complete; on false it is left as the caller passed it.
bool FindAttachmentInfo(const ExchangeEntryId &key, AttachmentInfo &info) {
  if (key.GetSize() == 0) {
    Trace(1, kTraceFindBlank);
    return false;
  }
  std::string section = sectionOf(key);
  std::string name = ProfileGetString(section, kValueName, "*");
  int compMode = ProfileGetInt(section, kValueCompMode, -1);
  int mode = ProfileGetInt(section, kValueMode, -1);
  std::string temp = ProfileGetString(section, kValueTemp, "*");
  int lastMod = ProfileGetInt(section, kValueLastMod, -1);
  // The last-modified value is not part of this test, so a record without it is still found, with
  // lastModified at -1.
  if (startsWithStar(name) || startsWithStar(temp) || compMode == -1 || mode == -1) {
    Trace(1, kTraceNotFound, key.ToHexString().c_str());
    return false;
  }
  info.key = key;
  info.name = name;
  info.compressionMode = compMode;
  info.mode = mode;
  info.tempFile = temp;
  // Widening keeps the sign, so a stored word of 0x80000000 or more comes back negative. Compare
  // it through SameTimeWord, not with ==.
  info.lastModified = static_cast<LONGLONG>(lastMod);
  Trace(1, kTraceFound, name.c_str(), mode, compMode, key.ToHexString().c_str());
  return true;
}

// The temp copy goes first, because its path is known only from the record. The result tells
// whether the record's key was deleted; a temp copy that was refused does not change it.
bool DeleteAttachmentInfo(const ExchangeEntryId &key) {
  if (key.GetSize() == 0)
    return false;
  std::string section = sectionOf(key);
  std::string temp = ProfileGetString(section, kValueTemp, "*");
  if (!temp.empty() && temp != "*")
    DeleteTempFile(temp);
  CWinApp *app = AfxGetApp();
  platform::win::UniqueKey attachments(app ? app->GetSectionKey(kAttachmentsSection) : nullptr);
  if (!attachments)
    return false;
  // RegDeleteKeyA works below the opened attachments key, so it needs the bare hex name without
  // the section in front.
  std::string name = section.substr(section.find_last_of('\\') + 1);
  return RegDeleteKeyA(attachments.get(), name.c_str()) == ERROR_SUCCESS;
}

void TidyAttachmentInfo() {
  Trace(1, kTraceTidy);
  CWinApp *app = AfxGetApp();
  platform::win::UniqueKey attachments(app ? app->GetSectionKey(kAttachmentsSection) : nullptr);
  if (!attachments) {
    Trace(1, kTraceTidyCreateFailed, static_cast<int>(ERROR_FILE_NOT_FOUND));
    return;
  }
  // Names are collected first and deleted afterwards: deleting during the enumeration would shift
  // the indexes and skip records.
  std::vector<std::string> names;
  // One call handles at most kMaxTidiedRecords; further records stay for a later call.
  for (DWORD index = 0; index < kMaxTidiedRecords; ++index) {
    char name[kMaxSubkeyNameChars + 1] = {};
    // Goes in as the buffer size with the null and comes back as the length without it, so it has
    // to be set again on each pass.
    DWORD length = sizeof name;
    LONG rc =
        RegEnumKeyExA(attachments.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS)
      break;
    // Also reached when a name is longer than the buffer. Nothing has been deleted at this point.
    if (rc != ERROR_SUCCESS) {
      Trace(1, kTraceTidyEnumFailed, static_cast<int>(rc));
      return;
    }
    names.emplace_back(name, length);
  }
  for (const std::string &name : names) {
    Trace(1, kTraceTidySection, name.c_str());
    std::string temp =
        ProfileGetString(std::string(kAttachmentsSection) + "\\" + name, kValueTemp, "*");
    if (!temp.empty() && temp != "*")
      DeleteTempFile(temp);
    // The first key that cannot be deleted ends the tidying; its temp copy is already gone by
    // then, while later records keep both.
    LONG rc = RegDeleteKeyA(attachments.get(), name.c_str());
    if (rc != ERROR_SUCCESS) {
      Trace(1, kTraceTidyDeleteFailed, name.c_str(), static_cast<int>(rc));
      return;
    }
  }
}

bool IsTempCopyPath(std::string_view path, std::string_view tempFolder) {
  tempFolder = withoutTrailingSeparators(tempFolder);
  if (!IsPathInsideFolder(path, tempFolder))
    return false;
  size_t last = path.find_last_of("/\\");
  if (last == std::string_view::npos || !IsSafeBaseName(path.substr(last + 1)))
    return false;
  std::string_view folder = path.substr(0, last);
  size_t parent = folder.find_last_of("/\\");
  if (parent == std::string_view::npos || !isSchemeFolderName(folder.substr(parent + 1)))
    return false;
  // The folder's parent must be the temp folder itself, not a folder below it.
  return !IsPathInsideFolder(folder.substr(0, parent), tempFolder) &&
         IsPathInsideFolder(folder, tempFolder);
}

// True means the path was accepted as a temp copy, not that every deletion worked. A missing file
// is only traced, since its folder and placeholder may still be there.
bool DeleteTempFile(const std::string &path) {
  if (fileExists(path))
    Trace(2, kTraceDeleteTemp, path.c_str());
  else
    Trace(2, kTraceDeleteTempMissing, path.c_str());
  std::string tempFolder = GetTempFilesDir();
  // The path may come from a registry record, and a whole folder is removed on its word, so it has
  // to have the exact shape MakeTempCopyPath gives.
  if (!IsTempCopyPath(path, tempFolder)) {
    Trace(1, kTraceDeleteTempRefused, path.c_str(), tempFolder.c_str());
    return false;
  }
  std::string folder = path.substr(0, path.find_last_of("/\\"));
  removeSchemeFolder(folder, std::string(withoutTrailingSeparators(tempFolder)));
  // The placeholder goes last: while it exists, GetTempFileName does not hand out the same name
  // again.
  DeleteFileA((folder + kTempFileSuffix).c_str());
  return true;
}

// Returns a path in a new folder of its own, so the copy can keep its real file name; the file
// itself is not created. Empty on failure. DeleteTempFile undoes both the folder and the
// placeholder.
std::string MakeTempCopyPath(std::string_view fileName, const char *prefix) {
  std::string tempFolder = GetTempFilesDir();
  char unique[MAX_PATH] = {};
  // With 0 as the number, the call picks an unused name and creates an empty file there, which
  // reserves it.
  if (GetTempFileNameA(tempFolder.c_str(), prefix, 0, unique) == 0) {
    Trace(1, kTraceTempNameFailed, static_cast<int>(GetLastError()), tempFolder.c_str());
    return {};
  }
  std::string folder(unique);
  // sizeof counts the null, so four characters go: "Qvx1A2B.tmp" gives the folder "Qvx1A2B".
  folder.resize(folder.size() - (sizeof kTempFileSuffix - 1));
  // Fails when the folder already exists, so a copy never lands in one made by someone else.
  if (!CreateDirectoryA(folder.c_str(), nullptr)) {
    Trace(1, kTraceTempFolderFailed, static_cast<int>(GetLastError()), folder.c_str());
    // No path is returned, so no later DeleteTempFile would find the placeholder. The error is
    // read before this call, which could overwrite it.
    DeleteFileA(unique);
    return {};
  }
  return JoinClientPath(folder, fileName);
}

void ResetCompressionTypeFromInsertFile(bool keepWhenRecent) {
  int temporary = GetTempCompressionMode();
  int mode = GetCompressionMode();
  if (!keepWhenRecent) {
    Trace(3, kTraceResetting, mode);
    // Forgets the insert, so a later call with keepWhenRecent finds nothing recent to keep the
    // temporary mode for.
    IntSetting(kUserSettingsSection, kKeyInsertFileTime, 0).Set(0);
    SetTempCompressionMode(mode);
    return;
  }
  auto insertTime = static_cast<DWORD>(ProfileGetInt(kUserSettingsSection, kKeyInsertFileTime, 0));
  auto persistence = static_cast<DWORD>(GetInsertFilePersistence());
  // With an insert time of 1000 and a persistence of 60, the temporary mode is kept up to and
  // including 1060 and reset from 1061 on.
  if (insertTime != 0 && TimeWordNotLater(TimeWordNow(), insertTime + persistence)) {
    Trace(3, kTraceKeepTemp, temporary);
    return;
  }
  Trace(3, kTraceTimePassed, temporary, mode);
  SetTempCompressionMode(mode);
}

// Seconds since 1970 cut to 32 bits; the value wraps, so compare two of them with TimeWordNotLater
// and not with <=.
DWORD TimeWordNow() {
  std::time_t now = platform::timeTFromFileTimeValue(platform::currentClock().wallTime());
  return static_cast<DWORD>(static_cast<std::uint64_t>(now));
}

bool TimeWordNotLater(DWORD a, DWORD b) {
  // The signed difference stays right across the wrap: for a = 0xFFFFFFFE and b = 5 it is -7, so a
  // is not later. This holds while the two are less than 2^31 seconds apart.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b)) <= 0;
}

bool SameTimeWord(LONGLONG stored, LONGLONG fullTime) {
  return static_cast<std::uint32_t>(stored) == static_cast<std::uint32_t>(fullTime);
}

bool WriteDataToTempFile(const std::string &path, IAttach *attachment, DWORD settleMilliseconds) {
  if (path.empty() || !attachment)
    return false;
  LONG previous = 0;
  bool settled = false;
  // Waits before each reading and stops once two in a row agree: 5000, 8000, 8000 settles at the
  // third. A size that cannot be read counts as 0, and since `previous` starts at 0, a first
  // reading of 0 settles at once.
  for (int reading = 0; reading < kMaxSettleReadings && !settled; ++reading) {
    Sleep(settleMilliseconds);
    platform::mapi::MapiBuffer<SPropValue> size;
    LONG current = 0;
    if (SUCCEEDED(HrGetOneProp(attachment, PR_ATTACH_SIZE, size.put())) &&
        PROP_TYPE(size->ulPropTag) == PT_LONG)
      current = size->Value.l;
    settled = current == previous;
    if (!settled)
      Trace(3, kTraceAttachSize, static_cast<int>(current));
    previous = current;
  }
  // Running out of readings is not a failure; the data is copied as it stands.
  if (!settled)
    Trace(1, kTraceStillChanging, kMaxSettleReadings);
  // Opened before the file, so an attachment without a data stream neither creates the file nor
  // empties an existing one.
  platform::com::ComPtr<IStream> data;
  if (FAILED(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                      reinterpret_cast<LPUNKNOWN *>(data.put()))))
    return false;
  // No sharing is granted, so nobody else can open the copy until the handle closes on return.
  platform::win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return false;
  CompressionDecompression copier;
  return copier.CopyStreamToFile(data.get(), file.get());
}
