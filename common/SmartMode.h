// common/SmartMode.h - the recipients of a message choose its compression mode
//
// The smart configuration (rules that map an address type, an address pattern or a
// property of a recipient's address-book entry to a compression mode, a default mode,
// a mixed mode and whether distribution lists are expanded), read and checked by
// `ParseSmartDetails`, and the per-recipient decision of `DetermineModeFromAddress`
// with the rules that combine recipients' modes into the message's mode.
// `SmartModeEvaluation` works out the mode of a message being sent from its recipient
// table (`GetCompressionTypeFromRecipients`, `ProcessTable`), expanding distribution
// lists through the session down to nine levels below the message
// (`ReadDistributionList`) and reading custom recipients' target addresses
// (`ReadCustomRecipient`); the entry properties a rule asks for come through
// `SmartEntryReader`. A list met again at the same depth or deeper is not read again:
// its members cannot change the mode a second time.
//
// Failures: a configuration error shows its message (string table, ids 320-336) once
// through a level-0 trace line (a message box), marks the process with the atom
// "PlimCompessionBadSmartMode" and leaves the configuration not valid; while the atom
// exists, later parses change nothing (unless the settings source marks nothing, see
// SmartSettingsSource::MarksBadConfiguration). Evaluation failures are trace lines, and the
// mode falls back (ApplySmartFallback); GetCompressionTypeFromRecipients answers false
// when the message or its recipients could not be read.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/SString.h"
#include "common/SStringArray.h"

#include "platform/base/types.h"
#include "platform/mapi/mapi_interfaces.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// Distribution lists are read down to this depth below the message, not including it.
inline constexpr int kSmartListDepthLimit = 10;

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
  // Whether a configuration error marks the process (the mail client's way: one message,
  // then smart mode stays off). A service that reads a corrected file at its next call
  // answers false: its errors are shown each time and mark nothing.
  virtual bool MarksBadConfiguration() const { return true; }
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

// The calls of the mail client's callback for the message being sent that the
// evaluation makes, with the callback's signatures; out pointers carry a reference.
class SmartMessageCallback {
public:
  virtual ~SmartMessageCallback() = default;
  virtual HRESULT GetSession(IMAPISession **session, IAddrBook **addressBook) = 0;
  virtual HRESULT GetObject(IMsgStore **store, IMAPIProp **object) = 0;
};

// One evaluation of a message's recipients under a configuration (which must outlive
// it). Runs on the caller's thread; opens entries through the session; no locks.
class SmartModeEvaluation {
public:
  explicit SmartModeEvaluation(const SmartConfiguration &config) : config_(config) {}

  // The mode of the message: 203 with the fallback when the configuration is not
  // valid (true); the fallback and false when the session, the message or its
  // recipient table cannot be had; the mixed mode and false when the table cannot be
  // read; else the recipients' combined mode, the mixed mode with the reason
  // "SmartUnresolved" when none of them gave one (true).
  bool GetCompressionTypeFromRecipients(SmartMessageCallback &callback, int &mode);
  // The rows of a recipient or member table at `depth` (0 for the message's own).
  // False only when the table's columns cannot be set; stops early at the mixed mode.
  bool ProcessTable(IMAPISession *session, IMessage *message, IMAPITable *table, int &mode,
                    int depth);
  // A distribution list's members and embedded lists; false after a failure (the
  // fallback is applied).
  bool ReadDistributionList(IMAPISession *session, IMessage *message, const ExchangeEntryId &list,
                            int &mode, int depth);
  // A custom recipient by its target address "type:address"; false after a failure
  // (the fallback is applied).
  bool ReadCustomRecipient(IMAPISession *session, IMessage *message, const ExchangeEntryId &entryId,
                           int &mode);

  // The reason the last evaluation recorded ("Error", "SmartDefault", "SmartOld",
  // "Smart%d", "Smart%dParseError", "SmartMixedMode", "SmartUnresolved").
  const SString &GetReason() const { return reason_; }

private:
  bool processRow(IMAPISession *session, IMessage *message, const SRow &row, int &mode, int depth);
  void modeFromMailUser(IMAPISession *session, const SRow &row, int &mode);

  const SmartConfiguration &config_;
  SString reason_;
  // Lists read in this evaluation (hex entry id) and the shallowest depth each was
  // read at.
  std::map<std::string, int> listsRead_;
};
