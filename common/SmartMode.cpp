// common/SmartMode.cpp - smart configuration parsing and per-recipient mode choice

#include "common/SmartMode.h"

#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/atom.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Reads the smart mode settings into rules and uses them to choose one compression mode for all
// recipients of a message. Parsing fills keys and modes side by side and sets the valid flag only
// at the very end. The evaluation opens the message's recipient table and sends each row to the
// branch for its display type; lists lead back into the same table code one level deeper. Each
// recipient's own mode is merged into a shared `mode` that starts undecided, and disagreement
// turns it into the configured mixed mode. Failures are folded into the same variable, together
// with a reason text.
constexpr const char *kReasonDefault = "SmartDefault";
constexpr const char *kReasonOld = "SmartOld";
constexpr const char *kReasonRule = "Smart%d";
constexpr const char *kReasonParseError = "Smart%dParseError";
constexpr const char *kReasonMixed = "SmartMixedMode";
constexpr const char *kReasonUnresolved = "SmartUnresolved";
// The low half of a MAPI property tag, the type of an 8-bit string; a rule's four hex digits
// supply the high half.
constexpr ULONG kStringPropertyType = 0x001E;

// Shows message `id` formatted with the arguments and, when `mark`, marks the process.
template <typename... Args> void reportError(bool mark, UINT id, Args... args) {
  // The text comes from the string table, so the arguments at each call must fit the placeholders
  // of that entry in number, order and type. Strings are passed as c_str() because they go through
  // a C variable argument list.
  SString format(id);
  SString text;
  text.Format(format.c_str(), args...);
  // The finished text holds pieces of the user's settings, and a percent sign in them must not be
  // read as a format again.
  Trace(0, "%s", text.c_str());
  if (mark)
    AddAtomA(kBadSmartModeAtom);
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// There is no range check here: both texts must hold `count` characters from their start
// positions.
bool equalsNoCase(const std::string &a, size_t aStart, const std::string &b, size_t bStart,
                  size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (platform::toLowerAscii(a[aStart + i]) != platform::toLowerAscii(b[bStart + i]))
      return false;
  return true;
}

// The older form: "type:mode,...,default".
bool parseAddressTypes(SmartConfiguration &config, const SString &text, bool mark) {
  // `ruleKeys` first serves as the list of raw pieces and is replaced by the bare types at the
  // end. "SMTP:z,EX:e,n" gives the keys SMTP and EX, their two modes, and n as the default.
  config.ruleKeys.Split(text, ',');
  SStringArray keys;
  // The last piece is the default and is handled after the loop. Writing the bound as i + 1 keeps
  // it right for an empty list, where size() - 1 would wrap.
  for (size_t i = 0; i + 1 < config.ruleKeys.size(); ++i) {
    const SString &item = config.ruleKeys[i];
    int position = static_cast<int>(i + 1);
    size_t colon = item.find(':');
    if (colon == std::string::npos) {
      reportError(mark, kSmartMsgNoColon, position, item.c_str());
      return false;
    }
    // For "SMTP:z" this is 6 - 4 - 1 = 1, a single mode letter.
    if (item.size() - colon - 1 != 1) {
      reportError(mark, kSmartMsgLongModeAfterColon, position, item.c_str());
      return false;
    }
    int mode = 0;
    if (!ModeFromLetter(item[colon + 1], mode)) {
      reportError(mark, kSmartMsgBadModeAfterColon, position, item.c_str());
      return false;
    }
    config.ruleModes.push_back(mode);
    keys.push_back(item.substr(0, colon));
  }
  // back() below needs at least one element.
  if (config.ruleKeys.empty()) {
    reportError(mark, kSmartMsgLongDefaultItem, 1, "");
    return false;
  }
  const SString last = config.ruleKeys.back();
  int position = static_cast<int>(config.ruleKeys.size());
  // Split drops an empty last piece, so "SMTP:z," leaves "SMTP:z" as the last one, and it is
  // refused here for its length.
  if (last.size() != 1) {
    reportError(mark, kSmartMsgLongDefaultItem, position, last.c_str());
    return false;
  }
  if (!ModeFromLetter(last[0], config.defaultMode)) {
    reportError(mark, kSmartMsgBadDefaultItem, position, last.c_str());
    return false;
  }
  config.ruleKeys = keys;
  return true;
}

// One numbered rule: its key and mode, or false after its message.
bool parseRule(int n, const SString &rule, SString &key, int &mode, bool mark) {
  // A rule is either type:mode or type:pattern:mode, and the first and last colons tell them
  // apart. "SMTP:*.org:z" has them at 4 and 10, which gives the key "SMTP:*.org" and the mode for
  // z.
  size_t first = rule.find(':');
  if (first == std::string::npos) {
    reportError(mark, kSmartMsgRuleNoColon, n, rule.c_str());
    return false;
  }
  // The star is a wildcard only in the pattern; the type must be there and is later compared as a
  // whole.
  if (first == 0 || rule.substr(0, first).find('*') != std::string::npos) {
    reportError(mark, kSmartMsgBadAddressType, n, rule.c_str());
    return false;
  }
  SString rest = rule.substr(first + 1);
  // In the short form the key keeps no colon, and DetermineModeFromAddress takes that as a rule on
  // the address type alone.
  if (rest.size() == 1) {
    if (!ModeFromLetter(rest[0], mode)) {
      reportError(mark, kSmartMsgRuleBadMode, n, rule.c_str());
      return false;
    }
    key = rule.substr(0, first);
    return true;
  }
  if (rest.empty()) {
    reportError(mark, kSmartMsgRuleBadMode, n, rule.c_str());
    return false;
  }
  size_t last = rule.rfind(':');
  // There is only one colon and more than one character after it, so neither form fits.
  if (last == first) {
    reportError(mark, kSmartMsgRuleLongMode, n, rule.c_str());
    return false;
  }
  if (last + 1 >= rule.size()) {
    reportError(mark, kSmartMsgRuleBadMode, n, rule.c_str());
    return false;
  }
  // Since the last colon ends it, the pattern may contain colons itself: "X:a:b:z" has the pattern
  // "a:b".
  SString middle = rule.substr(first + 1, last - first - 1);
  size_t star = middle.find('*');
  // SmartPatternMatches splits a pattern at its first star only, so a second one would be compared
  // as a plain character.
  if (star != std::string::npos && middle.find('*', star + 1) != std::string::npos) {
    reportError(mark, kSmartMsgTooManyStars, n, rule.c_str());
    return false;
  }
  // Characters after the mode letter are ignored, as they always were.
  if (!ModeFromLetter(rule[last + 1], mode)) {
    reportError(mark, kSmartMsgRuleBadMode, n, rule.c_str());
    return false;
  }
  key = rule.substr(0, last);
  return true;
}

} // namespace

