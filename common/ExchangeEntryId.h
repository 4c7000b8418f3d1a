// common/ExchangeEntryId.h - an owned copy of a MAPI entry identifier
//
// Entry identifiers travel through settings files and the registry as hexadecimal
// text, two lower-case digits per byte. An entry id compares by its bytes, by the
// object it denotes across the entry-id forms of the store (IsSameObject), or through
// an address book (Compare).
// Failures: Compare traces "ExchangeEntryId::Compare CompareEntryIDs failed 0x%x" and
//   answers false; hex text with a character that is not a hex digit gives an empty
//   entry id and the trace line "ExchangeEntryId refused hex text '%s'" (level 1).
#pragma once

#include "common/SString.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>
#include <vector>

class ExchangeEntryId {
public:
  ExchangeEntryId() = default;
  ExchangeEntryId(const ExchangeEntryId& other);
  ExchangeEntryId(ULONG size, const BYTE* bytes);
  explicit ExchangeEntryId(const char* hexText);
  explicit ExchangeEntryId(const std::string& hexText) : ExchangeEntryId(hexText.c_str()) {}
  virtual ~ExchangeEntryId();

  ExchangeEntryId& operator=(const ExchangeEntryId& other);

  void Assign(const ExchangeEntryId& other);
  void Assign(ULONG size, const BYTE* bytes);
  ULONG GetSize() const { return static_cast<ULONG>(bytes_.size()); }
  // The bytes, or null for an empty entry id.
  const BYTE* GetBytes() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  const BYTE* GetData() const { return GetBytes(); }
  LPENTRYID GetEntryId() const { return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(GetBytes())); }

  // Both have bytes, of the same size and content.
  bool IsEqual(const ExchangeEntryId& other) const;
  // Both have bytes and denote the same object in the size combinations of the store's
  // entry-id forms (equal sizes: all bytes; 40/20, 46/20 and 46/32: the parts that
  // carry the object's identity).
  bool IsSameObject(const ExchangeEntryId& other) const;
  // The address book's CompareEntryIDs says both denote the same object.
  bool Compare(IAddrBook* addressBook, const ExchangeEntryId& other) const;

  SString ToHexString() const;
  // "EEI: %s" with the hex text at level 3.
  void TraceHex() const;

private:
  std::vector<BYTE> bytes_;
};
