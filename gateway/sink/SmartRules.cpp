// gateway/sink/SmartRules.cpp - mode letters, rule strings and the choice of a recipient's action

#include "gateway/sink/SmartRules.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"

#include <limits>

namespace {

// Splits a stored rule string into action and target pairs, and picks a recipient's action by
// trying the pairs front to back. Parsing appends to the rule list of a DirectionConfig; the
// choice later reads that list and falls back on the default mode, so a direction is parsed before
// its recipients are asked about. The text of a target decides how it is compared. The minimum
// size is clamped when it is read and again when it is turned into bytes.
constexpr char kTraceNoTarget[] = "ReadADConfigurationData::Smart %s mode: No domain name in the "
                                  "rule %s";
constexpr char kTraceNoTargetOnly[] = "ReadADConfigurationData::Smart %s mode: No domain name in "
                                      "the only rule %s";
constexpr char kTraceBadAction[] = "ReadADConfigurationData::Smart %s mode: Invalid action in the "
                                   "rule %s";
constexpr char kTraceBadActionOnly[] = "ReadADConfigurationData::Smart %s mode: Invalid action in "
                                       "the only rule %s";
constexpr char kTraceRuleMatched[] = "CheckTheSmartRule: rule '%.*s' (action %d) matches '%.*s'";
constexpr char kTraceDefaultMode[] =
    "DetermineActionForThisRecipient: no rule matches '%.*s', default mode %d";

constexpr char kOutbound[] = "outbound";
constexpr char kInbound[] = "inbound";

// The byte threshold is minimum size x 1000; larger sizes are capped so it never wraps.
constexpr LONGLONG kMaximumMinimumSize = std::numeric_limits<LONGLONG>::max() / 1000;

// The "%.*s" formats take the length as an int and stop there, so a view without a closing null
// can be traced.
int printable(std::string_view text) { return static_cast<int>(text.size()); }

bool wildcardMatches(std::string_view target, std::string_view text) {
  // The target must hold a "*", which CheckTheSmartRule tests beforehand. Just the first one is a
  // wildcard: in "a*b*c" the suffix is "b*c" and its "*" is compared as a plain character.
  size_t star = target.find('*');
  std::string_view prefix = target.substr(0, star);
  std::string_view suffix = target.substr(star + 1);
  // The prefix and the suffix must not share characters of the text: "ab*ba" is no
  // pattern for "aba".
  if (text.size() < prefix.size() + suffix.size())
    return false;
  // The length check above also keeps this subtraction from wrapping below zero.
  return platform::iequals(text.substr(0, prefix.size()), prefix) &&
         platform::iequals(text.substr(text.size() - suffix.size()), suffix);
}

// An address: the local part exactly, the domain without case.
bool addressEquals(std::string_view target, std::string_view text) {
  // The last "@" splits the address, so an "@" inside the local part stays in that part.
  size_t targetAt = target.rfind('@');
  size_t textAt = text.rfind('@');
  if (textAt == std::string_view::npos)
    return false;
  return target.substr(0, targetAt) == text.substr(0, textAt) &&
         platform::iequals(target.substr(targetAt + 1), text.substr(textAt + 1));
}

} // namespace

LONGLONG DirectionConfig::minimumBytes() const {
  LONGLONG size = minimumSize < 0 ? 0 : minimumSize;
  if (size > kMaximumMinimumSize)
    size = kMaximumMinimumSize;
  return size * 1000;
}

int DecodeModeLetter(std::string_view text) {
  if (platform::iequals(text, "c"))
    return kActionCompress;
  if (platform::iequals(text, "d"))
    return kActionDecompress;
  if (platform::iequals(text, "n"))
    return kActionNoAction;
  return kActionInvalid;
}

bool CheckTheSmartRule(std::string_view target, int action, std::string_view text) {
  bool matched = false;
  // A "*" wins over an "@", so a wildcard address is compared without case, its local part
  // included.
  if (target.find('*') != std::string_view::npos)
    matched = wildcardMatches(target, text);
  else if (target.find('@') != std::string_view::npos)
    matched = addressEquals(target, text);
  else
    matched = platform::iequals(target, text);
  if (matched)
    Trace(3, kTraceRuleMatched, printable(target), target.data(), action, printable(text),
          text.data());
  return matched;
}

int DetermineActionForThisRecipient(std::string_view domain, std::string_view address,
                                    const DirectionConfig &config) {
  for (const ConfigInfo &rule : config.rules) {
    bool isAddressRule = rule.text.find('@') != std::string::npos;
    if (CheckTheSmartRule(rule.text, rule.action, isAddressRule ? address : domain))
      return rule.action;
  }
  Trace(3, kTraceDefaultMode, printable(address), address.data(), config.defaultMode);
  return config.defaultMode;
}

bool ParseSmartRules(std::string_view ruleString, bool outbound, DirectionConfig &config) {
  const char *direction = outbound ? kOutbound : kInbound;
  std::string_view rest = ruleString;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    bool last = comma == std::string_view::npos;
    std::string rule(last ? rest : rest.substr(0, comma));
    // After a trailing comma the rest is empty and the loop ends, so "cexample.com," yields one
    // rule and no error.
    rest = last ? std::string_view() : rest.substr(comma + 1);
    // An empty rule (",," or a leading ",") has no letter and no target either.
    if (rule.size() <= 1) {
      Trace(1, last ? kTraceNoTargetOnly : kTraceNoTarget, direction, rule.c_str());
      return false;
    }
    int action = DecodeModeLetter(std::string_view(rule).substr(0, 1));
    if (action == kActionInvalid) {
      Trace(1, last ? kTraceBadActionOnly : kTraceBadAction, direction, rule.c_str());
      return false;
    }
    config.rules.push_back(ConfigInfo{rule.substr(1), action});
  }
  return true;
}

LONGLONG ParseMinimumSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  LONGLONG value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The cap holds value at 9223372036854775 or less, so value * 10 + 9 is at most
    // 92233720368547759 and fits in 64 bits.
    value = value * 10 + (text[i] - '0');
    if (value > kMaximumMinimumSize)
      value = kMaximumMinimumSize; // keeps reading digits without overflow
  }
  return negative ? 0 : value;
}