const std::vector<std::pair<UINT, std::string>> &SmartModeStrings() {
  // Built on the first call and then kept, so the reference stays valid until the process ends.
  // Changing a placeholder here also means changing the matching reportError call.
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

// Takes either case; on false `mode` keeps the value it had.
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
  // Each early return below leaves this false, so rules gathered before an error stay in the lists
  // but the configuration does not count as usable.
  config.valid = false;
  const bool mark = settings.MarksBadConfiguration();
  // After one marked failure the process has the atom, and later parses stop here instead of
  // showing the same message again.
  if (mark && FindAtomA(kBadSmartModeAtom))
    return;

  SString keyName;
  keyName.Format(kSmartRuleKey, 1);
  SString rule = settings.ReadString(keyName.c_str(), kSmartRuleDefault);
  // An empty first rule selects the older single setting; once rule 1 has text, that setting is
  // not read at all.
  if (rule.empty()) {
    SString types = settings.ReadString(kSmartAddressTypesKey, kSmartAddressTypesDefault);
    if (types.empty()) {
      // With neither form configured the process is marked without a message.
      if (mark)
        AddAtomA(kBadSmartModeAtom);
      return;
    }
    if (!parseAddressTypes(config, types, mark))
      return;
  } else {
    // The first empty rule ends the list: with rules 1, 2 and 4 set, rule 4 is never read. The
    // next rule is fetched at the bottom of the body, so a text beyond the limit may be read but
    // is not parsed.
    for (int n = 1; !rule.empty() && n <= kSmartRuleLimit; ++n) {
      SString key;
      int mode = 0;
      if (!parseRule(n, rule, key, mode, mark))
        return;
      config.ruleKeys.push_back(key);
      config.ruleModes.push_back(mode);
      keyName.Format(kSmartRuleKey, n + 1);
      rule = settings.ReadString(keyName.c_str(), kSmartRuleDefault);
    }
    // Numbered rules have their default in a setting of its own, while the older form carries it
    // as its last piece.
    SString fallback = settings.ReadString(kSmartDefaultKey, kSmartDefaultDefault);
    if (fallback.size() != 1) {
      reportError(mark, kSmartMsgLongDefault, fallback.c_str());
      return;
    }
    if (!ModeFromLetter(fallback[0], config.defaultMode)) {
      reportError(mark, kSmartMsgBadDefault, fallback.c_str());
      return;
    }
  }

  SString mixed = settings.ReadString(kSmartMixedModeKey, kSmartMixedModeDefault);
  // Only the first character decides; the empty test comes first so that there is one to look at.
  if (mixed.empty() || !ModeFromLetter(mixed[0], config.mixedMode)) {
    reportError(mark, kSmartMsgBadMixedMode, mixed.c_str());
    return;
  }
  int checkLists = settings.ReadInt(kSmartCheckDlistKey, kSmartCheckDlistDefault);
  if (checkLists != 0 && checkLists != 1) {
    reportError(mark, kSmartMsgBadCheckDlist, checkLists);
    return;
  }
  config.checkLists = checkLists;
  // Set last, once every setting has been accepted.
  config.valid = true;
}

