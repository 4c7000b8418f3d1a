// common/ConfigString.h - the web client's settings and the control configuration string
//
// ConfigString holds the compression settings of the central client settings file
// (CompDB.qarv, section [Settings]) as the web-client server objects read them, and
// writes and reads the short digit string that the pages hand to the upload control:
// four three-digit fields (valid flag, the mode letter's character code, show buttons
// when smart, rules present) and a four-digit check value over them. The check value
// tells the control that the fields came unchanged from the server objects; it is no
// authority (its key is compiled into both sides), and the server checks every mode it
// is given again.
// Read re-reads the file when its last-write time differs from the one of the last
// read (a file put back with an older time is read too), when it reappears after being
// gone, or when forced; before a folder is known it reads nothing and keeps the
// defaults, rather than a file relative to the working folder.
// Failures: Read traces "ConfigString::Read failed to read configuration file '%s', err
//   %d" (level 1) for a missing or unreadable file and loads the defaults with valid 0;
//   Parse never fails (unreadable fields are 0, a wrong check gives valid 0).
// Locking: none; the server objects keep their one holder under their own lock.
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char kConfigSection[] = "Settings";
inline constexpr const char kConfigFileName[] = "CompDB.qarv";
inline constexpr const char kConfigFolderName[] = "Tessaly";

inline constexpr const char kCompressOptionKey[] = "CompressOption";
inline constexpr int kCompressOptionDefault = -1;
inline constexpr const char kConfigMinSizeKey[] = "MinSizeToCompress";
inline constexpr int kConfigMinSizeDefault = 1;
inline constexpr const char kConfigBannedKey[] = "BannedExtensions";
inline constexpr const char kConfigBannedDefault[] = "ZIP";
inline constexpr const char kConfigSmartDefaultKey[] = "SmartDefault";
inline constexpr const char kConfigSmartDefaultDefault[] = "n";
inline constexpr const char kConfigSmartMixedKey[] = "SmartMixedMode";
inline constexpr const char kConfigSmartMixedDefault[] = "n";
inline constexpr const char kConfigSmartCheckDlistKey[] = "SmartCheckDlist";
inline constexpr int kConfigSmartCheckDlistDefault = 1;
inline constexpr const char kShowButtonsWhenSmartKey[] = "ShowButtonsWhenSmart";
inline constexpr int kShowButtonsWhenSmartDefault = 0;
inline constexpr const char kConfigSmartRuleKey[] = "Smart%d";

// The check value of `text` (see the file comment), 0 to 9999.
int ConfigCheckValue(const std::string& text);

class ConfigString {
public:
  int valid = 0;
  std::string modeLetter;
  int minimumSize = 0; // KB
  std::string bannedExtensions;
  std::string smartDefault;
  std::string smartMixedMode;
  int smartCheckLists = 0;
  int showButtonsWhenSmart = 0;
  std::vector<std::string> smartRules;
  int rulesPresent = 0;
  std::int64_t lastFileTime = 0; // whole seconds of local time; 0: no file read

  // The settings file of a temp folder ending in a separator: "Tessaly\CompDB.qarv"
  // beside the folder's last component. Empty for an empty folder.
  static std::string SettingsPathFor(const std::string& folder);

  // Reads the file of `folder` (see above); 0 when it was skipped because nothing
  // changed, 1 when the fields were loaded (from the file or as defaults).
  int Read(const std::string& folder, bool force);
  // The control configuration string of the current settings.
  std::string Build() const;
  // Fills valid, the mode letter, show buttons when smart and rules present.
  void Parse(const std::string& text);

private:
  void loadDefaults();
  void loadFrom(const std::string& path);
};
