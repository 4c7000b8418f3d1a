// platform/com/bstr.cpp - BSTR allocation and the Bstr holder
//
// Beneath: malloc/free. The block is [uint32 byte count][bytes][NUL NUL (+ pad)].

#include "platform/com/bstr.h"

#include "platform/base/codepage.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Four bytes between the start of the malloc block and the address handed out as the BSTR.
// Allocation, length lookup and freeing must all agree on it.
constexpr size_t kPrefix = sizeof(std::uint32_t);
// Keeps prefix + text + terminator within the 32-bit counts Windows uses.
constexpr size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max() - 16;

// The one place where BSTR blocks are made. For u"abc" the count is 6, malloc gets 4 + 6 + 3 = 13
// bytes, and the result points 4 bytes into the block. A null source gives zero-filled text rather
// than a failure.
BSTR allocateBytes(const void *source, size_t byteCount) {
  // This check comes first because the sum passed to malloc and the 32-bit cast of the count both
  // depend on it: even at the limit, adding 7 bytes stays below 2^32.
  if (byteCount > kMaxBytes)
    return nullptr;
  // Three spare bytes: a NUL unit after an even count, or a pad byte and a NUL unit
  // after an odd one.
  auto *block = static_cast<unsigned char *>(std::malloc(kPrefix + byteCount + 3));
  if (!block)
    return nullptr;
  auto count = static_cast<std::uint32_t>(byteCount);
  std::memcpy(block, &count, kPrefix);
  if (source)
    std::memcpy(block + kPrefix, source, byteCount);
  else
    std::memset(block + kPrefix, 0, byteCount);
  std::memset(block + kPrefix + byteCount, 0, 3);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

// Valid only for a non-null pointer that allocateBytes returned; callers test for null first, and
// free() needs exactly this address.
unsigned char *blockOf(BSTR text) { return reinterpret_cast<unsigned char *>(text) - kPrefix; }

} // namespace

BSTR SysAllocString(const OLECHAR *text) {
  if (!text)
    return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR *text, UINT length) {
  // Compares in units, before the multiplication, so the byte count cannot exceed the limit: at
  // most 2147483639 units pass.
  if (length > kMaxBytes / sizeof(OLECHAR))
    return nullptr;
  return allocateBytes(text, size_t(length) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return allocateBytes(bytes, length); }

// Null text is a valid request: *target becomes null and the result is TRUE. The *target slot must
// already hold null or a live BSTR, since it is freed.
INT SysReAllocString(BSTR *target, const OLECHAR *text) {
  if (!target)
    return FALSE;
  BSTR fresh = text ? SysAllocString(text) : nullptr;
  if (text && !fresh)
    return FALSE;
  // Freed only after the copy exists, so text may point into the old string, and a failed
  // allocation leaves *target as it was.
  SysFreeString(*target);
  *target = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR *target, const OLECHAR *text, UINT length) {
  if (!target)
    return FALSE;
  // Unlike SysReAllocString, null text here still allocates: the new string has length zero units.
  BSTR fresh = SysAllocStringLen(text, length);
  if (!fresh)
    return FALSE;
  SysFreeString(*target);
  *target = fresh;
  return TRUE;
}

void SysFreeString(BSTR text) {
  if (text)
    std::free(blockOf(text));
}

UINT SysStringByteLen(BSTR text) {
  if (!text)
    return 0;
  std::uint32_t count;
  std::memcpy(&count, blockOf(text), kPrefix);
  return count;
}

// Integer division drops an odd last byte, so a 5-byte string counts as 2 units.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace platform::com {

std::string wideToUtf8(std::u16string_view text) { return utf16ToUtf8(text); }

std::u16string utf8ToWide(std::string_view text) { return utf8ToUtf16(text); }

Bstr::Bstr(std::u16string_view text)
    : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}

Bstr Bstr::fromUtf8(std::string_view text) { return Bstr(utf8ToWide(text)); }

// Copies by byte count, not by units or up to a NUL, so embedded NULs and an odd last byte
// survive. A null source stays null.
Bstr::Bstr(const Bstr &other) {
  if (other.text_)
    text_ =
        SysAllocStringByteLen(reinterpret_cast<LPCSTR>(other.text_), SysStringByteLen(other.text_));
}

Bstr &Bstr::operator=(const Bstr &other) {
  if (this != &other) {
    Bstr copy(other);
    std::swap(text_, copy.text_);
  }
  return *this;
}

// detach() empties other before attach() frees the string held here, so the BSTR has one owner
// throughout.
Bstr &Bstr::operator=(Bstr &&other) noexcept {
  if (this != &other)
    attach(other.detach());
  return *this;
}

HRESULT Bstr::copyTo(BSTR *out) const {
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (!text_)
    return S_OK;
  *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text_), SysStringByteLen(text_));
  return *out ? S_OK : E_OUTOFMEMORY;
}

} // namespace platform::com
