// platform/com/unknown.cpp - GUID text forms, GUID creation and the task allocator
//
// Beneath: malloc/free for the task allocator; std::random_device for new GUIDs.

#include "platform/com/unknown.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace platform::com {
namespace {

// Returns 0 to 15, or -1 for anything that is not a hex digit. Taking char32_t lets one function
// serve narrow and wide text, and a negative char becomes a large value that matches no range.
int hexValue(char32_t c) {
  if (c >= '0' && c <= '9')
    return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" with optional braces from any
// character type.
template <typename Char> Result<GUID> parseGuidText(std::basic_string_view<Char> text) {
  // 38 characters means 36 plus two braces. A text with one brace has 37 and falls through to the
  // length check.
  if (text.size() == 38) {
    if (text.front() != Char('{') || text.back() != Char('}'))
      return fail(CO_E_CLASSSTRING, "GUID: braces do not match");
    text = text.substr(1, 36);
  }
  if (text.size() != 36)
    return fail(CO_E_CLASSSTRING, "GUID: wrong length");
  BYTE bytes[16];
  int byteIndex = 0;
  // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen and
  // text[i + 1] stays inside the 36 characters. The 32 digits fill exactly 16 bytes.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != Char('-'))
        return fail(CO_E_CLASSSTRING, "GUID: hyphen expected");
      ++i;
      continue;
    }
    int high = hexValue(static_cast<char32_t>(text[i]));
    int low = hexValue(static_cast<char32_t>(text[i + 1]));
    if (high < 0 || low < 0)
      return fail(CO_E_CLASSSTRING, "GUID: hex digit expected");
    // For example, "B7" gives 11 * 16 + 7 = 183.
    bytes[byteIndex++] = static_cast<BYTE>(high * 16 + low);
    i += 2;
  }
  GUID guid{};
  // The text puts the most significant byte first, so the integers are built by shifting, whatever
  // the machine's byte order: 55 AE A7 3E becomes 0x55AEA73E. Data4 is a byte array and keeps the
  // order of the text.
  guid.Data1 =
      (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | DWORD(bytes[3]);
  guid.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

} // namespace

std::string guidToString(REFGUID g) {
  // The text takes 38 characters and a NUL, so 40 bytes are enough.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::u16string guidToWide(REFGUID guid) {
  std::string narrow = guidToString(guid);
  // The text is pure ASCII, so widening each character gives valid UTF-16.
  return std::u16string(narrow.begin(), narrow.end());
}

Result<GUID> parseGuid(std::string_view text) { return parseGuidText(text); }
Result<GUID> parseGuid(std::u16string_view text) { return parseGuidText(text); }

GUID newGuid() {
  GUID guid{};
  std::random_device source; // the kernel's random source
  // Four 32-bit words are exactly the 16 bytes of a GUID.
  std::uint32_t words[4];
  for (auto &word : words)
    word = source();
  std::memcpy(&guid, words, sizeof guid);
  // These two lines overwrite six of the random bits. A Data3 of 0xA705 becomes 0x4705, and a
  // first Data4 byte of 0xF7 becomes 0xB7.
  guid.Data3 = static_cast<WORD>((guid.Data3 & 0x0FFF) | 0x4000);   // version 4
  guid.Data4[0] = static_cast<BYTE>((guid.Data4[0] & 0x3F) | 0x80); // RFC 4122 variant
  return guid;
}

bool isSameObject(IUnknown *a, IUnknown *b) {
  // Two null pointers count as the same object, and a null never equals a live one.
  if (!a || !b)
    return a == b;
  ComPtr<IUnknown> ua;
  ComPtr<IUnknown> ub;
  // Pointers to different interfaces of one object may differ, but COM requires the same IUnknown
  // pointer each time. The holders release both references on return.
  if (FAILED(a->QueryInterface(IID_IUnknown, ua.putVoid())) ||
      FAILED(b->QueryInterface(IID_IUnknown, ub.putVoid())))
    return false;
  return ua.get() == ub.get();
}

} // namespace platform::com

// malloc(0) may return null, which callers would take for lack of memory, so at least one byte is
// requested.
LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
// A size of 0 could make realloc free the block, so it shrinks to one byte instead. When realloc
// fails, the old block remains valid and still belongs to the caller.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) { return std::realloc(block, size ? size : 1); }
void CoTaskMemFree(LPVOID block) { std::free(block); }

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
  // 39 units hold the 38 characters and the NUL. With less room the buffer is left untouched.
  if (!buffer || cchMax < 39)
    return 0;
  std::string text = platform::com::guidToString(guid);
  for (size_t i = 0; i < text.size(); ++i)
    buffer[i] = static_cast<OLECHAR>(text[i]);
  buffer[text.size()] = 0;
  return static_cast<int>(text.size() + 1);
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR *text) {
  if (!text)
    return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text)
    return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR *text) { return StringFromCLSID(iid, text); }

namespace {
// Shared by CLSIDFromString and IIDFromString, which differ just in the code passed as badText for
// malformed text.
HRESULT bracedGuidFromString(LPCOLESTR text, GUID *out, HRESULT badText) {
  if (!out)
    return E_INVALIDARG;
  // Null text is not an error here: it yields the null GUID.
  if (!text) {
    *out = GUID_NULL;
    return S_OK;
  }
  std::u16string_view view(text);
  // parseGuid also accepts 36 characters without braces. Insisting on 38 excludes that form, since
  // parseGuid then demands both braces. On bad text *out keeps its old value.
  if (view.size() != 38)
    return badText;
  auto parsed = platform::com::parseGuid(view);
  if (!parsed)
    return badText;
  *out = *parsed;
  return S_OK;
}
} // namespace

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  return bracedGuidFromString(text, clsid, CO_E_CLASSSTRING);
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  return bracedGuidFromString(text, iid, E_INVALIDARG);
}

HRESULT CoCreateGuid(GUID *guid) {
  if (!guid)
    return E_INVALIDARG;
  *guid = platform::com::newGuid();
  return S_OK;
}
