// platform/base/codepage.cpp - UTF-8/UTF-16 by hand, other code pages over iconv

#include "platform/base/codepage.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;
// U+FFFF is a Unicode noncharacter, so the marker can't be mistaken for the mapping of a real
// character. It fits in the same 16-bit table cell and needs no separate flag.
constexpr char16_t kUnmapped = 0xFFFF; // table marker: byte has no character
constexpr UINT kOemCodePage = 437;

// ---- UTF-8 and UTF-16 ----

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Takes a code point no higher than U+10FFFF, so that after the subtraction 20 bits are left, ten
// for each surrogate. U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives D83D DE00.
void appendCodePoint(std::u16string &out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
    return;
  }
  cp -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (cp >> 10));
  out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
}

// Decodes UTF-8; an ill-formed sequence is replaced by one U+FFFD per maximal
// subpart (as Windows does), or ends the conversion when `strict`.
bool decodeUtf8(std::string_view in, bool strict, std::u16string &out) {
  const auto *s = reinterpret_cast<const unsigned char *>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    // A length of 0 stays for bytes that can't begin a sequence: a stray continuation byte, C0, C1
    // and F5 upwards. They count as invalid below without a second byte being read.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0)
        low = 0xA0; // no overlong forms
      if (lead == 0xED)
        high = 0x9F; // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F; // nothing past U+10FFFF
    }
    size_t taken = 1;
    bool valid = length != 0;
    while (valid && taken < length) {
      if (i + taken >= n) {
        valid = false;
        break;
      }
      const unsigned char next = s[i + taken];
      // Only the second byte has a narrowed range, set by the lead byte; later bytes may be any
      // continuation byte. This rejects E0 80 and ED A0 at their second byte, before a code point
      // is built from them.
      const bool inRange = taken == 1 ? next >= low && next <= high : isContinuation(next);
      if (!inRange) {
        valid = false;
        break;
      }
      // Each continuation byte adds six low bits. E2 82 AC runs 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
      ++taken;
    }
    if (!valid) {
      if (strict)
        return false;
      out += kReplacement;
      // Skips the lead and the continuation bytes accepted so far, but not the byte that broke the
      // sequence, which is read again as a possible lead. E2 82 41 gives one U+FFFD and then "A".
      // `taken` is at least 1, so the loop moves forward even on a bad lead.
      i += taken;
      continue;
    }
    appendCodePoint(out, cp);
    i += length;
  }
  return true;
}

