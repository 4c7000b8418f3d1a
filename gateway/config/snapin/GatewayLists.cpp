// gateway/config/snapin/GatewayLists.cpp - splitting, cleaning and joining the pages' lists

#include "gateway/config/snapin/GatewayLists.h"

#include <cctype>

namespace {

// Converts between the comma-separated lists kept in storage and the texts shown on the pages,
// without touching windows or storage. A smart rule has two forms: a stored piece, which is a mode
// letter followed by the address, and a displayed line, which is the address, a separator and an
// action word. RuleLinesFromList and RuleListFromLines translate between them, with the action
// index 0, 1 or 2 as the common link.
constexpr std::string_view kForbiddenExtensionCharacters = "/\\*:?\"<>|. ";
// The order is the action index that ModeIndexOf and RuleActionIndex return, so it must not change
// on its own.
constexpr const char *kActionWords[] = {"Compress", "Decompress", "No action"};
// RuleAddress and RuleActionIndex rely on one space on each side of the dash.
constexpr std::string_view kRuleSeparator = " - ";

bool isWhiteSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The reported position counts in the original text: "a b c" without white space gives "abc" and
// position 1. When nothing was dropped it is npos.
template <typename Drop>
std::string without(std::string_view text, size_t *firstRemoved, Drop drop) {
  if (firstRemoved)
    *firstRemoved = std::string::npos;
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!drop(text[i])) {
      kept.push_back(text[i]);
      continue;
    }
    if (firstRemoved && *firstRemoved == std::string::npos)
      *firstRemoved = i;
  }
  return kept;
}

} // namespace

// Empty pieces are skipped, so "a,,b," gives "a" and "b" and an empty list gives no pieces. Spaces
// around a piece are kept.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    size_t end = comma == std::string_view::npos ? list.size() : comma;
    if (end > start)
      pieces.emplace_back(list.substr(start, end - start));
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return pieces;
}

// Nothing is escaped: a piece that contains a comma would come back from SplitList as two.
std::string JoinList(const std::vector<std::string> &pieces) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0)
      joined += ',';
    joined += pieces[i];
  }
  return joined;
}

bool IsForbiddenExtensionCharacter(char c) {
  return kForbiddenExtensionCharacters.find(c) != std::string_view::npos;
}

std::string WithoutForbiddenExtensionCharacters(std::string_view text, size_t *firstRemoved) {
  return without(text, firstRemoved, IsForbiddenExtensionCharacter);
}

// The ends are trimmed first because the character filter knows the space but no other white
// space, such as a tab. Inner dots and spaces go too, so "tar.gz" becomes "targz", and pieces left
// empty are dropped.
std::string CleanExtensionList(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string piece : SplitList(text)) {
    size_t first = 0;
    while (first < piece.size() && (isWhiteSpace(piece[first]) || piece[first] == '.'))
      ++first;
    size_t last = piece.size();
    while (last > first && isWhiteSpace(piece[last - 1]))
      --last;
    std::string cleaned =
        WithoutForbiddenExtensionCharacters(std::string_view(piece).substr(first, last - first),
                                            nullptr);
    if (!cleaned.empty())
      kept.push_back(std::move(cleaned));
  }
  return JoinList(kept);
}

std::string WithoutWhiteSpace(std::string_view text, size_t *firstRemoved) {
  return without(text, firstRemoved, isWhiteSpace);
}

// Just the first letter counts, in either case. Empty or unknown text means no action (2), unlike
// RuleActionIndex, which falls back to 0.
int ModeIndexOf(std::string_view text) {
  if (text.empty())
    return 2;
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  return letter == 'c' ? 0 : letter == 'd' ? 1 : 2;
}

const char *ActionWord(int index) {
  return kActionWords[index >= 0 && index <= 2 ? index : 2];
}

std::string RuleLine(std::string_view address, int actionIndex) {
  std::string line(address);
  line += kRuleSeparator;
  line += ActionWord(actionIndex);
  return line;
}

// The last dash is the separator, since an address may contain dashes but no action word does. In
// "my-host.com - No action" it is at 12, so the first 11 characters are the address. A line
// without a dash is returned whole.
std::string RuleAddress(std::string_view line) {
  size_t dash = line.rfind('-');
  if (dash == std::string_view::npos)
    return std::string(line);
  return std::string(line.substr(0, dash == 0 ? 0 : dash - 1));
}

// The action's first letter is two places after the last dash: in "a.com - Decompress" the dash is
// at 6 and the "D" at 8, giving 1.
int RuleActionIndex(std::string_view line) {
  size_t dash = line.rfind('-');
  if (dash == std::string_view::npos || dash + 2 >= line.size())
    return 0;
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(line[dash + 2])));
  return letter == 'd' ? 1 : letter == 'n' ? 2 : 0;
}

std::vector<std::string> RuleLinesFromList(std::string_view list) {
  std::vector<std::string> lines;
  for (const std::string &piece : SplitList(list)) {
    // SplitList yields no empty pieces, so front is valid.
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(piece.front())));
    // The letter's position in kModeLetters is the action index, so its order must match
    // kActionWords. A piece with another first letter gets no line.
    size_t at = std::string_view(kModeLetters).find(letter);
    if (at == std::string_view::npos)
      continue;
    lines.push_back(RuleLine(std::string_view(piece).substr(1), static_cast<int>(at)));
  }
  return lines;
}

// The inverse of RuleLinesFromList. RuleActionIndex stays within 0 to 2, which keeps the lookup of
// the letter in range.
std::string RuleListFromLines(const std::vector<std::string> &lines) {
  std::vector<std::string> pieces;
  for (const std::string &line : lines)
    pieces.push_back(kModeLetters[RuleActionIndex(line)] + RuleAddress(line));
  return JoinList(pieces);
}

// Works byte by byte, so the length never changes.
std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

bool SameWithoutCase(std::string_view a, std::string_view b) { return UpperCase(a) == UpperCase(b); }
