// gateway/sink/SmartRules.h - actions, a direction's settings and its recipient rules
//
// Each direction of the gateway (inbound, outbound) carries a DirectionConfig: its
// ordered smart rules, its default and mixed actions, the extensions it never
// compresses, its minimum size and its processing switch. A rule is an action letter
// followed by a target: a full address when it holds "@", else a domain; either may
// hold one "*" wildcard. The first rule in stored order that matches a recipient gives
// its action; without a match the default mode applies.
// Matching: a domain (and the domain half of an address) compares without regard to
// case, since domains are case-insensitive; an address's local part compares exactly.
// A wildcard target matches text that starts with the part before the "*" and ends
// with the part after it (both without case), the two never sharing characters.
// Failures: parsing reports a bad rule by its return value and one trace line; the
//   rules read before it stay in the list.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <vector>

// Action numbers: of a mode letter, a rule, a recipient and a whole message.
inline constexpr int kActionCompress = 0;
inline constexpr int kActionDecompress = 1;
inline constexpr int kActionNoAction = 2;
inline constexpr int kActionInvalid = 3; // a letter other than c, d, n
// A message's action while no recipient has been looked at.
inline constexpr int kActionUndetermined = 3;

// One smart rule.
struct ConfigInfo {
  std::string text; // the target as written (no trimming, case kept)
  int action = kActionNoAction;
};

// The settings of one direction.
struct DirectionConfig {
  std::vector<ConfigInfo> rules;
  int defaultMode = kActionInvalid;
  std::string excludedExtensions; // joined by ",", without dots
  LONGLONG minimumSize = 0;       // KB; never negative
  int mixedMode = kActionInvalid;
  std::string processing; // exactly "1": this direction's messages are processed

  bool isProcessing() const { return processing == "1"; }
  // Bytes below which an attachment is not compressed (minimum size x 1000, capped).
  LONGLONG minimumBytes() const;
};

// "c", "d", "n" (any case, the whole text) give 0, 1, 2; anything else 3.
int DecodeModeLetter(std::string_view text);

// The first matching rule's action, else the default mode. `domain` is the text after
// the address's last "@".
int DetermineActionForThisRecipient(std::string_view domain, std::string_view address,
                                    const DirectionConfig &config);

// Whether rule `target` matches `text` (see the file comment). `action` is traced only.
bool CheckTheSmartRule(std::string_view target, int action, std::string_view text);

// Appends the rules of a stored rule string ("cexample.com,d*@example.org") to
// config.rules in order. False at the first rule without a target or with a bad
// letter, after tracing it ("outbound" or "inbound" in the text); the rules before it
// stay. A trailing "," ends the list; an empty string holds no rules.
bool ParseSmartRules(std::string_view ruleString, bool outbound, DirectionConfig &config);

// The leading decimal number of a minimum-size value in KB, read like atoi but in 64
// bits: empty or non-numeric text gives 0, a negative number gives 0, a number too
// large for the byte threshold is capped.
LONGLONG ParseMinimumSize(std::string_view text);
