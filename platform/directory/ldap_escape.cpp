// platform/directory/ldap_escape.cpp - RFC 4515 filter and RFC 4514 DN value escaping

#include "platform/directory/ldap_escape.h"

namespace platform::directory {

namespace {

// Escapes raw values for use in filters and DNs, and reads DN values back. The two escapers differ
// because a filter writes its special characters as hex, while a DN puts a backslash before the
// character itself. unescapeDnValue accepts both forms, so it gives back what escapeDnValue was
// given.
constexpr char kHex[] = "0123456789abcdef";

// The unsigned type keeps both table indexes within 0 to 15 for bytes above 0x7f.
void appendHexEscape(std::string &out, unsigned char c) {
  out += '\\';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

std::string escapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0')
      appendHexEscape(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

std::string escapeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 4);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\0') {
      appendHexEscape(out, 0);
      continue;
    }
    bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                   c == '=' || c == '\\';
    bool leading = i == 0 && (c == '#' || c == ' ');
    bool trailing = i + 1 == value.size() && c == ' ';
    if (special || leading || trailing)
      out += '\\';
    out += c;
  }
  return out;
}

std::string unescapeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A backslash with nothing after it is kept as a plain character.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    int high = hexDigit(value[i + 1]);
    int low = i + 2 < value.size() ? hexDigit(value[i + 2]) : -1;
    // Two hex digits are tried first: "\2C" gives 2 * 16 + 12 = 44, a comma.
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += value[i + 1];
      ++i;
    }
  }
  return out;
}

} // namespace platform::directory
