// clientext/ClientSettings.cpp - two-layer reads, setters and clearing of the settings

#include "clientext/ClientSettings.h"

#include "clientext/ClientPaths.h"

#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "common/Setting.h"
#include "platform/base/string_util.h"
#include "platform/win/app.h"
#include "platform/win/environment.h"
#include "platform/win/file.h"
#include "platform/win/temp.h"

#include <array>
#include <cstdlib>
#include <string>

namespace {

// Resolves each setting from two sections of the profile: the user's own value wins, then the
// pushed value, then a built-in fallback. A read detects a missing value by asking for a sentinel
// as the default and comparing the result with it. Lookups by enumerator and by name share the
// same tables, while the path getters add expansion and checks on top. Setters write to one
// section only, and the clearing functions remove values so that later reads fall through to the
// next layer. The buffer size here counts the terminating null, so an expanded path has at most
// 259 characters.
constexpr int kMaxExpandedPath = 260;

constexpr const char *kTraceTempDirMissing =
    "GetTempFilesDir found dir '%s' not existing - use temp";
constexpr const char *kTraceStatsRefused =
    "GetStatsFilename refused '%s' outside the user's data folder '%s' - using '%s'";

constexpr char kKeyPublicMaxSizeCompressed[] = "PublicMaxSizeCompressed";
constexpr char kKeyPublicMaxSizeUncompressed[] = "PublicMaxSizeUncompressed";
constexpr char kKeyMessageWhenBanned[] = "MessageWhenBannedFromViewing";
constexpr char kKeyStatsFilename[] = "StatsFilename";
constexpr char kKeyTempFilesDir[] = "TempFilesDir";
constexpr char kKeySmart[] = "Smart";
constexpr char kKeyInsertFileString[] = "InsertFileString";
constexpr char kKeyWordmailTitle[] = "WordmailTitle";
constexpr char kKeySequenceNumber[] = "SequenceNumber";
constexpr char kKeyTempCompressionMode[] = "TempCompressionMode";
constexpr char kKeyLDAPServerFound[] = "LDAPServerFound";
constexpr char kDataFolderVariable[] = "APPDATA";

// One integer setting: its key name and the values that steer the two-layer read.
struct IntEntry {
  const char *name;
  // Default passed to the user-layer read to mean "no value". A user value equal to it can't be
  // told from a missing one, so it has to lie outside the setting's meaningful values.
  int userSentinel;
  // Result when neither layer holds the key.
  int fallback;
  int pushedSentinel;
};

// Expanded from the settings list macro in list order. entryOf uses the enumerator's value as the
// index, so the order here and the enumerators have to agree.
constexpr std::array kIntEntries = {
#define PLIM_TABLE_ENTRY(name, userSentinel, fallback, pushedSentinel)                             \
  IntEntry{#name, userSentinel, fallback, pushedSentinel},
    PLIM_CLIENT_INT_SETTINGS(PLIM_TABLE_ENTRY)
#undef PLIM_TABLE_ENTRY
};

// One string setting. It needs no sentinel of its own because string reads share kNotSetString.
struct StringEntry {
  const char *name;
  const char *fallback;
};

constexpr std::array kStringEntries = {
#define PLIM_TABLE_ENTRY(name, fallback) StringEntry{#name, fallback},
    PLIM_CLIENT_STRING_SETTINGS(PLIM_TABLE_ENTRY)
#undef PLIM_TABLE_ENTRY
};

// The pushed layer's setters use -7 for these keys, 7 for every other.
constexpr std::array kPushedMinusSevenKeys = {"LDAPPort", "EnableStats", "DetectZIP",
                                              "InhibitAllProcessing", "IgnoreReadonlyAtts"};

// The user values the clearing deletes, in its order.
constexpr std::array kClearedUserKeys = {"CompressionMode",
                                         "DecompressOnDelivery",
                                         "VirusScan",
                                         "InsertFileString",
                                         "BannedExtensions",
                                         "ZIPAliasDocTypes",
                                         "TempFilesDir",
                                         "MinSizeToCompress",
                                         "SmartAddressTypes",
                                         "SmartMixedMode",
                                         "SmartDefault",
                                         "DontAskForConfirmation",
                                         "MaxSizeCompressed",
                                         "MaxSizeUncompressed",
                                         "SmartCheckDlist",
                                         "InhibitOptions",
                                         "InhibitDecOnDel",
                                         "ShortFilenames",
                                         "AllowUpload",
                                         "InhibitGetAttName",
                                         "AlertMoveProblem",
                                         "InhibitToolsOptions",
                                         "KeepConfig",
                                         "Brindle",
                                         "InhibitBrindle",
                                         "BatchCompression",
                                         "InhibitBatchCompression",
                                         "InsertFilePersistence",
                                         "PublicMaxSizeCompressed",
                                         "PublicMaxSizeUncompressed",
                                         "LDAPPort",
                                         "EnableStats",
                                         "StatsFilename",
                                         "DetectZIP",
                                         "InhibitAllProcessing",
                                         "AddSmartButton",
                                         "ShowButtonsWhenSmart",
                                         "RemoveMultipleDots",
                                         "AllowMultiDotsInFilenames",
                                         "UseZIPIconWhenNoPn",
                                         "EnableZipCountCheck",
                                         "DetermineUserMode",
                                         "WordmailTitle",
                                         "SupressRenameWarning",
                                         "IgnoreReadonlyAtts",
                                         "AllowUseExe",
                                         "ForceCompatibilityMode",
                                         "UseAlternativeInterface",
                                         "ExtensionsBannedFromViewing",
                                         "MessageWhenBannedFromViewing"};

// The index isn't range-checked; a key has to be a real enumerator of its list.
const IntEntry &entryOf(ClientInt key) { return kIntEntries[static_cast<size_t>(key)]; }
const StringEntry &entryOf(ClientString key) { return kStringEntries[static_cast<size_t>(key)]; }

// With sentinel 7 and fallback 0, a user value of 2 is returned at once; with no user value the
// read yields 7, and the pushed value decides, or 0 if there is none.
int twoLayerInt(const char *key, int userSentinel, int fallback) {
  int user = ProfileGetInt(kUserSettingsSection, key, userSentinel);
  if (user != userSentinel)
    return user;
  return ProfileGetInt(kPushedSettingsSection, key, fallback);
}

// An empty user string differs from kNotSetString, so it counts as set and hides the pushed value.
// numberedString treats the empty string the other way.
std::string twoLayerString(const char *key, std::string_view fallback) {
  std::string user = ProfileGetString(kUserSettingsSection, key, kNotSetString);
  if (user != kNotSetString)
    return user;
  return ProfileGetString(kPushedSettingsSection, key, fallback);
}

// The comparison is exact, including case: "LDAPPort" gives -7 and "BatchCompression" gives 7.
int pushedSentinelOf(std::string_view key) {
  for (const char *name : kPushedMinusSevenKeys)
    if (key == name)
      return -7;
  return 7;
}

void setWithSentinel(const char *section, std::string_view key, int sentinel, int value) {
  IntSetting setting(section, key, sentinel);
  setting.Set(value);
}

void setStringWithSentinel(const char *section, std::string_view key, std::string_view sentinel,
                           std::string_view value) {
  StringSetting setting(section, key, sentinel);
  setting.Set(value);
}

// An empty value means "absent" here, so an empty user entry lets the pushed entry of the same
// number through. Each number is resolved by itself, unlike in GetSmart.
std::string numberedString(std::string_view base, int number) {
  std::string key = NumberedKey(base, number);
  std::string user = ProfileGetString(kUserSettingsSection, key, "");
  if (!user.empty())
    return user;
  return ProfileGetString(kPushedSettingsSection, key, "");
}

// Deletes base1, base2, ... from the user layer while the next one exists.
void deleteNumberedUserValues(std::string_view base) {
  // Counting starts at 1 and ends at the first gap: with Smart1, Smart2 and Smart4 stored, the
  // first two are deleted and Smart4 stays.
  for (int n = 1;; ++n) {
    std::string key = NumberedKey(base, n);
    if (ProfileGetString(kUserSettingsSection, key, kNotSetString) == kNotSetString)
      return;
    DeleteClientValue(kUserSettingsSection, key);
  }
}

// Gives the text back unexpanded when the expansion fails or doesn't fit.
std::string expandEnvironment(const std::string &text) {
  std::string expanded(kMaxExpandedPath, '\0');
  DWORD length = ExpandEnvironmentStringsA(text.c_str(), expanded.data(), kMaxExpandedPath);
  // On a short buffer the call returns the size it needs, which is above the limit; 260 itself
  // still fits, as it includes the terminator.
  if (length == 0 || length > kMaxExpandedPath)
    return text;
  expanded.resize(length - 1); // the count includes the terminator
  return expanded;
}

std::string systemTempFolder() {
  char buffer[MAX_PATH + 1] = {};
  DWORD length = GetTempPathA(sizeof buffer, buffer);
  // On success the length leaves out the terminator, while a short buffer yields the required size
  // with it. A length equal to the buffer size therefore already means failure.
  if (length == 0 || length >= sizeof buffer)
    return {};
  return std::string(buffer, length);
}

// False for a path that doesn't exist as well as for one that names a plain file.
bool isExistingFolder(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

const char *ClientSettingName(ClientInt key) { return entryOf(key).name; }
const char *ClientSettingName(ClientString key) { return entryOf(key).name; }

int GetClientInt(ClientInt key) {
  const IntEntry &entry = entryOf(key);
  return twoLayerInt(entry.name, entry.userSentinel, entry.fallback);
}

std::string GetClientString(ClientString key) {
  const StringEntry &entry = entryOf(key);
  return twoLayerString(entry.name, entry.fallback);
}

// `defaultValue` is used only for a name outside the table, and such a name is read from the user
// layer alone. A table name, matched without regard to case, brings its own sentinel and fallback.
int GetClientIntByName(std::string_view key, int defaultValue) {
  for (const IntEntry &entry : kIntEntries)
    if (platform::iequals(key, entry.name))
      return twoLayerInt(entry.name, entry.userSentinel, entry.fallback);
  return ProfileGetInt(kUserSettingsSection, std::string(key).c_str(), defaultValue);
}

// Tries the string table, then the numbered "Smart" rules, then a plain user-layer read; only the
// last uses `defaultValue`.
std::string GetClientStringByName(std::string_view key, std::string_view defaultValue) {
  for (const StringEntry &entry : kStringEntries)
    if (platform::iequals(key, entry.name))
      return twoLayerString(entry.name, entry.fallback);
  std::string_view smart = kKeySmart;
  // The key has to be longer than the prefix, so the digits are never empty. "Smart12" becomes
  // GetSmart(12), whereas "Smart" alone falls to the plain read.
  if (key.size() > smart.size() && platform::iequals(key.substr(0, smart.size()), smart)) {
    std::string_view digits = key.substr(smart.size());
    // Keeps names that merely begin with "Smart", such as "SmartXY", out of the numbered rules.
    if (digits.find_first_not_of("0123456789") == std::string_view::npos)
      return GetSmart(std::atoi(std::string(digits).c_str()));
  }
  return ProfileGetString(kUserSettingsSection, std::string(key).c_str(), std::string(defaultValue));
}

int GetPublicMaxSizeCompressed() {
  // Sentinel and fallback are both -7, so getting -7 back means that neither layer has a value.
  // Any other number, 0 included, is a real setting and is returned instead of the general limit.
  int value = twoLayerInt(kKeyPublicMaxSizeCompressed, -7, -7);
  return value == -7 ? GetMaxSizeCompressed() : value;
}

int GetPublicMaxSizeUncompressed() {
  // Works as in GetPublicMaxSizeCompressed, with the general uncompressed limit as the substitute.
  int value = twoLayerInt(kKeyPublicMaxSizeUncompressed, -7, -7);
  return value == -7 ? GetMaxSizeUncompressed() : value;
}

std::string GetMessageWhenBannedFromViewing() {
  return twoLayerString(kKeyMessageWhenBanned, kDefaultBannedViewingMessage);
}

// The rules come from one layer as a whole, and the presence of Smart1 in the user layer decides
// which. If the user has Smart1 and only the pushed layer has Smart3, GetSmart(3) gives "", so the
// two rule lists never mix.
std::string GetSmart(int number) {
  std::string key = NumberedKey(kKeySmart, number);
  bool userHasRules = ProfileGetString(kUserSettingsSection, NumberedKey(kKeySmart, 1),
                                       kNotSetString) != kNotSetString;
  return ProfileGetString(userHasRules ? kUserSettingsSection : kPushedSettingsSection, key, "");
}

std::string GetInsertFileString(int number) { return numberedString(kKeyInsertFileString, number); }
std::string GetWordmailTitle(int number) { return numberedString(kKeyWordmailTitle, number); }

// A configured folder is used only if it exists after expansion; nothing is created here. The
// result may be empty when the system folder can't be read either.
std::string GetTempFilesDir() {
  std::string configured = twoLayerString(kKeyTempFilesDir, "");
  if (configured.empty())
    return systemTempFolder();
  std::string folder = expandEnvironment(configured);
  if (isExistingFolder(folder))
    return folder;
  Trace(3, kTraceTempDirMissing, folder.c_str());
  return systemTempFolder();
}

std::string GetUserDataFolder() {
  char buffer[MAX_PATH + 1] = {};
  DWORD length = GetEnvironmentVariableA(kDataFolderVariable, buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer)
    return {};
  std::string folder(buffer, length);
  // Trailing separators go, so "D:\Data\" becomes "D:\Data"; the size check keeps a lone "/" from
  // becoming empty.
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
    folder.pop_back();
  return folder;
}

// Empty without a user data folder; otherwise the path lies in that folder. With "D:\Data" as the
// folder, "s.txt" becomes "D:\Data\s.txt", "D:\Data\sub\s.txt" is kept, and "D:\Other\s.txt" is
// traced and replaced by the default file.
std::string GetStatsFilename() {
  std::string dataFolder = GetUserDataFolder();
  if (dataFolder.empty())
    return {};
  std::string fallback = JoinClientPath(dataFolder, kDefaultStatsFile);
  std::string configured = twoLayerString(kKeyStatsFilename, "");
  if (configured.empty())
    return fallback;
  // Expansion has to come before the checks, because a variable may bring in separators or a whole
  // folder.
  std::string path = expandEnvironment(configured);
  if (IsSafeBaseName(path))
    return JoinClientPath(dataFolder, path);
  // The comparison is textual and case-sensitive, and a path with a ".." component is refused even
  // if it would lead back inside.
  if (IsPathInsideFolder(path, dataFolder))
    return path;
  Trace(1, kTraceStatsRefused, path.c_str(), dataFolder.c_str(), fallback.c_str());
  return fallback;
}

void SetCompressionMode(int value) {
  setWithSentinel(kUserSettingsSection, "CompressionMode", 7, value);
}
void SetDecompressOnDelivery(int value) {
  setWithSentinel(kUserSettingsSection, "DecompressOnDelivery", 7, value);
}
void SetBatchCompression(int value) {
  setWithSentinel(kUserSettingsSection, "BatchCompression", 7, value);
}
// The write uses sentinel -1, while GetSequenceNumber reads a missing value as 0.
void SetSequenceNumber(int value) {
  setWithSentinel(kUserSettingsSection, kKeySequenceNumber, -1, value);
}
int GetSequenceNumber() { return ProfileGetInt(kUserSettingsSection, kKeySequenceNumber, 0); }
void SetInsertFilePersistence(int value) {
  setWithSentinel(kUserSettingsSection, "InsertFilePersistence", -7, value);
}
void SetAddSmartButton(int value) {
  setWithSentinel(kUserSettingsSection, "AddSmartButton", -7, value);
}
void SetShowButtonsWhenSmart(int value) {
  setWithSentinel(kUserSettingsSection, "ShowButtonsWhenSmart", -7, value);
}
// The sentinel is the same kModeNone that GetTempCompressionMode gives for a missing value.
void SetTempCompressionMode(int value) {
  setWithSentinel(kUserSettingsSection, kKeyTempCompressionMode, kModeNone, value);
}
int GetTempCompressionMode() {
  return ProfileGetInt(kUserSettingsSection, kKeyTempCompressionMode, kModeNone);
}
void SetLDAPServerFound(std::string_view value) {
  setStringWithSentinel(kUserSettingsSection, kKeyLDAPServerFound, "", value);
}
std::string GetLDAPServerFound() {
  return ProfileGetString(kUserSettingsSection, kKeyLDAPServerFound, "");
}

// Unlike the user setters, which name their sentinel, this one takes any key and looks the
// sentinel up.
void SetPushedInt(std::string_view key, int value) {
  setWithSentinel(kPushedSettingsSection, key, pushedSentinelOf(key), value);
}

void SetPushedString(std::string_view key, std::string_view value) {
  setStringWithSentinel(kPushedSettingsSection, key, kNotSetString, value);
}

// The sentinel is "" and not kNotSetString, in line with the numbered getters, which read a
// missing entry as "".
void SetPushedNumbered(std::string_view base, int number, std::string_view value) {
  setStringWithSentinel(kPushedSettingsSection, NumberedKey(base, number), "", value);
}

// Fixed keys go by list and numbered families by counting, as their length isn't known.
// SequenceNumber, TempCompressionMode and LDAPServerFound are in neither group and survive.
void ClearUserSettings() {
  for (const char *key : kClearedUserKeys)
    DeleteClientValue(kUserSettingsSection, key);
  deleteNumberedUserValues(kKeySmart);
  deleteNumberedUserValues(kKeyInsertFileString);
  deleteNumberedUserValues(kKeyWordmailTitle);
}

void ClearPushedSettings() {
  // A null key makes WriteProfileString delete the whole section, numbered entries included.
  // Without an application object nothing happens.
  if (CWinApp *app = AfxGetApp())
    app->WriteProfileString(kPushedSettingsSection, nullptr, nullptr);
}

void DeleteClientValue(std::string_view section, std::string_view key) {
  CWinApp *app = AfxGetApp();
  if (!app)
    return;
  // The views may lack a terminating null, so they are copied before c_str() is passed on; the
  // null value then deletes the entry.
  std::string sectionName(section), keyName(key);
  app->WriteProfileString(sectionName.c_str(), keyName.c_str(), nullptr);
}

// Number 0 means the bare name: ("Smart", 0) gives "Smart" and ("Smart", 3) gives "Smart3". Reads,
// writes and deletions all build their keys here, so a change of format would orphan stored
// values.
std::string NumberedKey(std::string_view base, int number) {
  std::string key(base);
  if (number != 0)
    key += std::to_string(number);
  return key;
}
