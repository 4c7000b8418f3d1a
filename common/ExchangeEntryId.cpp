// common/ExchangeEntryId.cpp - entry identifier bytes and their hex text

#include "common/ExchangeEntryId.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// One "%02x" field: up to two leading hex digits.
BYTE pairValue(char first, char second) {
  int high = hexDigit(first);
  if (high < 0)
    return 0;
  int low = hexDigit(second);
  if (low < 0)
    return static_cast<BYTE>(high);
  return static_cast<BYTE>(high * 16 + low);
}

} // namespace

ExchangeEntryId::ExchangeEntryId(ULONG size, const BYTE* bytes) {
  if (bytes && size > 0)
    bytes_.assign(bytes, bytes + size);
}

ExchangeEntryId::ExchangeEntryId(std::string_view hexText) {
  if (hexText.size() < 2)
    return;
  bytes_.reserve(hexText.size() / 2);
  for (size_t i = 0; i + 1 < hexText.size(); i += 2)
    bytes_.push_back(pairValue(hexText[i], hexText[i + 1]));
}

bool ExchangeEntryId::IsEqual(const ExchangeEntryId& other) const {
  return !bytes_.empty() && !other.bytes_.empty() && bytes_ == other.bytes_;
}

std::string ExchangeEntryId::ToHexString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes_.size() * 2);
  for (BYTE b : bytes_) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}
