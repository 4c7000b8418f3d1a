// common/ExchangeEntryId.h - an owned copy of an entry identifier and its hex text form
//
// Entry identifiers travel in settings files and the registry as lower-case hex text,
// two digits per byte. This holds the bytes, compares them and converts to and from
// that text. (The address-book comparison and the trace of the text come with the MAPI
// layer.)
// Failures: none; hex text that is too short gives an empty identifier.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <vector>

class ExchangeEntryId {
public:
  ExchangeEntryId() = default;
  ExchangeEntryId(ULONG size, const BYTE* bytes);
  // Text shorter than two characters gives an empty identifier; otherwise each pair of
  // characters is one byte and an odd last digit is ignored. A pair that does not start
  // with hex digits reads as the value of the digits it does start with (none: 0).
  explicit ExchangeEntryId(std::string_view hexText);
  ExchangeEntryId(const ExchangeEntryId&) = default;
  ExchangeEntryId& operator=(const ExchangeEntryId&) = default;
  virtual ~ExchangeEntryId() = default;

  void Assign(const ExchangeEntryId& other) { bytes_ = other.bytes_; }
  ULONG GetSize() const { return static_cast<ULONG>(bytes_.size()); }
  // Null when the identifier is empty.
  const BYTE* GetBytes() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  // True when both have bytes and they are the same.
  bool IsEqual(const ExchangeEntryId& other) const;
  // "%02x" per byte, no separators; empty for an empty identifier.
  std::string ToHexString() const;

private:
  std::vector<BYTE> bytes_;
};
