// platform/hosts/smtp_host/smtp_host_changes.cpp - a message as the milter sees it, and what changed
//
// See the header.

#include "platform/hosts/smtp_host/smtp_host_changes.h"

#include "platform/base/string_util.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

namespace platform::hosts::smtp {
namespace {

// Converts between a message held as headers plus body and one flat run of bytes, and turns the
// difference between two versions into editor calls. joinMessage writes the flat form and
// splitHeaders reads it back. applyChanges splits the new content, has headerChanges compare it
// with the old headers, checks every change against what is allowed, and only then calls the
// editor. Header names are compared in lower case throughout, through key.
void append(std::vector<BYTE>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The value with every line break made CRLF.
std::string withCrlf(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Only a bare LF gains a CR: "a\nb" becomes "a\r\nb", while an existing CRLF stays as it is.
    if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r'))
      out += '\r';
    out += value[i];
  }
  return out;
}

std::string key(std::string_view name) { return toLowerAscii(name); }

} // namespace

std::vector<BYTE> joinMessage(const MilterMessage& message) {
  std::vector<BYTE> out;
  out.reserve(message.body.size() + 64 * message.headers.size() + 2);
  for (const MilterHeader& h : message.headers) {
    append(out, h.name);
    // No blank is added after the colon, because the value carries its own.
    append(out, ":");
    append(out, withCrlf(h.value));
    append(out, "\r\n");
  }
  append(out, "\r\n");
  out.insert(out.end(), message.body.begin(), message.body.end());
  return out;
}

std::vector<MilterHeader> splitHeaders(std::span<const BYTE> content, size_t* bodyOffset) {
  std::vector<MilterHeader> headers;
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    std::string_view bare = line;
    // All trailing CR and LF go, so lines ended by LF alone parse the same way, and a line of
    // nothing else counts as blank.
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
      bare.remove_suffix(1);
    if (bare.empty()) { // the blank line: the body follows
      *bodyOffset = next;
      return headers;
    }
    // A folded line keeps its own indent: "Subject: a\r\n b\r\n" gives the value " a\n b", which
    // withCrlf later turns back into CRLF. An indented first line has no header to join and is
    // taken as a header itself.
    if ((bare.front() == ' ' || bare.front() == '\t') && !headers.empty()) {
      headers.back().value += "\n";
      headers.back().value += bare;
    } else {
      size_t colon = bare.find(':');
      // A line without a colon is kept whole as a name with an empty value, not dropped.
      if (colon == std::string_view::npos)
        headers.push_back({std::string(bare), std::string()});
      else
        headers.push_back({std::string(bare.substr(0, colon)), std::string(bare.substr(colon + 1))});
    }
    pos = next;
  }
  *bodyOffset = content.size();
  return headers;
}

size_t declaredMessageSize(const char* const* parameters) {
  constexpr std::string_view kSize = "SIZE=";
  for (const char* const* p = parameters; p && *p; ++p) {
    std::string_view parameter(*p);
    // A parameter that is just "SIZE=" is skipped, and the prefix matches in any letter case.
    if (parameter.size() <= kSize.size() || !iequals(parameter.substr(0, kSize.size()), kSize))
      continue;
    std::string_view digits = parameter.substr(kSize.size());
    size_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The first SIZE with a value decides. "SIZE=12x" stops before the x, so end falls short and
    // the result is 0; a number too large for size_t sets error and also gives 0.
    return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
  }
  return 0;
}

MilterMessage splitMessage(std::span<const BYTE> content) {
  MilterMessage message;
  size_t bodyOffset = 0;
  message.headers = splitHeaders(content, &bodyOffset);
  message.body.assign(content.begin() + static_cast<std::ptrdiff_t>(bodyOffset), content.end());
  return message;
}

