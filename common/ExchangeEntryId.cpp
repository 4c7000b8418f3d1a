// common/ExchangeEntryId.cpp - entry identifiers: copies, comparisons, hex text

#include "common/ExchangeEntryId.h"

#include "common/ExecutionTrace.h"

#include <cstring>

namespace {

// Keeps an entry identifier as an owned byte vector, filled from raw bytes, from another
// identifier or from hex text, and gives it back as bytes or hex. An identifier without bytes
// stands for "none": IsEqual and IsSameObject answer false for it, even against another empty one.
// IsSameObject works on the bytes alone, while Compare leaves the decision to an address book.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Bytes [thisFrom, thisFrom+n) of a against [otherFrom, otherFrom+n) of b.
bool sameRange(const BYTE* a, size_t thisFrom, const BYTE* b, size_t otherFrom, size_t n) {
  return std::memcmp(a + thisFrom, b + otherFrom, n) == 0;
}

} // namespace

ExchangeEntryId::ExchangeEntryId(const ExchangeEntryId& other) : bytes_(other.bytes_) {}

ExchangeEntryId::ExchangeEntryId(ULONG size, const BYTE* bytes) { Assign(size, bytes); }

ExchangeEntryId::ExchangeEntryId(const char* hexText) {
  std::string text = hexText ? hexText : "";
  if (text.size() < 2)
    return;
  // An odd last digit is ignored; any character that is no hex digit refuses the text,
  // so a damaged settings value never becomes a different entry id.
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() / 2);
  // Two digits make one byte, the high one first: "4f" gives 4 * 16 + 15 = 79. The bound i + 1
  // keeps the second digit inside the text.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = hexDigit(text[i]);
    int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      Trace(1, "ExchangeEntryId refused hex text '%s'", text.c_str());
      return;
    }
    bytes.push_back(static_cast<BYTE>(high * 16 + low));
  }
  // The pair loop never reaches an odd last character, so it is checked here: "4f7" gives the one
  // byte 0x4f, "4fz" is refused.
  if (text.size() % 2 && hexDigit(text.back()) < 0) {
    Trace(1, "ExchangeEntryId refused hex text '%s'", text.c_str());
    return;
  }
  // Bytes are stored only after the whole text has passed, so a refusal halfway leaves the
  // identifier empty and not cut short.
  bytes_ = std::move(bytes);
}

ExchangeEntryId::~ExchangeEntryId() = default;

ExchangeEntryId& ExchangeEntryId::operator=(const ExchangeEntryId& other) {
  Assign(other);
  return *this;
}

void ExchangeEntryId::Assign(const ExchangeEntryId& other) {
  if (this != &other)
    bytes_ = other.bytes_;
}

void ExchangeEntryId::Assign(ULONG size, const BYTE* bytes) {
  if (size && bytes)
    bytes_.assign(bytes, bytes + size);
  else
    bytes_.clear();
}

bool ExchangeEntryId::IsEqual(const ExchangeEntryId& other) const {
  return !bytes_.empty() && !other.bytes_.empty() && bytes_ == other.bytes_;
}

bool ExchangeEntryId::IsSameObject(const ExchangeEntryId& other) const {
  if (bytes_.empty() || other.bytes_.empty())
    return false;
  size_t mine = bytes_.size(), theirs = other.bytes_.size();
  const BYTE* a = bytes_.data();
  const BYTE* b = other.bytes_.data();
  if (mine == theirs)
    return sameRange(a, 0, b, 0, mine);
  // Mixed sizes are compared only with this identifier as the longer one. Each range ends within
  // its buffer: 24 + 16 = 40 here, 38 + 8 = 46 and 26 + 6 = 32 below.
  if (mine == 40 && theirs == 20)
    return sameRange(a, 24, b, 0, 16);
  if (mine == 46 && theirs == 20)
    return sameRange(a, 38, b, 2, 8);
  if (mine == 46 && theirs == 32)
    return sameRange(a, 38, b, 26, 6);
  return false;
}

bool ExchangeEntryId::Compare(IAddrBook* addressBook, const ExchangeEntryId& other) const {
  if (!addressBook)
    return false;
  ULONG result = 0;
  HRESULT hr = addressBook->CompareEntryIDs(GetSize(), GetEntryId(), other.GetSize(),
                                            other.GetEntryId(), 0, &result);
  if (FAILED(hr)) {
    Trace(1, "ExchangeEntryId::Compare CompareEntryIDs failed 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  return result != 0;
}

SString ExchangeEntryId::ToHexString() const {
  static const char kDigits[] = "0123456789abcdef";
  SString text;
  text.reserve(bytes_.size() * 2);
  for (BYTE b : bytes_) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

void ExchangeEntryId::TraceHex() const { Trace(3, "EEI: %s", ToHexString().c_str()); }