bool SmartPatternMatches(const SString &pattern, const SString &text) {
  size_t star = pattern.find('*');
  if (star == std::string::npos)
    return platform::iequals(pattern, text);
  // The text must start with the part before the star and end with the part after it. For "*.org"
  // these are 0 and 4 characters, so "mail.org" matches on its last four.
  size_t before = star;
  size_t after = pattern.size() - star - 1;
  // Both lengths must fit, or the comparison would read past the text and the subtraction for the
  // tail would wrap.
  if (text.size() < before || text.size() < after)
    return false;
  return equalsNoCase(text, 0, pattern, 0, before) &&
         equalsNoCase(text, text.size() - after, pattern, star + 1, after);
}

void CombineSmartMode(const SmartConfiguration &config, int recipientMode, int &mode,
                      SString &reason) {
  // The first recipient sets the mode, an equal one keeps it, and a different one turns it into
  // the mixed mode: zip, zip, none ends as mixed. The reason is replaced only in that last case;
  // otherwise the caller's reason for the latest recipient stands.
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
  // Rules are tried in order and the first match wins, so a narrow rule has to stand before a
  // broad one. Without a match the default and its reason remain.
  int chosen = config.defaultMode;
  reason = kReasonDefault;
  // The two lists are read by the same index, so the shorter one sets the limit.
  size_t rules = std::min(config.ruleKeys.size(), config.ruleModes.size());
  for (size_t i = 0; i < rules; ++i) {
    const SString &key = config.ruleKeys[i];
    int n = static_cast<int>(i + 1);
    size_t colon = key.find(':');
    // A key without a colon comes from the older setting or from the short form of a rule, and
    // covers all addresses of its type.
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
    // strtoul alone would also take a sign, leading blanks or fewer digits, so each of the four
    // characters is checked. A property id of 0000 is refused together with bad digits.
    bool hex = isHexDigit(key[1]) && isHexDigit(key[2]) && isHexDigit(key[3]) && isHexDigit(key[4]);
    ULONG id = hex ? std::strtoul(key.substr(1, 4).c_str(), nullptr, 16) : 0;
    if (id == 0) {
      Trace(1, "Smart Mode error parsing 4 digit hex number from '%s' for rule %d, using default",
            key.c_str(), n);
      chosen = config.defaultMode;
      reason.Format(kReasonParseError, n);
      break;
    }
    // When the property cannot be had, only this rule is passed over and the search goes on,
    // unlike a malformed rule, which ends it.
    if (!entry) {
      Trace(4, "Smart Mode not given addressbook entryid for recipient, skipping smart rule %d", n);
      continue;
    }
    SString value;
    // Multiplying by 65536 moves the id into the high half of the tag: hex 1234 becomes
    // 0x1234001E.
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
  // `chosen` is this recipient's own mode; only here does it meet the result of the recipients
  // before it.
  CombineSmartMode(config, chosen, mode, reason);
  Trace(2, "DetermineModeFromAddress called for type %s, addr %s -> mode %d, reason '%s'",
        type.c_str(), address.c_str(), mode, reason.c_str());
  return true;
}

void ApplySmartFallback(const SmartConfiguration &config, int &mode) {
  // Used when a recipient cannot be judged. A result equal to the default stays, as if the unknown
  // recipient had the default too; any other result becomes the mixed mode.
  if (mode != config.defaultMode)
    mode = config.mixedMode;
}

void FinishSmartEvaluation(const SmartConfiguration &config, int &mode, SString &reason) {
  // Still undecided means that no recipient gave a mode, for instance because the table was empty
  // or its rows were skipped.
  if (mode != kModeUndecided)
    return;
  mode = config.mixedMode;
  reason = kReasonUnresolved;
}

// ================================================================================
// The recipients of a message

namespace {

using platform::com::ComPtr;

constexpr const char *kReasonError = "Error";
constexpr int kFailureLevel = 1;
constexpr int kProgressLevel = 3;

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The columns ProcessTable reads, in their order in each row.
enum RecipientColumn : ULONG {
  // The order must match the tag list in ProcessTable, since these values index straight into each
  // row.
  kColName,
  kColAddress,
  kColType,
  kColDisplayType,
  kColEntryId,
  kColCount
};

// The value of column `index` when the row carries it with the type asked for.
const SPropValue *column(const SRow &row, ULONG index, ULONG tag) {
  // MAPI keeps a column's place when its value is missing but changes the type in the tag to an
  // error. Comparing the whole tag rejects such a column before its value is read.
  if (!row.lpProps || index >= row.cValues || row.lpProps[index].ulPropTag != tag)
    return nullptr;
  return &row.lpProps[index];
}

// Gives the tag really found, for trace lines about a column that `column` has refused; 0 when
// there is none.
ULONG columnTag(const SRow &row, ULONG index) {
  return row.lpProps && index < row.cValues ? row.lpProps[index].ulPropTag : 0;
}

SString textOf(const SPropValue *value) {
  return value && value->Value.lpszA ? SString(value->Value.lpszA) : SString();
}

ExchangeEntryId entryIdOf(const SPropValue *value) {
  if (!value)
    return {};
  return ExchangeEntryId(value->Value.bin.cb, value->Value.bin.lpb);
}

// Opens an entry through the session and asks it for `Interface`.
template <typename Interface>
HRESULT openThroughSession(IMAPISession *session, const ExchangeEntryId &id,
                           ComPtr<Interface> &out) {
  // A missing session or an empty id is turned into an error code, so callers need only their one
  // failure path.
  if (!session)
    return MAPI_E_INVALID_PARAMETER;
  if (id.GetSize() == 0)
    return MAPI_E_INVALID_ENTRYID;
  ComPtr<IUnknown> entry;
  ULONG type = 0;
  HRESULT hr = session->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, 0, &type, entry.put());
  if (FAILED(hr))
    return hr;
  // Success without an object counts as a failure, so that a null pointer is not asked for an
  // interface.
  if (!entry)
    return MAPI_E_CALL_FAILED;
  return entry.as(out);
}

// One string property of an entry, or the failure.
HRESULT readEntryString(IMAPIProp *entry, ULONG tag, SString &value) {
  LPSPropValue prop = nullptr;
  HRESULT hr = HrGetOneProp(entry, tag, &prop);
  if (FAILED(hr))
    return hr;
  // The property can come back with another type, and its value must not be read as a string then.
  // The buffer belongs to this function once the call succeeds, so it is freed on this path as
  // well.
  if (!prop || PROP_TYPE(prop->ulPropTag) != PT_STRING8) {
    MAPIFreeBuffer(prop);
    return MAPI_E_NOT_FOUND;
  }
  // The text is copied before the next line frees the memory it lies in.
  value = textOf(prop);
  MAPIFreeBuffer(prop);
  return S_OK;
}

// A recipient's address-book entry, opened through the session when a rule asks.
class SessionEntryReader final : public SmartEntryReader {
public:
  SessionEntryReader(IMAPISession *session, ExchangeEntryId id)
      : session_(session), id_(std::move(id)) {}
  Read ReadEntryString(ULONG tag, SString &value) override {
    // The entry is opened anew for each rule that asks and released on return; nothing is cached
    // between rules.
    ComPtr<IMAPIProp> entry;
    if (FAILED(openThroughSession(session_, id_, entry)))
      return Read::OpenFailed;
    return SUCCEEDED(readEntryString(entry.get(), tag, value)) ? Read::Got : Read::Missing;
  }

private:
  // Held without a reference of its own, so the session must outlive the reader; the readers here
  // are locals that last for one evaluation call.
  IMAPISession *session_;
  ExchangeEntryId id_;
};

} // namespace

