// common/ConfigString.cpp - the web client's settings holder and its digit string

#include "common/ConfigString.h"

#include "common/ExecutionTrace.h"
#include "common/SmartMode.h"

#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/profile.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

namespace {

// The check value's constants; the upload control is built with the same ones.
constexpr char kCheckKey[] = "q7Vw2Lz9Rk4Tm8Hc";
constexpr std::uint32_t kCheckMask = 0x5A3C96E1u;
// Staying below 10000 keeps a check value, at most 9972, within the four digits that Build writes
// and Parse reads.
constexpr std::uint32_t kCheckModulus = 9973;

// Parse finds fields by position alone, so these widths must match the formats in Build: four
// fields of three digits, then the check value at offset 12, 16 characters in all.
constexpr int kFieldCount = 4;
constexpr size_t kFieldWidth = 3;
constexpr size_t kCheckWidth = 4;
constexpr DWORD kValueBuffer = 1024;

constexpr const char* kReadFailedTrace =
    "ConfigString::Read failed to read configuration file '%s', err %d";
constexpr const char* kReadingTrace = "ConfigString::Read getting configuration info from '%s', "
                                      "force=%d";
constexpr const char* kSkippingTrace =
    "ConfigString::Read skipping configuration file '%s' since no change";
// How the path reads before a temp folder is known (it is then not read at all).
constexpr const char* kRelativePath = "..\\Tessaly\\CompDB.qarv";

int flag(int value) { return value != 0 ? 1 : 0; }

std::string readString(const std::string& path, const char* key, const char* defaultValue) {
  char buffer[kValueBuffer] = {};
  // The call cuts a value that does not fit, so at most 1023 characters come back, always
  // terminated.
  GetPrivateProfileStringA(kConfigSection, key, defaultValue, buffer, kValueBuffer, path.c_str());
  return buffer;
}

int readInt(const std::string& path, const char* key, int defaultValue) {
  // The API returns an unsigned number; the cast brings a negative setting back as negative.
  return static_cast<int>(GetPrivateProfileIntA(kConfigSection, key, defaultValue, path.c_str()));
}

std::string letterOfOption(int option) {
  switch (option) {
  case 1:
    return "E";
  case 2:
    return "N";
  case 3:
    return "S";
  default:
    return "Z";
  }
}

// Whole seconds of local time of the file's last write; false when it cannot be had.
bool lastWriteSeconds(const std::string& path, std::int64_t& seconds, DWORD& error) {
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA(path.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  FindClose(find);
  FILETIME local{};
  if (!FileTimeToLocalFileTime(&found.ftLastWriteTime, &local))
    local = found.ftLastWriteTime;
  // A FILETIME counts units of 100 nanoseconds, hence the division by ten million. Two writes
  // within the same second give the same value, and Read then takes the file as unchanged unless
  // forced.
  seconds = static_cast<std::int64_t>(platform::fileTimeValue(local) / 10000000ull);
  return true;
}

int atoiField(const std::string& text, size_t position, size_t width) {
  // substr throws when the position lies past the end, so a text that is too short yields 0 here
  // instead.
  if (position >= text.size())
    return 0;
  return std::atoi(text.substr(position, width).c_str());
}

} // namespace

// Sums the XOR of each character with the repeating key, then masks and reduces the sum. An empty
// text leaves the sum 0 and gives 8852.
int ConfigCheckValue(const std::string& text) {
  constexpr size_t keyLength = sizeof kCheckKey - 1;
  std::int32_t total = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The explicit signed type makes bytes above 127 count as negative whatever the platform's
    // plain char is, so both ends reach the same sum.
    auto code = static_cast<signed char>(text[i]);
    auto key = static_cast<signed char>(kCheckKey[i % keyLength]);
    total += code ^ key;
  }
  // The sum can be negative; as an unsigned number it leaves a remainder from 0 to 9972.
  std::uint32_t mixed = static_cast<std::uint32_t>(total) ^ kCheckMask;
  return static_cast<int>(mixed % kCheckModulus);
}

std::string ConfigString::SettingsPathFor(const std::string& folder) {
  if (folder.empty())
    return {};
  // The folder's parent spelt out, not by "..": a folder that does not exist yet
  // must not hide the file beside it.
  std::string trimmed = folder;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/'))
    trimmed.pop_back();
  // "C:\Work\Temp\" has been trimmed to "C:\Work\Temp", and its parent becomes "C:\Work\". A name
  // with no separator left gives an empty parent and so a relative path.
  size_t cut = trimmed.find_last_of("\\/");
  std::string parent = cut == std::string::npos ? std::string() : trimmed.substr(0, cut + 1);
  return parent + kConfigFolderName + "\\" + kConfigFileName;
}

