// common/SmartMode.cpp - smart configuration parsing and per-recipient mode choice

#include "common/SmartMode.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/win/atom.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kReasonDefault = "SmartDefault";
constexpr const char *kReasonOld = "SmartOld";
constexpr const char *kReasonRule = "Smart%d";
constexpr const char *kReasonParseError = "Smart%dParseError";
constexpr const char *kReasonMixed = "SmartMixedMode";
constexpr const char *kReasonUnresolved = "SmartUnresolved";
constexpr ULONG kStringPropertyType = 0x001E;

// Shows message `id` formatted with the arguments, once, and marks the process.
template <typename... Args> void reportError(UINT id, Args... args) {
  SString format(id);
  SString text;
  text.Format(format.c_str(), args...);
  Trace(0, "%s", text.c_str());
  AddAtomA(kBadSmartModeAtom);
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool equalsNoCase(const std::string &a, size_t aStart, const std::string &b, size_t bStart,
                  size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (platform::toLowerAscii(a[aStart + i]) != platform::toLowerAscii(b[bStart + i]))
      return false;
  return true;
}

// The older form: "type:mode,...,default".
bool parseAddressTypes(SmartConfiguration &config, const SString &text) {
  config.ruleKeys.Split(text, ',');
  SStringArray keys;
  for (size_t i = 0; i + 1 < config.ruleKeys.size(); ++i) {
    const SString &item = config.ruleKeys[i];
    int position = static_cast<int>(i + 1);
    size_t colon = item.find(':');
    if (colon == std::string::npos) {
      reportError(kSmartMsgNoColon, position, item.c_str());
      return false;
    }
    if (item.size() - colon - 1 != 1) {
      reportError(kSmartMsgLongModeAfterColon, position, item.c_str());
      return false;
    }
    int mode = 0;
    if (!ModeFromLetter(item[colon + 1], mode)) {
      reportError(kSmartMsgBadModeAfterColon, position, item.c_str());
      return false;
    }
    config.ruleModes.push_back(mode);
    keys.push_back(item.substr(0, colon));
  }
  if (config.ruleKeys.empty()) {
    reportError(kSmartMsgLongDefaultItem, 1, "");
    return false;
  }
  const SString last = config.ruleKeys.back();
  int position = static_cast<int>(config.ruleKeys.size());
  if (last.size() != 1) {
    reportError(kSmartMsgLongDefaultItem, position, last.c_str());
    return false;
  }
  if (!ModeFromLetter(last[0], config.defaultMode)) {
    reportError(kSmartMsgBadDefaultItem, position, last.c_str());
    return false;
  }
  config.ruleKeys = keys;
  return true;
}

// One numbered rule: its key and mode, or false after its message.
bool parseRule(int n, const SString &rule, SString &key, int &mode) {
  size_t first = rule.find(':');
  if (first == std::string::npos) {
    reportError(kSmartMsgRuleNoColon, n, rule.c_str());
    return false;
  }
  if (first == 0 || rule.substr(0, first).find('*') != std::string::npos) {
    reportError(kSmartMsgBadAddressType, n, rule.c_str());
    return false;
  }
  SString rest = rule.substr(first + 1);
  if (rest.size() == 1) {
    if (!ModeFromLetter(rest[0], mode)) {
      reportError(kSmartMsgRuleBadMode, n, rule.c_str());
      return false;
    }
    key = rule.substr(0, first);
    return true;
  }
  if (rest.empty()) {
    reportError(kSmartMsgRuleBadMode, n, rule.c_str());
    return false;
  }
  size_t last = rule.rfind(':');
  if (last == first) {
    reportError(kSmartMsgRuleLongMode, n, rule.c_str());
    return false;
  }
  if (last + 1 >= rule.size()) {
    reportError(kSmartMsgRuleBadMode, n, rule.c_str());
    return false;
  }
  SString middle = rule.substr(first + 1, last - first - 1);
  size_t star = middle.find('*');
  if (star != std::string::npos && middle.find('*', star + 1) != std::string::npos) {
    reportError(kSmartMsgTooManyStars, n, rule.c_str());
    return false;
  }
  // Characters after the mode letter are ignored, as they always were.
  if (!ModeFromLetter(rule[last + 1], mode)) {
    reportError(kSmartMsgRuleBadMode, n, rule.c_str());
    return false;
  }
  key = rule.substr(0, last);
  return true;
}

} // namespace

