// common/SmartMode.h - the recipients of a message choose its compression mode
//
// The smart configuration (rules that map an address type, an address pattern or a
// property of a recipient's address-book entry to a compression mode, a default mode,
// a mixed mode and whether distribution lists are expanded), read and checked by
// `ParseSmartDetails`, and the per-recipient decision of `DetermineModeFromAddress`
// with the rules that combine recipients' modes into the message's mode.
// The recipient-table walk that feeds it (`GetCompressionTypeFromRecipients`,
// `ProcessTable`, `ReadDistributionList`, `ReadCustomRecipient`) works on MAPI tables
// and address-book entries; it reaches the entry properties a rule asks for through
// `SmartEntryReader`.
//
// Failures: a configuration error shows its message (string table, ids 320-336) once
// through a level-0 trace line (a message box), marks the process with the atom
// "PlimCompessionBadSmartMode" and leaves the configuration not valid; while the atom
// exists, later parses change nothing. Evaluation failures are trace lines.
#pragma once

#include "common/SString.h"
#include "common/SStringArray.h"

#include "platform/base/types.h"

#include <string>
#include <utility>
#include <vector>

// Compression modes; 0 while no recipient has decided.
inline constexpr int kModeUndecided = 0;
inline constexpr int kModeZip = 201;
inline constexpr int kModeSelfExtracting = 202;
inline constexpr int kModeNone = 203;

// Settings keys and their defaults.
inline constexpr const char *kSmartRuleKey = "Smart%d";
inline constexpr const char *kSmartRuleDefault = "";
inline constexpr const char *kSmartDefaultKey = "SmartDefault";
inline constexpr const char *kSmartDefaultDefault = "n";
inline constexpr const char *kSmartAddressTypesKey = "SmartAddressTypes";
inline constexpr const char *kSmartAddressTypesDefault = "";
inline constexpr const char *kSmartMixedModeKey = "SmartMixedMode";
inline constexpr const char *kSmartMixedModeDefault = "n";
inline constexpr const char *kSmartCheckDlistKey = "SmartCheckDlist";
inline constexpr int kSmartCheckDlistDefault = 1;
// Numbered rules are read up to this one.
inline constexpr int kSmartRuleLimit = 9999;

inline constexpr const char *kBadSmartModeAtom = "PlimCompessionBadSmartMode";

// Identifiers of the configuration messages in the extension's string table.
enum SmartModeMessage : UINT {
  kSmartMsgNoColon = 320,
  kSmartMsgLongModeAfterColon = 321,
  kSmartMsgBadModeAfterColon = 322,
  kSmartMsgLongDefaultItem = 323,
  kSmartMsgBadDefaultItem = 324,
  kSmartMsgBadMixedMode = 325,
  kSmartMsgBadCheckDlist = 326,
  kSmartMsgRuleNoColon = 327,
  kSmartMsgRuleLongMode = 328,
  kSmartMsgRuleBadMode = 329,
  kSmartMsgLongDefault = 330,
  kSmartMsgBadDefault = 331,
  kSmartMsgTooManyStars = 335,
  kSmartMsgBadAddressType = 336,
};

// The texts of the messages above, for the string table of the deliverables that
// parse the smart configuration.
const std::vector<std::pair<UINT, std::string>> &SmartModeStrings();

// The smart configuration, members in their order on the extension object.
struct SmartConfiguration {
  bool valid = false;
  SStringArray ruleKeys;      // address type, type:pattern or !HHHH:pattern
  std::vector<int> ruleModes; // same index as ruleKeys
  int defaultMode = kModeNone;
  int mixedMode = kModeNone;
  int checkLists = kSmartCheckDlistDefault;
};

// Where ParseSmartDetails reads the keys: the client settings store, which gives the
// user's value, else the centrally pushed one, else the default passed in.
class SmartSettingsSource {
public:
  virtual ~SmartSettingsSource() = default;
  virtual SString ReadString(const char *key, const char *defaultValue) = 0;
  virtual int ReadInt(const char *key, int defaultValue) = 0;
};

// The address-book entry of one recipient, for the !HHHH rules.
class SmartEntryReader {
public:
  enum class Read { Got, OpenFailed, Missing };
  virtual ~SmartEntryReader() = default;
  // Opens the entry and reads the string property `tag` (PT_STRING8) into `value`.
  virtual Read ReadEntryString(ULONG tag, SString &value) = 0;
};

// "z"/"Z" 201, "e"/"E" 202, "n"/"N" 203; false for any other character.
bool ModeFromLetter(char letter, int &mode);

// Reads and checks the configuration into `config` (see above for failures).
void ParseSmartDetails(SmartConfiguration &config, SmartSettingsSource &settings);

// A pattern without "*" equals the text; with one "*" the text starts with what comes
// before it and ends with what comes after it (the two may overlap in a short text).
// Case is ignored throughout.
bool SmartPatternMatches(const SString &pattern, const SString &text);

// The first rule that matches the recipient decides its mode (the default mode when
// none does), which is combined into `mode`; `reason` tells which rule decided
// ("SmartDefault", "SmartOld", "Smart%d", "Smart%dParseError", "SmartMixedMode").
// `entry` is null when the recipient has no address-book entry. Always true.
bool DetermineModeFromAddress(const SmartConfiguration &config, const SString &type,
                              const SString &address, int &mode, SString &reason,
                              SmartEntryReader *entry);

// One recipient's mode `recipientMode` combined into `mode`: 0 takes it, an equal mode
// stays, any other becomes the mixed mode with the reason "SmartMixedMode".
void CombineSmartMode(const SmartConfiguration &config, int recipientMode, int &mode,
                      SString &reason);

// A recipient, list or step that failed: a mode other than the default becomes the
// mixed mode; the default mode stays.
void ApplySmartFallback(const SmartConfiguration &config, int &mode);

// The end of a message's evaluation whose recipients were all read: when none of them
// gave a mode, the mixed mode with the reason "SmartUnresolved".
void FinishSmartEvaluation(const SmartConfiguration &config, int &mode, SString &reason);