// Encodes UTF-16 as UTF-8; a lone surrogate becomes U+FFFD, or fails when `strict`.
bool encodeUtf8(std::u16string_view in, bool strict, std::string &out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A pair is a high surrogate followed directly by a low one. A low surrogate met first, or a
      // high one at the end of the text, counts as lone.
      const bool paired =
          cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF;
      if (!paired) {
        if (strict)
          return false;
        cp = kReplacement;
      } else {
        // Undoes the split in appendCodePoint: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        // The low half is consumed here, or the next round would take it for a lone surrogate.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

// ---- Code pages over iconv ----

std::string iconvNameOf(UINT codePage) {
  // Turns Windows page numbers into names iconv knows. The ISO 8859 pages sit at 28590 plus their
  // part number, so 28592 becomes ISO-8859-2; numbers without a rule of their own become "CP" and
  // the number, and iconv_open decides whether such a page exists.
  if (codePage == 20127)
    return "ASCII";
  if (codePage >= 28591 && codePage <= 28599)
    return "ISO-8859-" + std::to_string(codePage - 28590);
  if (codePage == 28605)
    return "ISO-8859-15";
  if (codePage == 20866)
    return "KOI8-R";
  return "CP" + std::to_string(codePage);
}

// Owns an iconv descriptor.
class Converter {
public:
  // iconv_open takes the target encoding first. On failure it returns the value -1 cast to
  // iconv_t, so callers check ok() before using get().
  Converter(const std::string &to, const std::string &from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  // A copy would close the same descriptor twice. The descriptor also carries shift state, so each
  // conversion opens its own.
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;
  ~Converter() {
    if (ok())
      iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

private:
  iconv_t cd_;
};

enum class ByteKind { Character, Undefined, LeadByte };

// Converts one byte alone; a stateful module (CP1255, CP1258) is flushed.
ByteKind convertByte(const Converter &toWide, unsigned char byte, char16_t &wide) {
  // With null buffers iconv only returns to its initial state, so nothing left from the previous
  // byte affects this one.
  iconv(toWide.get(), nullptr, nullptr, nullptr, nullptr);
  char in[1] = {static_cast<char>(byte)};
  char16_t out[4] = {};
  char *inPtr = in;
  size_t inLeft = 1;
  char *outPtr = reinterpret_cast<char *>(out);
  size_t outLeft = sizeof out;
  const size_t r = iconv(toWide.get(), &inPtr, &inLeft, &outPtr, &outLeft);
  // EINVAL means the input stopped inside a sequence, which for a one-byte input means that more
  // bytes must follow. Other errors mean the byte has no character.
  if (r == static_cast<size_t>(-1))
    return errno == EINVAL ? ByteKind::LeadByte : ByteKind::Undefined;
  // These modules hold back a letter in case a combining mark follows. Without the flush the
  // output would be empty and the letter would be counted as undefined.
  iconv(toWide.get(), nullptr, nullptr, &outPtr, &outLeft);
  if (sizeof out - outLeft != sizeof(char16_t))
    return ByteKind::Undefined; // more than one unit: not a simple mapping
  wide = out[0];
  return ByteKind::Character;
}

// When singleByte is false, only number and iconvName may be used: the tables are then partly
// filled or cleared, and text goes through iconv each time.
struct CodePage {
  UINT number = 0;
  std::string iconvName;
  bool singleByte = true;
  // Single-byte pages only: kUnmapped where the byte has no character.
  char16_t toWide[256] = {};
  std::unordered_map<char16_t, unsigned char> toByte;
};

// Learns the page by converting each byte value alone. Returns null when iconv doesn't know the
// name.
std::unique_ptr<CodePage> buildCodePage(UINT number) {
  auto page = std::make_unique<CodePage>();
  page->number = number;
  page->iconvName = iconvNameOf(number);
  Converter toWide("UTF-16LE", page->iconvName);
  if (!toWide.ok())
    return nullptr;
  for (int byte = 0; byte < 256; ++byte) {
    char16_t wide = kUnmapped;
    const ByteKind kind = convertByte(toWide, static_cast<unsigned char>(byte), wide);
    // A single lead byte makes the whole page multi-byte, and probing stops there. In CP932 this
    // happens at 0x81, the first lead byte of its two-byte characters.
    if (kind == ByteKind::LeadByte) {
      page->singleByte = false;
      page->toByte.clear();
      return page;
    }
    if (kind == ByteKind::Undefined && byte >= 0x80 && byte <= 0x9F)
      wide = static_cast<char16_t>(byte); // Windows' tables keep C1 holes as C1 controls
    page->toWide[byte] = wide;
    // emplace keeps the first entry, so if two bytes decode to the same character, it encodes to
    // the lower one.
    if (wide != kUnmapped)
      page->toByte.emplace(wide, static_cast<unsigned char>(byte));
  }
  return page;
}

// Loaded code pages, built on first use; null entries for pages iconv lacks.
// gPagesMutex guards the map; pages are immutable once built and never freed.
struct PageCache {
  // Held during a build as well as a lookup, so concurrent first uses build a page once and the
  // others wait.
  std::mutex mutex;
  std::map<UINT, std::unique_ptr<CodePage>> pages;
};

PageCache &pageCache() {
  static PageCache *cache = new PageCache; // never destroyed: late conversions
  return *cache;
}

// The pointer stays valid after the lock is released, because entries are neither erased nor
// replaced. A failed build is remembered as null, so an unknown page costs one iconv_open rather
// than one per call.
const CodePage *findCodePage(UINT number) {
  PageCache &cache = pageCache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.pages.find(number);
  if (it == cache.pages.end())
    it = cache.pages.emplace(number, buildCodePage(number)).first;
  return it->second.get();
}

bool decodeSingleByte(const CodePage &page, std::string_view in, bool strict, std::u16string &out) {
  for (char c : in) {
    const char16_t wide = page.toWide[static_cast<unsigned char>(c)];
    if (wide == kUnmapped) {
      if (strict)
        return false;
      out += kReplacement;
      continue;
    }
    out += wide;
  }
  return true;
}

// A character the page lacks is not a failure: it gives defaultChar and sets usedDefault, which is
// never cleared here, so the caller starts it at false.
bool encodeSingleByte(const CodePage &page, std::u16string_view in, char defaultChar,
                      bool &usedDefault, std::string &out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t wide = in[i];
    // The shortcut avoids the hash lookup for ASCII, but only where the page maps that byte to
    // itself. An EBCDIC page such as CP037 has another character at 0x41, so "A" goes through
    // toByte there.
    if (wide < 0x80 && page.toWide[wide] == wide) {
      out += static_cast<char>(wide);
      continue;
    }
    auto it = page.toByte.find(wide);
    if (it != page.toByte.end()) {
      out += static_cast<char>(it->second);
      continue;
    }
    // A surrogate pair is one character: one default character for both halves.
    if (wide >= 0xD800 && wide <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF)
      ++i;
    out += defaultChar;
    usedDefault = true;
  }
  return true;
}

// Multi-byte pages stream through iconv; an invalid byte becomes U+FFFD (one per
// byte) and a lead byte cut off at the end one U+FFFD.
bool decodeMultiByte(const CodePage &page, std::string_view in, bool strict, std::u16string &out) {
  Converter toWide("UTF-16LE", page.iconvName);
  if (!toWide.ok())
    return false;
  char *inPtr = const_cast<char *>(in.data());
  size_t inLeft = in.size();
  char16_t buffer[256];
  while (inLeft > 0) {
    char *outPtr = reinterpret_cast<char *>(buffer);
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(toWide.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    // Saved at once, since the append below may allocate and change errno.
    const int error = errno;
    // Appended before the result is examined, because iconv may have converted part of the input
    // before it stopped. On E2BIG the buffer is merely full, and the next round goes on from where
    // inPtr now stands.
    out.append(buffer, (sizeof buffer - outLeft) / sizeof(char16_t));
    if (r != static_cast<size_t>(-1) || error == E2BIG)
      continue;
    if (strict)
      return false;
    out += kReplacement;
    if (error == EINVAL)
      break; // incomplete sequence at the end
    // iconv leaves inPtr at the start of the invalid sequence. Dropping one byte and resetting the
    // state lets the byte after it be read afresh, as a character of its own or as a new lead.
    ++inPtr;
    --inLeft;
    iconv(toWide.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return true;
}

bool encodeMultiByte(const CodePage &page, std::u16string_view in, char defaultChar,
                     bool &usedDefault, std::string &out) {
  Converter toBytes(page.iconvName, "UTF-16LE");
  if (!toBytes.ok())
    return false;
  char *inPtr = reinterpret_cast<char *>(const_cast<char16_t *>(in.data()));
  size_t inLeft = in.size() * sizeof(char16_t);
  char buffer[512];
  while (inLeft > 0) {
    char *outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(toBytes.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    out.append(buffer, sizeof buffer - outLeft);
    if (r != static_cast<size_t>(-1) || error == E2BIG)
      continue;
    // Reached when the page lacks the character or the UTF-16 is ill-formed. inPtr then stands at
    // the unit that failed, which the code below must step over or the loop would never end.
    out += defaultChar;
    usedDefault = true;
    size_t skip = sizeof(char16_t);
    char16_t unit = 0;
    // inPtr is a char pointer, so the unit is copied out rather than read through a cast. A full
    // surrogate pair is skipped as four bytes and so yields one default character, as in
    // encodeSingleByte.
    std::memcpy(&unit, inPtr, sizeof unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
      char16_t next = 0;
      std::memcpy(&next, inPtr + sizeof(char16_t), sizeof next);
      if (next >= 0xDC00 && next <= 0xDFFF)
        skip *= 2;
    }
    skip = std::min(skip, inLeft);
    inPtr += skip;
    inLeft -= skip;
    iconv(toBytes.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Has to follow the last input: iconv writes here what it still holds back, or the bytes that
  // return to the initial shift state.
  char *outPtr = buffer;
  size_t outLeft = sizeof buffer;
  iconv(toBytes.get(), nullptr, nullptr, &outPtr, &outLeft); // stateful pages
  out.append(buffer, sizeof buffer - outLeft);
  return true;
}

// ---- The ANSI code page ----

std::atomic<UINT> gAnsiCodePage{0}; // 0: not yet chosen

// Turns the selector values into a real page number before flags are checked. Other numbers pass
// unchanged, and unknown ones fail later in findCodePage.
UINT resolve(UINT codePage) {
  if (codePage == CP_ACP || codePage == CP_THREAD_ACP)
    return ansiCodePage();
  if (codePage == CP_OEMCP)
    return kOemCodePage;
  return codePage;
}

// Also loads the page into the cache as a side effect. UTF-8 is answered first because it is
// converted by hand and needs no table.
bool isUsable(UINT codePage) { return codePage == CP_UTF8 || findCodePage(codePage) != nullptr; }

UINT ansiFromEnvironment() {
  const char *text = std::getenv(kAnsiCodePageVariable);
  if (!text || !*text)
    return kDefaultAnsiCodePage;
  char *end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // The whole text must be a number, so "1252x" is refused. Values up to CP_THREAD_ACP are
  // selectors, not pages, and the upper bound is checked before the cast to UINT could cut off
  // high bits; 65001 still passes.
  if (*end == '\0' && value > CP_THREAD_ACP && value < 0x10000 &&
      isUsable(static_cast<UINT>(value)))
    return static_cast<UINT>(value);
  diagnostic(std::string("codepage: ") + kAnsiCodePageVariable + "=" + text +
             ": unusable code page: using 1252");
  return kDefaultAnsiCodePage;
}

// ---- Shared steps of the two Windows calls ----

int failWith(DWORD error) {
  SetLastError(error);
  return 0;
}

// Returns false so that it can stand after "||": the last error is set only when the conversion on
// the left has failed.
bool failed(DWORD error) {
  SetLastError(error);
  return false;
}

// Converts `in` for MultiByteToWideChar; false with the last error set.
bool toWide(UINT codePage, std::string_view in, bool strict, std::u16string &out) {
  if (codePage == CP_UTF8) {
    return decodeUtf8(in, strict, out) || failed(ERROR_NO_UNICODE_TRANSLATION);
  }
  const CodePage *page = findCodePage(codePage);
  if (!page)
    return failed(ERROR_INVALID_PARAMETER);
  const bool ok = page->singleByte ? decodeSingleByte(*page, in, strict, out)
                                   : decodeMultiByte(*page, in, strict, out);
  return ok || failed(ERROR_NO_UNICODE_TRANSLATION);
}

// `strict` matters only for UTF-8. WideCharToMultiByte refuses WC_ERR_INVALID_CHARS for other
// pages before coming here.
bool toBytes(UINT codePage, std::u16string_view in, bool strict, char defaultChar,
             bool &usedDefault, std::string &out) {
  if (codePage == CP_UTF8) {
    return encodeUtf8(in, strict, out) || failed(ERROR_NO_UNICODE_TRANSLATION);
  }
  const CodePage *page = findCodePage(codePage);
  if (!page)
    return failed(ERROR_INVALID_PARAMETER);
  const bool ok = page->singleByte ? encodeSingleByte(*page, in, defaultChar, usedDefault, out)
                                   : encodeMultiByte(*page, in, defaultChar, usedDefault, out);
  return ok || failed(ERROR_INVALID_PARAMETER);
}

// Delivers a converted result by Windows' size rules.
template <typename Unit, typename String>
int deliver(const String &converted, Unit *destination, int destinationSize) {
  // Checked before the cast, since the Windows calls return an int count. The size query comes
  // next, ahead of the capacity test, because a destination size of 0 would otherwise fail as too
  // small.
  if (converted.size() > static_cast<size_t>(0x7FFFFFFF))
    return failWith(ERROR_INVALID_PARAMETER);
  const int needed = static_cast<int>(converted.size());
  if (destinationSize == 0)
    return needed;
  if (needed > destinationSize)
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(destination, converted.data(), converted.size() * sizeof(Unit));
  return needed;
}

} // namespace

bool setAnsiCodePage(UINT codePage) {
  // Selectors are refused because resolve would hand them on as if they were pages, and a stored 0
  // would read as "not yet chosen".
  if (codePage <= CP_THREAD_ACP || !isUsable(codePage))
    return false;
  gAnsiCodePage.store(codePage);
  return true;
}

UINT ansiCodePage() {
  UINT current = gAnsiCodePage.load();
  if (current != 0)
    return current;
  const UINT chosen = ansiFromEnvironment();
  // A concurrent first use or setAnsiCodePage may have won; keep theirs.
  if (gAnsiCodePage.compare_exchange_strong(current, chosen))
    return chosen;
  return current;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // The result can be ignored: without `strict`, decodeUtf8 has no path that returns false.
  decodeUtf8(text, false, out);
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  encodeUtf8(text, false, out);
  return out;
}

std::string ansiToUtf8(std::string_view text) {
  std::u16string wide;
  // Fails only when the page can't be loaded; the bytes are then handed back unconverted.
  if (!toWide(ansiCodePage(), text, false, wide))
    return std::string(text);
  return utf16ToUtf8(wide);
}

std::string utf8ToAnsi(std::string_view text) {
  std::string out;
  bool usedDefault = false;
  // Goes through UTF-16, so ill-formed UTF-8 becomes U+FFFD first and then "?" on a page without
  // that character. With UTF-8 as the ANSI page the "?" is unused and U+FFFD stays.
  if (!toBytes(ansiCodePage(), utf8ToUtf16(text), false, '?', usedDefault, out))
    return std::string(text);
  return out;
}

} // namespace platform

UINT GetACP() { return platform::ansiCodePage(); }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength,
                        LPWSTR wide, int wideSize) {
  using namespace platform;
  if (!multiByte || multiByteLength == 0 || multiByteLength < -1 || wideSize < 0 ||
      (wideSize > 0 && !wide))
    return failWith(ERROR_INVALID_PARAMETER);
  // Resolved before the flag check, so that CP_ACP follows the UTF-8 rules when the ANSI page is
  // UTF-8.
  const UINT page = resolve(codePage);
  // Of these flags only MB_ERR_INVALID_CHARS changes the result; the others are accepted without
  // effect.
  const DWORD allowed =
      page == CP_UTF8 ? MB_ERR_INVALID_CHARS
                      : MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  if ((flags & ~allowed) != 0)
    return failWith(ERROR_INVALID_FLAGS);
  // The added 1 takes in the terminator: "AB" with length -1 converts to three units, so a
  // destination of two is too small.
  const size_t length =
      multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteLength);
  std::u16string converted;
  if (!toWide(page, std::string_view(multiByte, length), (flags & MB_ERR_INVALID_CHARS) != 0,
              converted))
    return 0;
  return deliver(converted, wide, wideSize);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteSize, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  using namespace platform;
  if (!wide || wideLength == 0 || wideLength < -1 || multiByteSize < 0 ||
      (multiByteSize > 0 && !multiByte))
    return failWith(ERROR_INVALID_PARAMETER);
  const UINT page = resolve(codePage);
  if (page == CP_UTF8 && (defaultChar || usedDefaultChar))
    return failWith(ERROR_INVALID_PARAMETER);
  const DWORD allowed = page == CP_UTF8 ? WC_ERR_INVALID_CHARS
                                        : WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                              WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;
  if ((flags & ~allowed) != 0)
    return failWith(ERROR_INVALID_FLAGS);
  // For -1 the cast gives a huge value, which the next step replaces before it is used.
  size_t length = static_cast<size_t>(wideLength);
  if (wideLength == -1)
    length = std::char_traits<char16_t>::length(wide) + 1;
  std::string converted;
  bool usedDefault = false;
  const char substitute = defaultChar && *defaultChar ? *defaultChar : '?';
  if (!toBytes(page, std::u16string_view(wide, length), (flags & WC_ERR_INVALID_CHARS) != 0,
               substitute, usedDefault, converted))
    return 0;
  // Set before deliver, so the caller learns it from a size query too, and even when the buffer
  // proves too small.
  if (usedDefaultChar)
    *usedDefaultChar = usedDefault ? TRUE : FALSE;
  return deliver(converted, multiByte, multiByteSize);
}