bool SmartModeEvaluation::GetCompressionTypeFromRecipients(SmartMessageCallback &callback,
                                                           int &mode) {
  // The early exits below start from this value: ApplySmartFallback keeps it when the default is
  // also none and gives the mixed mode otherwise.
  mode = kModeNone;
  reason_ = kReasonError;
  // Lists are remembered for one evaluation only; otherwise a list met in an earlier message would
  // be skipped in this one.
  listsRead_.clear();
  if (!config_.valid) {
    Trace(kFailureLevel, "GetCompressionTypeFromRecipients:IsSmartModeAllowed failed");
    ApplySmartFallback(config_, mode);
    return true;
  }

  ComPtr<IMAPISession> session;
  {
    // The address book is requested only because GetSession fills both pointers; it is released
    // when this block ends.
    ComPtr<IAddrBook> book;
    if (HRESULT hr = callback.GetSession(session.put(), book.put()); FAILED(hr)) {
      Trace(kFailureLevel, "GetCompressionTypeFromRecipients:GetSession failed %x", hex(hr));
      ApplySmartFallback(config_, mode);
      return false;
    }
  }
  if (!session) {
    Trace(kFailureLevel, "GetCompressionTypeFromRecipients:session is NULL");
    ApplySmartFallback(config_, mode);
    return false;
  }
  ComPtr<IMessage> message;
  {
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIProp> object;
    if (HRESULT hr = callback.GetObject(store.put(), object.put()); FAILED(hr)) {
      Trace(kFailureLevel, "GetCompressionTypeFromRecipients:GetObject failed %x", hex(hr));
      ApplySmartFallback(config_, mode);
      return false;
    }
    if (!object || FAILED(object.as(message))) {
      Trace(kFailureLevel, "GetCompressionTypeFromRecipients:GetObject returned NULL msg");
      ApplySmartFallback(config_, mode);
      return false;
    }
  }
  ComPtr<IMAPITable> table;
  if (HRESULT hr = message->GetRecipientTable(0, table.put()); FAILED(hr)) {
    Trace(kFailureLevel, "GetCompressionTypeFromRecipients:GetRecipientTable failed %x", hex(hr));
    ApplySmartFallback(config_, mode);
    return false;
  }

  // From here on undecided means that no recipient has counted yet, which CombineSmartMode needs
  // in order to accept the first mode as it is.
  mode = kModeUndecided;
  reason_ = "SmartDefault";
  bool read = ProcessTable(session.get(), message.get(), table.get(), mode, 0);
  // An unreadable table makes the result the mixed mode, whatever the rows before the failure had
  // given.
  if (!read) {
    mode = config_.mixedMode;
    return false;
  }
  FinishSmartEvaluation(config_, mode, reason_);
  return true;
}