const std::vector<std::pair<UINT, std::string>> &SmartModeStrings() {
  static const std::vector<std::pair<UINT, std::string>> strings = {
      {kSmartMsgNoColon,
       "While reading SmartAddressTypes, found substring %d \"%s\" has no colon - only the last "
       "substring can have no colon.  See help for examples"},
      {kSmartMsgLongModeAfterColon,
       "While reading SmartAddressTypes, found more than one character after colon in substring "
       "%d \"%s\" - only 'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgBadModeAfterColon,
       "While reading SmartAddressTypes, found illegal compression mode character in substring "
       "%d \"%s\" - only 'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgLongDefaultItem,
       "While reading SmartAddressTypes, found more than one character in substring %d \"%s\" - "
       "only 'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgBadDefaultItem,
       "While reading SmartAddressTypes, found illegal default compression mode character in "
       "substring %d \"%s\" - only 'z', 'e' or 'n' are allowed'.  See help for examples"},
      {kSmartMsgBadMixedMode,
       "While reading SmartMixedMode, found illegal compression mode character \"%s\" - only "
       "'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgBadCheckDlist,
       "While reading SmartCheckDlist, found illegal boolean \"%d\" -  only 0 or 1 are allowed.  "
       "See help for examples"},
      {kSmartMsgRuleNoColon,
       "While reading Smart Mode configuration, found string %d \"%s\" has no colon.  See help "
       "for examples"},
      {kSmartMsgRuleLongMode,
       "While reading Smart Mode configuration, found more than one character after the last "
       "colon in string %d \"%s\" - only 'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgRuleBadMode,
       "While reading Smart Mode configuration, found illegal compression mode character in "
       "string %d \"%s\" - only 'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgLongDefault,
       "While reading Smart Mode configuration, found more than one character in default string "
       "\"%s\" - only 'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgBadDefault,
       "While reading Smart Mode configuration, found illegal default compression mode "
       "character \"%s\" - only 'z', 'e' or 'n' are allowed.  See help for examples"},
      {kSmartMsgTooManyStars,
       "While reading Smart Mode configuration, found too many stars in string %d \"%s\" - the "
       "middle part of the string must have only one star * in it.  See help for examples"},
      {kSmartMsgBadAddressType,
       "While reading Smart Mode configuration, found illegal address type (before the first "
       "colon) in string %d \"%s\".  See help for examples"},
  };
  return strings;
}

bool ModeFromLetter(char letter, int &mode) {
  switch (letter) {
  case 'z':
  case 'Z': mode = kModeZip; return true;
  case 'e':
  case 'E': mode = kModeSelfExtracting; return true;
  case 'n':
  case 'N': mode = kModeNone; return true;
  default: return false;
  }
}

void ParseSmartDetails(SmartConfiguration &config, SmartSettingsSource &settings) {
  // Keys and modes are emptied together: a second parse must not pair the old keys
  // with the new modes.
  config.ruleModes.clear();
  config.ruleKeys.clear();
  config.valid = false;
  if (FindAtomA(kBadSmartModeAtom))
    return;

  SString keyName;
  keyName.Format(kSmartRuleKey, 1);
  SString rule = settings.ReadString(keyName.c_str(), kSmartRuleDefault);
  if (rule.empty()) {
    SString types = settings.ReadString(kSmartAddressTypesKey, kSmartAddressTypesDefault);
    if (types.empty()) {
      AddAtomA(kBadSmartModeAtom);
      return;
    }
    if (!parseAddressTypes(config, types))
      return;
  } else {
    for (int n = 1; !rule.empty() && n <= kSmartRuleLimit; ++n) {
      SString key;
      int mode = 0;
      if (!parseRule(n, rule, key, mode))
        return;
      config.ruleKeys.push_back(key);
      config.ruleModes.push_back(mode);
      keyName.Format(kSmartRuleKey, n + 1);
      rule = settings.ReadString(keyName.c_str(), kSmartRuleDefault);
    }
    SString fallback = settings.ReadString(kSmartDefaultKey, kSmartDefaultDefault);
    if (fallback.size() != 1) {
      reportError(kSmartMsgLongDefault, fallback.c_str());
      return;
    }
    if (!ModeFromLetter(fallback[0], config.defaultMode)) {
      reportError(kSmartMsgBadDefault, fallback.c_str());
      return;
    }
  }

  SString mixed = settings.ReadString(kSmartMixedModeKey, kSmartMixedModeDefault);
  if (mixed.empty() || !ModeFromLetter(mixed[0], config.mixedMode)) {
    reportError(kSmartMsgBadMixedMode, mixed.c_str());
    return;
  }
  int checkLists = settings.ReadInt(kSmartCheckDlistKey, kSmartCheckDlistDefault);
  if (checkLists != 0 && checkLists != 1) {
    reportError(kSmartMsgBadCheckDlist, checkLists);
    return;
  }
  config.checkLists = checkLists;
  config.valid = true;
}