std::vector<HeaderChange> headerChanges(const std::vector<MilterHeader>& before,
                                        const std::vector<MilterHeader>& after) {
  // The maps hold pointers into before and after, so neither vector may change while they are in
  // use. Grouping by name also means that a new order among different names yields no change.
  std::map<std::string, std::vector<const MilterHeader*>> old, now;
  for (const MilterHeader& h : before)
    old[key(h.name)].push_back(&h);
  for (const MilterHeader& h : after)
    now[key(h.name)].push_back(&h);

  std::vector<HeaderChange> changes, deletions, additions;
  for (const auto& [name, list] : old) {
    auto found = now.find(name);
    size_t kept = found == now.end() ? 0 : found->second.size();
    // Occurrences are paired by position, not by content. With values a, b, c before and b, c
    // after, the first is changed to b, the second to c, and the third is deleted. A name that is
    // gone has kept 0, so found is not dereferenced.
    for (size_t i = 0; i < list.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      if (i >= kept)
        deletions.push_back({HeaderChange::Kind::Delete, list[i]->name, index, {}});
      else if (found->second[i]->value != list[i]->value)
        changes.push_back({HeaderChange::Kind::Change, list[i]->name, index, found->second[i]->value});
    }
  }
  std::map<std::string, size_t> seen;
  for (const MilterHeader& h : after) {
    // occurrence counts from 0: with one old header of the name and two new ones, the second has
    // occurrence 1, which is not below had, and is added.
    size_t occurrence = seen[key(h.name)]++;
    auto found = old.find(key(h.name));
    size_t had = found == old.end() ? 0 : found->second.size();
    if (occurrence >= had)
      additions.push_back({HeaderChange::Kind::Add, h.name, 0, h.value});
  }
  std::sort(deletions.begin(), deletions.end(), [](const HeaderChange& a, const HeaderChange& b) {
    return key(a.name) != key(b.name) ? key(a.name) < key(b.name) : a.index > b.index;
  });
  changes.insert(changes.end(), deletions.begin(), deletions.end());
  changes.insert(changes.end(), additions.begin(), additions.end());
  return changes;
}

ApplyOutcome applyChanges(MilterEditor& editor, const AllowedChanges& allowed,
                          const std::vector<MilterHeader>& headers, std::span<const BYTE> body,
                          std::span<const BYTE> content, bool leadingSpace,
                          std::string* failedCall) {
  size_t bodyOffset = 0;
  std::vector<MilterHeader> after = splitHeaders(content, &bodyOffset);
  std::span<const BYTE> newBody = content.subspan(bodyOffset);
  // Giving both ends of both ranges makes a difference in length count as a change.
  bool bodyChanged = !std::equal(newBody.begin(), newBody.end(), body.begin(), body.end());
  std::vector<HeaderChange> changes = headerChanges(headers, after);
  // Nothing is begun that could not be finished.
  if (bodyChanged && !allowed.body) {
    *failedCall = "replacing the body";
    return ApplyOutcome::NotAllowed;
  }
  // The whole list is checked before the first editor call, so a forbidden last change cannot
  // leave earlier ones made. Deletions fall under changeHeaders.
  for (const HeaderChange& change : changes) {
    bool permitted = change.kind == HeaderChange::Kind::Add ? allowed.addHeaders : allowed.changeHeaders;
    if (!permitted) {
      *failedCall = "changing header " + change.name;
      return ApplyOutcome::NotAllowed;
    }
  }
  if (bodyChanged) {
    size_t done = 0;
    // The loop runs at least once, so an emptied body still reaches the editor as one empty chunk.
    // A body of 70000 bytes goes as 65535 and then 4465.
    do {
      size_t size = std::min(kReplaceChunk, newBody.size() - done);
      if (!editor.replaceBody(newBody.subspan(done, size))) {
        *failedCall = "replacing the body";
        return ApplyOutcome::Failed;
      }
      done += size;
    } while (done < newBody.size());
  }
  for (const HeaderChange& change : changes) {
    std::string value = change.value;
    // Just one blank is removed, so further indentation survives. This comes after the comparison,
    // which saw the values with their blanks.
    if (!leadingSpace && !value.empty() && (value[0] == ' ' || value[0] == '\t'))
      value.erase(0, 1);
    bool taken = false;
    switch (change.kind) {
    case HeaderChange::Kind::Change:
      taken = editor.changeHeader(change.name, change.index, &value);
      break;
    case HeaderChange::Kind::Delete:
      // A null value stands for deletion; a header changed to an empty value passes a pointer to
      // an empty string instead.
      taken = editor.changeHeader(change.name, change.index, nullptr);
      break;
    case HeaderChange::Kind::Add:
      taken = editor.addHeader(change.name, value);
      break;
    }
    // The first refusal ends the work, and calls already made are not undone here.
    if (!taken) {
      *failedCall = "changing header " + change.name;
      return ApplyOutcome::Failed;
    }
  }
  return ApplyOutcome::Applied;
}

} // namespace platform::hosts::smtp
