// webmail/service/MsgText.cpp - HTML encoding of names, Base64 and hex of tags

#include "webmail/service/MsgText.h"

#include "platform/base/codepage.h"

#include <cstdio>

std::string EncodeNonAsciiForHtml(std::string_view utf8) {
  std::string bytes = platform::utf8ToAnsi(utf8);
  std::string encoded;
  encoded.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
    case '&':
      encoded += "&amp;";
      continue;
    case '<':
      encoded += "&lt;";
      continue;
    case '>':
      encoded += "&gt;";
      continue;
    case '"':
      encoded += "&quot;";
      continue;
    case '\'':
      encoded += "&#39;";
      continue;
    }
    if (byte < 0x80) {
      encoded += c;
      continue;
    }
    char entity[8];
    std::snprintf(entity, sizeof entity, "&#%u;", byte);
    encoded += entity;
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
    auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}