void ConfigString::loadDefaults() {
  modeLetter = letterOfOption(kCompressOptionDefault);
  minimumSize = kConfigMinSizeDefault;
  bannedExtensions = kConfigBannedDefault;
  smartDefault = kConfigSmartDefaultDefault;
  smartMixedMode = kConfigSmartMixedDefault;
  smartCheckLists = kConfigSmartCheckDlistDefault;
  showButtonsWhenSmart = kShowButtonsWhenSmartDefault;
  smartRules.clear();
  rulesPresent = 0;
}

void ConfigString::loadFrom(const std::string& path) {
  modeLetter = letterOfOption(readInt(path, kCompressOptionKey, kCompressOptionDefault));
  minimumSize = readInt(path, kConfigMinSizeKey, kConfigMinSizeDefault);
  bannedExtensions = readString(path, kConfigBannedKey, kConfigBannedDefault);
  smartDefault = readString(path, kConfigSmartDefaultKey, kConfigSmartDefaultDefault);
  smartMixedMode = readString(path, kConfigSmartMixedKey, kConfigSmartMixedDefault);
  smartCheckLists = readInt(path, kConfigSmartCheckDlistKey, kConfigSmartCheckDlistDefault);
  showButtonsWhenSmart = readInt(path, kShowButtonsWhenSmartKey, kShowButtonsWhenSmartDefault);
  smartRules.clear();
  rulesPresent = 0;
  // Rules are numbered from 1 without gaps: the first empty one ends the list, so with rule 3
  // empty, rule 4 is not read.
  for (int n = 1; n <= kSmartRuleLimit; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, kConfigSmartRuleKey, n);
    std::string rule = readString(path, key, kSmartRuleDefault);
    if (rule.empty())
      break;
    smartRules.push_back(std::move(rule));
    rulesPresent = 1;
  }
}

// Returns 1 when the settings were replaced, by the file's values or by the defaults, and 0 when
// they were kept. Only `valid` tells whether the file was found.
int ConfigString::Read(const std::string& folder, bool force) {
  const std::string path = SettingsPathFor(folder);
  std::int64_t seconds = 0;
  // This is the code traced for an empty path, where lastWriteSeconds is not called.
  DWORD error = ERROR_PATH_NOT_FOUND;
  if (path.empty() || !lastWriteSeconds(path, seconds, error)) {
    Trace(1, kReadFailedTrace, path.empty() ? kRelativePath : path.c_str(),
          static_cast<int>(error));
    // Forgotten, so that the file is read again when it comes back with any time.
    lastFileTime = 0;
    loadDefaults();
    valid = 0;
    return 1;
  }
  // Testing for equality, not for a later time, also reloads a file replaced by an older copy.
  if (seconds == lastFileTime && !force) {
    Trace(4, kSkippingTrace, path.c_str());
    return 0;
  }
  lastFileTime = seconds;
  Trace(1, kReadingTrace, path.c_str(), force ? 1 : 0);
  loadFrom(path);
  valid = 1;
  return 1;
}

// With valid 1, mode "E" (code 69), buttons 1 and no rules, the fields read "001069001000" and the
// four check digits follow.
std::string ConfigString::Build() const {
  // Flags are written as 0 or 1, so that no field grows past its three digits.
  int code = modeLetter.empty() ? 0 : static_cast<signed char>(modeLetter[0]);
  char fields[64];
  std::snprintf(fields, sizeof fields, "%03d%03d%03d%03d", flag(valid), code,
                flag(showButtonsWhenSmart), flag(rulesPresent));
  std::string text = fields;
  char check[16];
  std::snprintf(check, sizeof check, "%04d", ConfigCheckValue(text));
  return text + check;
}

// Restores only the four fields Build writes; the size, the extensions and the rules themselves
// keep their earlier values.
void ConfigString::Parse(const std::string& text) {
  int values[kFieldCount] = {};
  for (int i = 0; i < kFieldCount; ++i)
    values[i] = atoiField(text, static_cast<size_t>(i) * kFieldWidth, kFieldWidth);
  valid = values[0];
  modeLetter = values[1] == 0 ? std::string() : std::string(1, static_cast<char>(values[1]));
  showButtonsWhenSmart = values[2];
  rulesPresent = values[3];
  if (valid == 0)
    return;
  constexpr size_t fieldsLength = kFieldCount * kFieldWidth;
  int check = atoiField(text, fieldsLength, kCheckWidth);
  // The check covers the field digits only. On a mismatch just `valid` is cleared while the other
  // parsed fields stay set, so callers must test `valid` before using them.
  valid = check == ConfigCheckValue(text.substr(0, std::min(text.size(), fieldsLength))) ? 1 : 0;
}
