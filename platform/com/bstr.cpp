// platform/com/bstr.cpp - BSTR allocation, the Bstr holder and UTF-16 conversion
//
// Beneath: malloc/free. The block is [uint32 byte count][bytes][NUL NUL (+ pad)].

#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr size_t kPrefix = sizeof(std::uint32_t);
// Keeps prefix + text + terminator within the 32-bit counts Windows uses.
constexpr size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max() - 16;

BSTR allocateBytes(const void *source, size_t byteCount) {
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

unsigned char *blockOf(BSTR text) { return reinterpret_cast<unsigned char *>(text) - kPrefix; }

} // namespace

BSTR SysAllocString(const OLECHAR *text) {
  if (!text)
    return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR *text, UINT length) {
  if (length > kMaxBytes / sizeof(OLECHAR))
    return nullptr;
  return allocateBytes(text, size_t(length) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return allocateBytes(bytes, length); }

INT SysReAllocString(BSTR *target, const OLECHAR *text) {
  if (!target)
    return FALSE;
  BSTR fresh = text ? SysAllocString(text) : nullptr;
  if (text && !fresh)
    return FALSE;
  SysFreeString(*target);
  *target = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR *target, const OLECHAR *text, UINT length) {
  if (!target)
    return FALSE;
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

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace platform::com {

std::string wideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    int extra = -1;
    char32_t c = 0;
    if (lead < 0x80) {
      extra = 0;
      c = lead;
    } else if ((lead >> 5) == 6) {
      extra = 1;
      c = lead & 0x1F;
    } else if ((lead >> 4) == 14) {
      extra = 2;
      c = lead & 0x0F;
    } else if ((lead >> 3) == 30) {
      extra = 3;
      c = lead & 0x07;
    }
    bool good = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; good && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80)
        good = false;
      else
        c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed too.
    if (good && ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) ||
                 (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)))
      good = false;
    if (!good) {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    i += static_cast<size_t>(extra) + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

Bstr::Bstr(std::u16string_view text)
    : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}

Bstr Bstr::fromUtf8(std::string_view text) { return Bstr(utf8ToWide(text)); }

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