bool SmartModeEvaluation::ProcessTable(IMAPISession *session, IMessage *message, IMAPITable *table,
                                       int &mode, int depth) {
  // Asking for these columns fixes their positions, so the rest of the code can read them by
  // index. The same method serves the message's recipients at depth 0 and the members of lists at
  // greater depths.
  SizedSPropTagArray(kColCount, columns) = {
      kColCount, {PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_ADDRTYPE, PR_DISPLAY_TYPE, PR_ENTRYID}};
  HRESULT hr = table ? table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0)
                     : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) {
    Trace(kFailureLevel, "ProcessTable:SetColumns failed %x", hex(hr));
    ApplySmartFallback(config_, mode);
    return false;
  }
  ExchangeTableAccess rows(table);
  while (rows.LoadNextRows()) {
    for (ULONG i = 0; i < rows.GetLoadedRowCount(); ++i) {
      SRow row{0, rows.GetPropCount(i), rows.GetProps(i)};
      // A row without a name or an address type is passed over and has no effect on the mode.
      if (!column(row, kColName, PR_DISPLAY_NAME) || !column(row, kColType, PR_ADDRTYPE))
        continue;
      // Stopping early is a success: the mode is settled, not unknown.
      if (!processRow(session, message, row, mode, depth))
        return true;
    }
  }
  // A failed read leaves recipients undecided: the same answer as a table that cannot be read.
  if (FAILED(rows.GetReadResult())) {
    ApplySmartFallback(config_, mode);
    return false;
  }
  return true;
}

