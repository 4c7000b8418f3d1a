// gateway/config/snapin/GatewayLists.h - the stored lists of the gateway's pages, as text
//
// The pages keep lists in one node each, joined by ",": internal domains, extensions
// never compressed, and a direction's smart rules (an action letter, then an address or
// a domain). These functions split and join them, clean an extension list as the pages
// save it, and turn rules into the lines the smart-rules dialog shows
// ("partner.net - Compress") and back. Letters are read without regard to case, as the
// sink reads them.
// Failures: none; text that is not a rule is left out (see RuleLinesFromList).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Pieces between ","; empty pieces are skipped.
std::vector<std::string> SplitList(std::string_view list);
std::string JoinList(const std::vector<std::string> &pieces);

// The eleven characters an extension may not hold: / \ * : ? " < > | . and space.
bool IsForbiddenExtensionCharacter(char c);
// `text` without any forbidden character; `firstRemoved` gets the index of the first
// one removed (or npos when none was).
std::string WithoutForbiddenExtensionCharacters(std::string_view text, size_t *firstRemoved);
// Splits at ",", trims white space at both ends and dots at the start of each piece,
// drops pieces left empty and every forbidden character (a paste can bring them in past
// the live filter), and joins the rest: " .doc, xls ,, ..zip." gives "doc,xls,zip".
std::string CleanExtensionList(std::string_view text);

// `text` without white space; `firstRemoved` as above.
std::string WithoutWhiteSpace(std::string_view text, size_t *firstRemoved);

// Action letters and combo indexes: "cdn" <-> 0, 1, 2.
inline constexpr char kModeLetters[] = "cdn";
// 0 for "c"/"C", 1 for "d"/"D", anything else (another letter, an empty text) 2.
int ModeIndexOf(std::string_view text);
// The action words of the combos, by index.
const char *ActionWord(int index);

// A rule line: the address or domain, " - ", the action word.
std::string RuleLine(std::string_view address, int actionIndex);
// Everything before the line's last "-" less the character before it.
std::string RuleAddress(std::string_view line);
// The action index of the line's word (two places after its last "-").
int RuleActionIndex(std::string_view line);
// The lines of a stored rule list; pieces whose first letter is not an action letter
// (in either case) are dropped.
std::vector<std::string> RuleLinesFromList(std::string_view list);
// The stored list of the lines: each line's letter, then its address.
std::string RuleListFromLines(const std::vector<std::string> &lines);

// ASCII upper case, for the lists' comparisons without regard to case.
std::string UpperCase(std::string_view text);
bool SameWithoutCase(std::string_view a, std::string_view b);
