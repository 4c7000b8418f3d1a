// platform/smtp/mime_field_value.cpp - reading a structured header value that a caller typed
//
// See the header. The quoted-value rule is the one that matters: a quote closes the
// value only when nothing but blanks stands between it and the next ";" or the end.

#include "platform/smtp/mime_field_value.h"

#include "platform/base/string_util.h"

namespace platform::smtp {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// True when text[pos..] holds only blanks up to a ';' or the end.
bool endsValueAt(std::string_view text, size_t pos) {
  while (pos < text.size() && isBlank(text[pos]))
    ++pos;
  return pos == text.size() || text[pos] == ';';
}

// Reads a quoted value starting after its opening quote at `pos`; leaves `pos` after
// the closing quote (or at the end when none closes it).
std::string readQuoted(std::string_view text, size_t& pos) {
  std::string value;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"' && endsValueAt(text, pos))
      return value;
    value += c;
  }
  return value;
}

bool hasParameter(const FieldValue& field, std::string_view name) {
  for (const FieldParameter& p : field.parameters)
    if (iequals(p.name, name))
      return true;
  return false;
}

} // namespace

std::string withoutControls(std::string_view text) {
  std::string clean(text);
  for (char& c : clean) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F)
      c = ' ';
  }
  return clean;
}

FieldValue parseFieldValue(std::string_view input) {
  const std::string clean = withoutControls(input);
  const std::string_view text(clean);
  FieldValue field;
  size_t semicolon = text.find(';');
  field.token = std::string(trimmed(text.substr(0, semicolon)));
  size_t pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
  while (pos < text.size()) {
    size_t equals = text.find('=', pos);
    size_t next = text.find(';', pos);
    if (equals == std::string_view::npos || (next != std::string_view::npos && next < equals)) {
      pos = next == std::string_view::npos ? text.size() : next + 1; // no "=": dropped
      continue;
    }
    std::string name(trimmed(text.substr(pos, equals - pos)));
    pos = equals + 1;
    while (pos < text.size() && isBlank(text[pos]))
      ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      value = readQuoted(text, pos);
      next = text.find(';', pos);
    } else {
      next = text.find(';', pos);
      value = std::string(trimmed(text.substr(pos, next == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : next - pos)));
    }
    pos = next == std::string_view::npos ? text.size() : next + 1;
    if (!name.empty() && !hasParameter(field, name))
      field.parameters.push_back({std::move(name), std::move(value)});
  }
  return field;
}

} // namespace platform::smtp