// One row of a recipient or member table; false when the mixed mode ends the table.
bool SmartModeEvaluation::processRow(IMAPISession *session, IMessage *message, const SRow &row,
                                     int &mode, int depth) {
  const SString name = textOf(column(row, kColName, PR_DISPLAY_NAME));
  const SPropValue *entryIdValue = column(row, kColEntryId, PR_ENTRYID);
  // Stays in force when the row carries no usable display type, so such a recipient is handled as
  // an ordinary user.
  LONG displayType = DT_MAILUSER;
  if (const SPropValue *type = column(row, kColDisplayType, PR_DISPLAY_TYPE)) {
    displayType = type->Value.l;
  } else {
    Trace(kProgressLevel,
          "ProcessTable got invalid PR_DISPLAY_TYPE property of 0x%x so assuming standard user",
          static_cast<unsigned>(columnTag(row, kColDisplayType)));
  }
  Trace(kProgressLevel, "ProcessTable:Found %s in dlist, type %d", name.c_str(),
        static_cast<int>(displayType));

  switch (displayType) {
  case DT_DISTLIST:
  case DT_PRIVATE_DISTLIST:
    // Without its entry id a list cannot be opened, so it counts as a recipient that could not be
    // judged.
    if (!entryIdValue) {
      Trace(kFailureLevel, "ProcessTable:Failed to get entry id for dlist 0x%x",
            static_cast<unsigned>(columnTag(row, kColEntryId)));
      ApplySmartFallback(config_, mode);
      break;
    }
    Trace(kProgressLevel, "ProcessTable:About to process sublist, depth will be %d", depth + 1);
    // The answer can be ignored, because each failing path in there has already applied the
    // fallback to `mode`.
    ReadDistributionList(session, message, entryIdOf(entryIdValue), mode, depth + 1);
    Trace(kProgressLevel, "ProcessTable:Done processing sublist, depth was %d", depth + 1);
    break;
  case DT_FORUM:
    Trace(3, "Smart Mode found a folder - treat as mailuser");
    modeFromMailUser(session, row, mode);
    break;
  case DT_MAILUSER: modeFromMailUser(session, row, mode); break;
  case DT_REMOTE_MAILUSER:
    if (!entryIdValue) {
      Trace(kFailureLevel, "ProcessTable:Failed to get entry id for custom recipient 0x%x",
            static_cast<unsigned>(columnTag(row, kColEntryId)));
      ApplySmartFallback(config_, mode);
      break;
    }
    // As with lists, a failure has already been worked into `mode`.
    ReadCustomRecipient(session, message, entryIdOf(entryIdValue), mode);
    break;
  default:
    Trace(kFailureLevel, "ProcessTable:Got unknown display type %d", static_cast<int>(displayType));
    ApplySmartFallback(config_, mode);
    break;
  }
  // Once the mode equals the mixed mode nothing can change it: an equal recipient keeps it, a
  // different one gives the mixed mode again, and the fallback leads to the same value. This also
  // holds when the first recipient simply has that mode.
  if (mode == config_.mixedMode) {
    Trace(kProgressLevel, "ProcessTable:Hit mixed mode so aborting");
    return false;
  }
  return true;
}

