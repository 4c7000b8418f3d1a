// platform/mapi/prop_value.h - property values owned by the layer, and their conversions
//
// PropValue is how the layer keeps a property between calls: the tag and the value in
// owned members, never pointers into a caller's memory. It converts from a caller's
// SPropValue (checking what outside input can get wrong), to an SPropValue inside a
// MAPI buffer, to and from the bytes kept in the store database, between the 8-bit
// and wide string forms (8-bit text is UTF-8), and it compares values the way
// restrictions and sort orders need.
// Failures: MAPI_E_INVALID_PARAMETER (a null pointer where a count says there is
//   data), MAPI_E_INVALID_TYPE (a type that cannot be kept: PT_OBJECT, PT_NULL,
//   PT_UNSPECIFIED, unknown types), MAPI_E_CORRUPT_DATA (stored bytes that do not
//   decode), MAPI_E_NOT_ENOUGH_MEMORY.
#pragma once

#include "platform/base/result.h"
#include "platform/mapi/mapi_defs.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::mapi {

struct PropValue {
  ULONG tag = PR_NULL;
  // PT_I2, PT_LONG, PT_BOOLEAN (0 or 1), PT_I8, PT_CURRENCY, PT_SYSTIME (FILETIME
  // ticks) and PT_ERROR (the SCODE).
  LONGLONG integer = 0;
  double real = 0; // PT_R4, PT_DOUBLE, PT_APPTIME
  std::string bytes;   // PT_STRING8 (UTF-8, no terminator), PT_BINARY, PT_CLSID (16 bytes)
  std::u16string wide; // PT_UNICODE
  std::vector<LONGLONG> integers;     // multi-valued integer types
  std::vector<double> reals;          // multi-valued real types
  std::vector<std::string> byteList;  // multi-valued 8-bit strings, binaries, GUIDs
  std::vector<std::u16string> wideList; // multi-valued wide strings

  ULONG type() const { return PROP_TYPE(tag); }
  bool isError() const { return type() == PT_ERROR; }
  bool isMultiValued() const { return (type() & MV_FLAG) != 0; }
  // The number of values of a multi-valued property (1 for single values).
  size_t count() const;

  bool operator==(const PropValue &other) const = default;
};

PropValue makeLong(ULONG tag, LONG value);
PropValue makeBool(ULONG tag, bool value);
PropValue makeI8(ULONG tag, LONGLONG value);
PropValue makeTime(ULONG tag, ULONGLONG fileTimeTicks);
PropValue makeString(ULONG tag, std::string_view utf8); // PT_STRING8 or PT_UNICODE by tag
PropValue makeBinary(ULONG tag, std::string_view bytes);
PropValue makeError(ULONG tag, SCODE error); // tag's id with PT_ERROR
PropValue makeGuid(ULONG tag, const GUID &guid);

// True when a value of this type can be stored (not PT_OBJECT, PT_NULL, PT_ERROR...).
bool isStorableType(ULONG type);

// Copies a caller's value, checking counts and pointers.
HRESULT propValueFromSPropValue(const SPropValue &in, PropValue *out);

// Fills *out from `in`, allocating strings and arrays with MAPIAllocateMore on `root`.
HRESULT copyToSPropValue(const PropValue &in, SPropValue *out, void *root);

// PropCopyMore's job: a deep copy of one SPropValue with its data on `root`.
HRESULT copySPropValue(const SPropValue &in, SPropValue *out, void *root);

// The stored form and back. The tag is kept beside the bytes, so only the value goes.
std::string encodeValue(const PropValue &value);
HRESULT decodeValue(ULONG tag, std::string_view bytes, PropValue *out);

// Bytes of the value as RES_SIZE and message sizes count them (strings with their
// terminator, as MAPI counts them).
ULONG valueSize(const PropValue &value);

// The value in the form `wantedType`: the same when it already is, 8-bit and wide
// strings (single or multi-valued) converted into each other. False when the types
// cannot be converted.
bool convertToType(const PropValue &in, ULONG wantedType, PropValue *out);

// Orders two values of one type (after conversion). Strings and binaries compare by
// content; `ignoreCase` folds ASCII letters of strings. Values of different types
// order by type. Multi-valued values compare element by element.
int compareValues(const PropValue &a, const PropValue &b, bool ignoreCase);

// The 8-bit text of a string value of either form (empty for other types).
std::string stringOf(const PropValue &value);

} // namespace platform::mapi