bool SmartPatternMatches(const SString &pattern, const SString &text) {
  size_t star = pattern.find('*');
  if (star == std::string::npos)
    return platform::iequals(pattern, text);
  size_t before = star;
  size_t after = pattern.size() - star - 1;
  if (text.size() < before || text.size() < after)
    return false;
  return equalsNoCase(text, 0, pattern, 0, before) &&
         equalsNoCase(text, text.size() - after, pattern, star + 1, after);
}

void CombineSmartMode(const SmartConfiguration &config, int recipientMode, int &mode,
                      SString &reason) {
  if (mode == kModeUndecided) {
    mode = recipientMode;
    return;
  }
  if (mode == recipientMode)
    return;
  mode = config.mixedMode;
  reason = kReasonMixed;
}

bool DetermineModeFromAddress(const SmartConfiguration &config, const SString &type,
                              const SString &address, int &mode, SString &reason,
                              SmartEntryReader *entry) {
  int chosen = config.defaultMode;
  reason = kReasonDefault;
  size_t rules = std::min(config.ruleKeys.size(), config.ruleModes.size());
  for (size_t i = 0; i < rules; ++i) {
    const SString &key = config.ruleKeys[i];
    int n = static_cast<int>(i + 1);
    size_t colon = key.find(':');
    if (colon == std::string::npos) {
      if (platform::iequals(key, type)) {
        chosen = config.ruleModes[i];
        reason = kReasonOld;
        break;
      }
      continue;
    }
    if (key[0] != '!') {
      if (platform::iequals(key.substr(0, colon), type) &&
          SmartPatternMatches(key.substr(colon + 1), address)) {
        chosen = config.ruleModes[i];
        reason.Format(kReasonRule, n);
        break;
      }
      continue;
    }
    // !HHHH:pattern - a string property of the recipient's address-book entry.
    if (key.size() < 6 || key[5] != ':') {
      Trace(1, "Smart Mode error parsing '%s' for rule %d, using default", key.c_str(), n);
      chosen = config.defaultMode;
      reason.Format(kReasonParseError, n);
      break;
    }
    bool hex = isHexDigit(key[1]) && isHexDigit(key[2]) && isHexDigit(key[3]) && isHexDigit(key[4]);
    ULONG id = hex ? std::strtoul(key.substr(1, 4).c_str(), nullptr, 16) : 0;
    if (id == 0) {
      Trace(1, "Smart Mode error parsing 4 digit hex number from '%s' for rule %d, using default",
            key.c_str(), n);
      chosen = config.defaultMode;
      reason.Format(kReasonParseError, n);
      break;
    }
    if (!entry) {
      Trace(4, "Smart Mode not given addressbook entryid for recipient, skipping smart rule %d", n);
      continue;
    }
    SString value;
    SmartEntryReader::Read read = entry->ReadEntryString(id * 65536 + kStringPropertyType, value);
    if (read == SmartEntryReader::Read::OpenFailed) {
      Trace(1, "Smart Mode failed to open addressbook entry, skipping smart rule %d", n);
      continue;
    }
    if (read == SmartEntryReader::Read::Missing) {
      Trace(1, "Smart Mode failed to find property in addressbook, skipping smart rule %d", n);
      continue;
    }
    Trace(3, "Smart Mode got value '%s' from addressbook for smart rule %d", value.c_str(), n);
    if (SmartPatternMatches(key.substr(6), value)) {
      chosen = config.ruleModes[i];
      reason.Format(kReasonRule, n);
      break;
    }
  }
  CombineSmartMode(config, chosen, mode, reason);
  Trace(2, "DetermineModeFromAddress called for type %s, addr %s -> mode %d, reason '%s'",
        type.c_str(), address.c_str(), mode, reason.c_str());
  return true;
}

void ApplySmartFallback(const SmartConfiguration &config, int &mode) {
  if (mode != config.defaultMode)
    mode = config.mixedMode;
}

void FinishSmartEvaluation(const SmartConfiguration &config, int &mode, SString &reason) {
  if (mode != kModeUndecided)
    return;
  mode = config.mixedMode;
  reason = kReasonUnresolved;
}