void SmartModeEvaluation::modeFromMailUser(IMAPISession *session, const SRow &row, int &mode) {
  const SPropValue *addressValue = column(row, kColAddress, PR_EMAIL_ADDRESS);
  const SPropValue *entryIdValue = column(row, kColEntryId, PR_ENTRYID);
  SString address;
  // The address in the row is preferred because it saves opening the entry; the entry is asked
  // only when the column is missing.
  if (addressValue) {
    address = textOf(addressValue);
  } else if (entryIdValue) {
    ComPtr<IMAPIProp> entry;
    if (HRESULT hr = openThroughSession(session, entryIdOf(entryIdValue), entry); FAILED(hr)) {
      Trace(kFailureLevel, "ProcessTable:OpenEntry for e-mail addr failed %x", hex(hr));
      ApplySmartFallback(config_, mode);
      return;
    }
    if (FAILED(readEntryString(entry.get(), PR_EMAIL_ADDRESS, address))) {
      Trace(kFailureLevel, "ProcessTable:Get for e-mail addr failed");
      ApplySmartFallback(config_, mode);
      return;
    }
  } else {
    Trace(kFailureLevel, "ProcessTable:Failed to get both email adddress and entry id!");
    ApplySmartFallback(config_, mode);
    return;
  }
  // An empty address leaves the mode untouched, so this recipient counts neither for nor against
  // the others.
  if (address.empty())
    return;
  const SString type = textOf(column(row, kColType, PR_ADDRTYPE));
  // Without an entry id, rules on address-book properties are skipped while those on type and
  // address still apply.
  if (!entryIdValue) {
    DetermineModeFromAddress(config_, type, address, mode, reason_, nullptr);
    return;
  }
  SessionEntryReader entry(session, entryIdOf(entryIdValue));
  DetermineModeFromAddress(config_, type, address, mode, reason_, &entry);
}

