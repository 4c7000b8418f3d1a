// platform/com/bstr.h - BSTR, the automation string, and its holder
//
// A BSTR points at UTF-16 text that is preceded by a 4-byte byte count and followed by
// a NUL unit, as on Windows: SysStringLen reads the prefix, so the text may hold NULs,
// and SysAllocStringByteLen may leave an odd byte count. A null BSTR is a valid empty
// string for every call here. Bstr owns one BSTR (CComBSTR's role) and converts to and
// from UTF-8, the encoding of the layer's 8-bit strings.
// Failures: the Sys* allocators return null when out of memory or when a length does
//   not fit the 32-bit prefix; SysReAllocString* return FALSE then.
#pragma once

#include "platform/com/unknown.h"

#include <string>
#include <string_view>

using BSTR = OLECHAR *;
using LPBSTR = BSTR *;

// New BSTR copying the NUL-terminated text; null text gives null.
BSTR SysAllocString(const OLECHAR *text);
// New BSTR of `length` units copied from text (uninitialised but NUL-ended when text
// is null).
BSTR SysAllocStringLen(const OLECHAR *text, UINT length);
// New BSTR of `length` bytes copied from `bytes` (uninitialised when null), followed by
// a NUL unit; SysStringLen then gives length / 2.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
// Replace *target with a new copy; the old string is freed. FALSE on no memory.
INT SysReAllocString(BSTR *target, const OLECHAR *text);
INT SysReAllocStringLen(BSTR *target, const OLECHAR *text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

namespace platform::com {

// UTF-16 <-> UTF-8. Unpaired surrogates and malformed UTF-8 become U+FFFD.
std::string wideToUtf8(std::u16string_view text);
std::u16string utf8ToWide(std::string_view text);

// The text of a BSTR (its full prefix length, NULs included), empty for null.
inline std::u16string_view bstrView(BSTR text) {
  return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

// Owner of one BSTR. Copying copies the string; the destructor frees it.
class Bstr {
public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text);
  explicit Bstr(const OLECHAR *text) : text_(SysAllocString(text)) {}
  static Bstr fromUtf8(std::string_view text);
  Bstr(const Bstr &other);
  Bstr(Bstr &&other) noexcept : text_(other.detach()) {}
  Bstr &operator=(const Bstr &other);
  Bstr &operator=(Bstr &&other) noexcept;
  ~Bstr() { SysFreeString(text_); }

  BSTR get() const { return text_; }
  operator BSTR() const { return text_; }
  // Frees what is held and gives the address to fill as an out parameter.
  BSTR *put() {
    reset();
    return &text_;
  }
  void attach(BSTR text) {
    reset();
    text_ = text;
  }
  BSTR detach() { return std::exchange(text_, nullptr); }
  void reset() { SysFreeString(std::exchange(text_, nullptr)); }
  // A new copy for an out parameter (null stays null); E_OUTOFMEMORY when it fails.
  HRESULT copyTo(BSTR *out) const;

  UINT length() const { return SysStringLen(text_); }
  bool empty() const { return length() == 0; }
  bool isNull() const { return text_ == nullptr; }
  std::u16string_view view() const { return bstrView(text_); }
  std::string toUtf8() const { return wideToUtf8(view()); }

private:
  BSTR text_ = nullptr;
};

} // namespace platform::com
