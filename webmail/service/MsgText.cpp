// webmail/service/MsgText.cpp - HTML encoding of names, Base64 and hex of tags

#include "webmail/service/MsgText.h"

#include <cstdio>
#include <utility>

namespace {

// The code point of the UTF-8 sequence at `text[i]` and its length; a byte that starts
// no well-formed sequence stands for itself (length 1).
std::pair<unsigned, size_t> codePointAt(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned first = byte(i);
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and
  // above 0xF4 lies nothing in Unicode; all get length 1.
  const size_t length = first < 0xC2 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first <= 0xF4 ? 4 : 1;
  if (length == 1 || i + length > text.size())
    return {first, 1};
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  unsigned value = first & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return {first, 1};
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length. A smaller value is an overlong form: E0 80 80 would give 0.
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return {first, 1};
  return {value, length};
}

} // namespace

// One pass over the input, so the "&" of an entity just written is never encoded again.
std::string EncodeNonAsciiForHtml(std::string_view utf8) {
  std::string encoded;
  encoded.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    switch (c) {
    case '&':
      encoded += "&amp;";
      ++i;
      continue;
    case '<':
      encoded += "&lt;";
      ++i;
      continue;
    case '>':
      encoded += "&gt;";
      ++i;
      continue;
    case '"':
      encoded += "&quot;";
      ++i;
      continue;
    case '\'':
      encoded += "&#39;";
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      encoded += c;
      ++i;
      continue;
    }
    const auto [value, length] = codePointAt(utf8, i);
    char entity[16];
    // The longest entity, "&#1114111;", has 10 characters and fits.
    std::snprintf(entity, sizeof entity, "&#%u;", value);
    encoded += entity;
    i += length;
  }
  return encoded;
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

} // namespace

std::string DecodeBase64Text(std::string_view text) {
  std::string bytes;
  // The lowest `count` bits still wait for output. "TWFu" leaves 6, 4, 2 and 0 waiting and gives
  // "Man"; fewer than 8 left at the end are dropped.
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int value = base64Value(c);
    if (value < 0)
      continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return bytes;
}

std::string HexOfBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative, which would index outside the digits.
    auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}