bool SmartModeEvaluation::ReadDistributionList(IMAPISession *session, IMessage *message,
                                               const ExchangeEntryId &list, int &mode, int depth) {
  // With list checking off the members stay unknown, so the list is given the mixed mode without
  // being opened, and that ends the table for the caller.
  if (config_.checkLists == 0) {
    mode = config_.mixedMode;
    Trace(kProgressLevel, "ReadDistributionList:Config says don't scan dlists");
    return true;
  }
  // A list at the limit adds nothing to the mode and is not reported as a failure.
  if (depth >= kSmartListDepthLimit) {
    Trace(kFailureLevel, "ReadDistributionList exceeded dlist iteration depth, so aborting");
    return true;
  }
  // Lists that contain each other would otherwise be read again at every level down to
  // the limit, and lists met through several others once per road to them.
  const std::string key = list.ToHexString();
  // A list is read again only when it is met at a smaller depth than before, because more levels
  // then remain below it. Read at 3, it is skipped at 5 but read again at 1.
  if (auto it = listsRead_.find(key); it != listsRead_.end() && it->second <= depth)
    return true;
  // Recorded before the members are read, so a list that contains itself is stopped at the next
  // level.
  listsRead_[key] = depth;

  ComPtr<IMAPIContainer> container;
  if (HRESULT hr = openThroughSession(session, list, container); FAILED(hr)) {
    Trace(kFailureLevel, "ReadDistributionList:OpenEntry failed %x", hex(hr));
    ApplySmartFallback(config_, mode);
    return false;
  }
  ComPtr<IMAPITable> contents;
  if (HRESULT hr = container->GetContentsTable(0, contents.put()); FAILED(hr)) {
    Trace(kFailureLevel, "ReadDistributionList:GetContentsTable failed %x", hex(hr));
    ApplySmartFallback(config_, mode);
    return false;
  }
  if (!ProcessTable(session, message, contents.get(), mode, depth)) {
    // ProcessTable may have applied the fallback already; a second time changes nothing, since the
    // default stays and the mixed mode stays mixed.
    ApplySmartFallback(config_, mode);
    return false;
  }

  // Members come from the contents table above; embedded lists are looked for separately in the
  // hierarchy table.
  ComPtr<IMAPITable> hierarchy;
  HRESULT hr = container->GetHierarchyTable(0, hierarchy.put());
  // Having no hierarchy is normal for a list and not an error, because its members have already
  // been read.
  if (hr == MAPI_E_NO_SUPPORT) {
    Trace(kProgressLevel, "ReadDistributionList2:GetHierarchyTable found dlist has no hierarchy");
    return true;
  }
  if (FAILED(hr)) {
    Trace(kFailureLevel, "ReadDistributionList2:GetHierarchyTable failed %x", hex(hr));
    ApplySmartFallback(config_, mode);
    return false;
  }
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
  if (hr = hierarchy->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0); FAILED(hr)) {
    Trace(kFailureLevel, "ReadDistributionList2:SetColumns failed %x", hex(hr));
    ApplySmartFallback(config_, mode);
    return false;
  }
  ExchangeTableAccess rows(hierarchy.get());
  while (rows.LoadNextRows()) {
    for (ULONG i = 0; i < rows.GetLoadedRowCount(); ++i) {
      SString name;
      ExchangeEntryId embedded;
      // Without an entry id there is nothing to open, so the row is passed over.
      if (!rows.GetDisplayName(i, name) || !rows.GetEntryId(i, embedded))
        continue;
      Trace(kProgressLevel,
            "ReadDistributionList2:Found embedded dlist %s in dlist, depth will be %d",
            name.c_str(), depth + 1);
      // The result is not needed: failures show in `mode`, which is tested below.
      ReadDistributionList(session, message, embedded, mode, depth + 1);
      Trace(kProgressLevel, "ReadDistributionList2:Done processing embedded dlist, depth was %d",
            depth + 1);
      if (mode == config_.mixedMode) {
        Trace(kProgressLevel, "ReadDistributionList2:Hit mixed mode so aborting");
        return true;
      }
    }
  }
  if (FAILED(rows.GetReadResult())) {
    ApplySmartFallback(config_, mode);
    return false;
  }
  return true;
}

bool SmartModeEvaluation::ReadCustomRecipient(IMAPISession *session, IMessage *,
                                              const ExchangeEntryId &entryId, int &mode) {
  // The entry stands for an address outside the directory, kept in one property as type:address.
  // That target is what the rules are applied to, and a missing, empty or colon-free one counts as
  // a recipient that could not be judged.
  ComPtr<IMAPIProp> entry;
  if (HRESULT hr = openThroughSession(session, entryId, entry); FAILED(hr)) {
    Trace(kFailureLevel, "ReadCustomRecipient:OpenEntry failed %x", hex(hr));
    ApplySmartFallback(config_, mode);
    return false;
  }
  SString target;
  if (FAILED(readEntryString(entry.get(), PR_EMS_AB_TARGET_ADDRESS, target))) {
    Trace(kFailureLevel, "ReadCustomRecipient:Unable to read custom address");
    ApplySmartFallback(config_, mode);
    return false;
  }
  if (target.empty()) {
    Trace(kFailureLevel, "ReadCustomRecipient:Custom address empty!");
    ApplySmartFallback(config_, mode);
    return false;
  }
  // The first colon splits the text, so the address may hold further colons: "X:a:b" gives the
  // type X and the address "a:b".
  size_t colon = target.find(':');
  if (colon == std::string::npos) {
    Trace(kFailureLevel, "ReadCustomRecipient:Custom address '%s' has no colon", target.c_str());
    ApplySmartFallback(config_, mode);
    return false;
  }
  // Rules on address-book properties read the custom recipient's own entry, while type and address
  // come from its target.
  SessionEntryReader reader(session, entryId);
  DetermineModeFromAddress(config_, target.substr(0, colon), target.substr(colon + 1), mode,
                           reason_, &reader);
  return true;
}
