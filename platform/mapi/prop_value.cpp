// platform/mapi/prop_value.cpp - owned property values: checks, copies, stored form, order

#include "platform/mapi/prop_value.h"

#include "platform/base/codepage.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {
namespace {

// A wide string's length in units up to its terminator.
size_t wideLength(const WCHAR *text) {
  size_t n = 0;
  while (text[n])
    ++n;
  return n;
}

// Types listed here keep their value in `integer`, or `integers` when multi-valued. The check
// knows only single-valued types, so callers must clear MV_FLAG first. Counting, encoding,
// decoding, sizing and comparing all choose the member through it, so a type added here also needs
// its own case in both SPropValue conversions.
bool isIntegerType(ULONG type) {
  switch (type) {
  case PT_I2:
  case PT_LONG:
  case PT_BOOLEAN:
  case PT_I8:
  case PT_CURRENCY:
  case PT_SYSTIME:
  case PT_ERROR:
    return true;
  default:
    return false;
  }
}

bool isRealType(ULONG type) { return type == PT_R4 || type == PT_DOUBLE || type == PT_APPTIME; }

// decodeValue asks this for single values, so a tag of type PT_NULL or PT_OBJECT is refused there
// instead of being kept as raw bytes.
bool isBytesType(ULONG type) {
  return type == PT_STRING8 || type == PT_BINARY || type == PT_CLSID;
}

// Blocks are chained to `root` and released when the caller frees it, so nothing in these helpers
// frees memory.
HRESULT allocateMore(size_t size, void *root, void **out) {
  // The limit is checked before the cast to ULONG. Without it a size of 0x100000001 would be
  // narrowed to 1, and the copy that follows would run past the block.
  if (size > 0xFFFFFFF0u)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  // An empty value asks for one byte, so it takes the same path as the others and still gets a
  // block of its own.
  return MAPIAllocateMore(static_cast<ULONG>(size == 0 ? 1 : size), root, out);
}

// No terminator is added; the caller records the length separately. *out is written only on
// success, so a pointer that was null before stays null after a failed allocation.
HRESULT copyBytes(const std::string &bytes, void *root, LPBYTE *out) {
  void *memory = nullptr;
  if (HRESULT hr = allocateMore(bytes.size(), root, &memory); FAILED(hr))
    return hr;
  // An empty value keeps its one-byte block with the content unset, which is fine because its
  // recorded length is 0.
  if (!bytes.empty())
    std::memcpy(memory, bytes.data(), bytes.size());
  *out = static_cast<LPBYTE>(memory);
  return S_OK;
}

HRESULT copyString8(const std::string &text, void *root, LPSTR *out) {
  void *memory = nullptr;
  if (HRESULT hr = allocateMore(text.size() + 1, root, &memory); FAILED(hr))
    return hr;
  // c_str() ends in a null, so copying size() + 1 bytes brings the terminator along. "abc" takes 4
  // bytes.
  std::memcpy(memory, text.c_str(), text.size() + 1);
  *out = static_cast<LPSTR>(memory);
  return S_OK;
}

HRESULT copyWide(const std::u16string &text, void *root, LPWSTR *out) {
  void *memory = nullptr;
  // The size is in bytes, not units: three units need (3 + 1) * 2 = 8. The copy relies on WCHAR
  // and char16_t having the same width.
  if (HRESULT hr = allocateMore((text.size() + 1) * sizeof(WCHAR), root, &memory); FAILED(hr))
    return hr;
  std::memcpy(memory, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *out = static_cast<LPWSTR>(memory);
  return S_OK;
}

template <typename T> HRESULT allocateArray(size_t count, void *root, T **out) {
  void *memory = nullptr;
  // This keeps the product below from wrapping where size_t has 32 bits. For 16-byte GUIDs the
  // largest count gives 0x0FFFFFFF * 16 = 0xFFFFFFF0, just the most that allocateMore accepts.
  if (count > 0x0FFFFFFF)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  if (HRESULT hr = allocateMore(count * sizeof(T), root, &memory); FAILED(hr))
    return hr;
  *out = static_cast<T *>(memory);
  return S_OK;
}

// Stored form helpers: little-endian integers and length-prefixed items.
void putU32(std::string &out, std::uint32_t v) {
  // Shifting makes the byte order independent of the machine: 0x01020304 is written as 04 03 02
  // 01, which Reader::u32 puts together again.
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string &out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putDouble(std::string &out, double d) {
  std::uint64_t bits = 0;
  // Copying the bits keeps the double exact, including negative zero, where going through text or
  // an integer cast would not.
  std::memcpy(&bits, &d, sizeof bits);
  putU64(out, bits);
}
// Writes two bytes per unit, low byte first, so u'A' becomes 41 00. Neither length nor terminator
// is written: encodeValue puts a length in front for list items, and a single value ends where its
// bytes end.
void putWide(std::string &out, const std::u16string &text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
}

// A cursor over stored bytes. Each read first checks that enough bytes remain and moves `pos_`
// only when it succeeds, so `pos_` never passes the end and the subtraction size() - pos_ cannot
// wrap. It borrows the bytes, so they must outlive the reader and the views it hands out.
class Reader {
public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t *v) {
    if (bytes_.size() - pos_ < 4)
      return false;
    *v = 0;
    // The cast through unsigned char matters where char is signed: a byte 0xFF would otherwise
    // extend to 0xFFFFFFFF and set all the higher bits.
    for (int i = 0; i < 4; ++i)
      *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t *v) {
    if (bytes_.size() - pos_ < 8)
      return false;
    *v = 0;
    for (int i = 0; i < 8; ++i)
      *v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool real(double *d) {
    std::uint64_t bits = 0;
    if (!u64(&bits))
      return false;
    std::memcpy(d, &bits, sizeof bits);
    return true;
  }
  bool take(size_t n, std::string_view *out) {
    // `n` can come from the stored data itself, so it is compared with what remains. A test on
    // pos_ + n could overflow and let a huge length through.
    if (bytes_.size() - pos_ < n)
      return false;
    *out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view rest() {
    std::string_view r = bytes_.substr(pos_);
    pos_ = bytes_.size();
    return r;
  }
  // decodeValue uses this to insist that the value consumed every byte.
  bool done() const { return pos_ == bytes_.size(); }

private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

std::u16string wideFromBytes(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Testing i + 1 rather than size() - 1 keeps empty input from wrapping around. A last odd byte
  // would be dropped, so decodeValue checks for even length beforehand.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return text;
}

// Only A to Z change, by adding 32: 0x51 becomes 0x71. Accented and non-Latin letters stay as they
// are, so ignoring case has no effect on them.
char16_t foldUnit(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
char foldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Compares unit by unit and lets the first difference decide. When one text is the start of the
// other, the shorter comes first: "ab" sorts before "abc".
template <typename S> int compareText(const S &a, const S &b, bool ignoreCase) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = a[i];
    auto y = b[i];
    if (ignoreCase) {
      if constexpr (std::is_same_v<S, std::u16string>) {
        x = foldUnit(x);
        y = foldUnit(y);
      } else {
        x = foldChar(x);
        y = foldChar(y);
      }
    }
    using U = std::make_unsigned_t<typename S::value_type>;
    // Units are compared as unsigned. With a signed char the UTF-8 byte 0xC3 would count as -61
    // and sort before every ASCII letter instead of after them.
    if (static_cast<U>(x) != static_cast<U>(y))
      return static_cast<U>(x) < static_cast<U>(y) ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Uses only `<` and never subtracts, so values at opposite ends of the LONGLONG range cannot
// overflow.
template <typename T> int compareScalar(T a, T b) { return a < b ? -1 : (b < a ? 1 : 0); }

} // namespace

size_t PropValue::count() const {
  if (!isMultiValued())
    return 1;
  // The type checks know only base types, so the flag must go first. Whatever is neither integer,
  // real nor wide is counted in `byteList`, the same routing encodeValue uses.
  ULONG base = type() & ~MV_FLAG;
  if (isIntegerType(base))
    return integers.size();
  if (isRealType(base))
    return reals.size();
  if (base == PT_UNICODE)
    return wideList.size();
  return byteList.size();
}

// Only the id of `tag` is kept and the type is replaced, so a caller may pass a tag of any type.
// The other make functions do the same, except that makeString leaves a PT_UNICODE tag alone.
PropValue makeLong(ULONG tag, LONG value) {
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(tag, PT_LONG);
  v.integer = value;
  return v;
}

PropValue makeBool(ULONG tag, bool value) {
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(tag, PT_BOOLEAN);
  // Truth is stored as exactly 1, so two true values are equal under both operator== and
  // compareValues.
  v.integer = value ? 1 : 0;
  return v;
}

PropValue makeI8(ULONG tag, LONGLONG value) {
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(tag, PT_I8);
  v.integer = value;
  return v;
}

PropValue makeTime(ULONG tag, ULONGLONG fileTimeTicks) {
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(tag, PT_SYSTIME);
  // Ticks of 2^63 and above turn negative here. The bits survive, and compareValues casts a single
  // time back to unsigned before ordering it.
  v.integer = static_cast<LONGLONG>(fileTimeTicks);
  return v;
}

PropValue makeString(ULONG tag, std::string_view utf8) {
  PropValue v;
  v.tag = tag;
  // Only a PT_UNICODE tag gets the wide form. Any other type, PT_UNSPECIFIED included, becomes
  // PT_STRING8 with the UTF-8 bytes taken over unchanged.
  if (PROP_TYPE(tag) == PT_UNICODE)
    v.wide = utf8ToUtf16(utf8);
  else {
    v.tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
    v.bytes = std::string(utf8);
  }
  return v;
}

PropValue makeBinary(ULONG tag, std::string_view bytes) {
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(tag, PT_BINARY);
  v.bytes = std::string(bytes);
  return v;
}

PropValue makeError(ULONG tag, SCODE error) {
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(tag, PT_ERROR);
  // The code lives in the ordinary integer member. isError() then reports the value by its type,
  // and restrictions and sorting treat such a property as absent.
  v.integer = error;
  return v;
}

PropValue makeGuid(ULONG tag, const GUID &guid) {
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(tag, PT_CLSID);
  // The GUID is kept in its in-memory layout, which is what copyToSPropValue later exposes through
  // an LPGUID.
  v.bytes.assign(reinterpret_cast<const char *>(&guid), sizeof guid);
  return v;
}

bool isStorableType(ULONG type) {
  ULONG base = type & ~MV_FLAG;
  bool multi = (type & MV_FLAG) != 0;
  switch (base) {
  case PT_I2:
  case PT_LONG:
  case PT_R4:
  case PT_DOUBLE:
  case PT_CURRENCY:
  case PT_APPTIME:
  case PT_I8:
  case PT_STRING8:
  case PT_UNICODE:
  case PT_SYSTIME:
  case PT_CLSID:
  case PT_BINARY:
    return true;
  case PT_BOOLEAN:
    // Multi-valued booleans are refused because neither SPropValue conversion has a case for them.
    return !multi;
  default:
    return false;
  }
}

// The value is built in a local and moved to *out at the very end, so a failure halfway through a
// list leaves *out as it was.
HRESULT propValueFromSPropValue(const SPropValue &in, PropValue *out) {
  PropValue v;
  v.tag = in.ulPropTag;
  ULONG type = PROP_TYPE(in.ulPropTag);
  const __UPV &u = in.Value;
  // True means the pair is usable: a count of 0 passes with a null pointer, a count of 3 with a
  // null pointer does not.
  auto needs = [](ULONG count, const void *p) { return count == 0 || p != nullptr; };
  switch (type) {
  case PT_I2:
    v.integer = u.i;
    break;
  case PT_LONG:
    v.integer = u.l;
    break;
  case PT_BOOLEAN:
    v.integer = u.b ? 1 : 0;
    break;
  case PT_I8:
    v.integer = u.li.QuadPart;
    break;
  case PT_CURRENCY:
    v.integer = u.cur.int64;
    break;
  case PT_SYSTIME:
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    v.integer = static_cast<LONGLONG>(
        (static_cast<ULONGLONG>(u.ft.dwHighDateTime) << 32) | u.ft.dwLowDateTime);
    break;
  case PT_ERROR:
    v.integer = u.err;
    break;
  case PT_R4:
    // Every float fits a double exactly, so narrowing it again in copyToSPropValue gives back the
    // same number.
    v.real = u.flt;
    break;
  case PT_DOUBLE:
    v.real = u.dbl;
    break;
  case PT_APPTIME:
    v.real = u.at;
    break;
  case PT_STRING8:
    // A null string is accepted as empty. There is no count to contradict it, unlike a PT_BINARY
    // that claims bytes.
    v.bytes = u.lpszA ? std::string(u.lpszA) : std::string();
    break;
  case PT_UNICODE:
    if (u.lpszW)
      v.wide.assign(u.lpszW, wideLength(u.lpszW));
    break;
  case PT_BINARY:
    if (!needs(u.bin.cb, u.bin.lpb))
      return MAPI_E_INVALID_PARAMETER;
    v.bytes.assign(reinterpret_cast<const char *>(u.bin.lpb), u.bin.cb);
    break;
  case PT_CLSID:
    if (!u.lpguid)
      return MAPI_E_INVALID_PARAMETER;
    v.bytes.assign(reinterpret_cast<const char *>(u.lpguid), sizeof(GUID));
    break;
  case PT_MV_I2:
    if (!needs(u.MVi.cValues, u.MVi.lpi))
      return MAPI_E_INVALID_PARAMETER;
    v.integers.assign(u.MVi.lpi, u.MVi.lpi + u.MVi.cValues);
    break;
  case PT_MV_LONG:
    if (!needs(u.MVl.cValues, u.MVl.lpl))
      return MAPI_E_INVALID_PARAMETER;
    v.integers.assign(u.MVl.lpl, u.MVl.lpl + u.MVl.cValues);
    break;
  case PT_MV_I8:
    if (!needs(u.MVli.cValues, u.MVli.lpli))
      return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < u.MVli.cValues; ++i)
      v.integers.push_back(u.MVli.lpli[i].QuadPart);
    break;
  case PT_MV_CURRENCY:
    if (!needs(u.MVcur.cValues, u.MVcur.lpcur))
      return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < u.MVcur.cValues; ++i)
      v.integers.push_back(u.MVcur.lpcur[i].int64);
    break;
  case PT_MV_SYSTIME:
    if (!needs(u.MVft.cValues, u.MVft.lpft))
      return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < u.MVft.cValues; ++i)
      v.integers.push_back(static_cast<LONGLONG>(
          (static_cast<ULONGLONG>(u.MVft.lpft[i].dwHighDateTime) << 32) |
          u.MVft.lpft[i].dwLowDateTime));
    break;
  case PT_MV_R4:
    if (!needs(u.MVflt.cValues, u.MVflt.lpflt))
      return MAPI_E_INVALID_PARAMETER;
    v.reals.assign(u.MVflt.lpflt, u.MVflt.lpflt + u.MVflt.cValues);
    break;
  case PT_MV_DOUBLE:
    if (!needs(u.MVdbl.cValues, u.MVdbl.lpdbl))
      return MAPI_E_INVALID_PARAMETER;
    v.reals.assign(u.MVdbl.lpdbl, u.MVdbl.lpdbl + u.MVdbl.cValues);
    break;
  case PT_MV_APPTIME:
    if (!needs(u.MVat.cValues, u.MVat.lpat))
      return MAPI_E_INVALID_PARAMETER;
    v.reals.assign(u.MVat.lpat, u.MVat.lpat + u.MVat.cValues);
    break;
  case PT_MV_STRING8:
    if (!needs(u.MVszA.cValues, u.MVszA.lppszA))
      return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < u.MVszA.cValues; ++i)
      v.byteList.emplace_back(u.MVszA.lppszA[i] ? u.MVszA.lppszA[i] : "");
    break;
  case PT_MV_UNICODE:
    if (!needs(u.MVszW.cValues, u.MVszW.lppszW))
      return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < u.MVszW.cValues; ++i) {
      const WCHAR *text = u.MVszW.lppszW[i];
      // A null entry becomes an empty string instead of being skipped, so the list keeps its
      // length and the positions of the others.
      v.wideList.emplace_back(text ? std::u16string(text, wideLength(text)) : std::u16string());
    }
    break;
  case PT_MV_BINARY:
    if (!needs(u.MVbin.cValues, u.MVbin.lpbin))
      return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < u.MVbin.cValues; ++i) {
      const SBinary &bin = u.MVbin.lpbin[i];
      // Every item carries its own count and pointer, so a good outer array proves nothing about
      // them. One bad item rejects the whole property.
      if (!needs(bin.cb, bin.lpb))
        return MAPI_E_INVALID_PARAMETER;
      v.byteList.emplace_back(reinterpret_cast<const char *>(bin.lpb), bin.cb);
    }
    break;
  case PT_MV_CLSID:
    if (!needs(u.MVguid.cValues, u.MVguid.lpguid))
      return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < u.MVguid.cValues; ++i)
      v.byteList.emplace_back(reinterpret_cast<const char *>(&u.MVguid.lpguid[i]), sizeof(GUID));
    break;
  default:
    return MAPI_E_INVALID_TYPE;
  }
  *out = std::move(v);
  return S_OK;
}

// Each block is attached to `root`, so when a later allocation fails the earlier ones need no
// cleanup here; they go when the caller frees `root`. `out` itself must already exist.
HRESULT copyToSPropValue(const PropValue &in, SPropValue *out, void *root) {
  out->ulPropTag = in.tag;
  out->dwAlignPad = 0;
  // Clearing the union first means that a string or binary whose allocation fails leaves a null
  // pointer, not leftover bytes that look like one.
  std::memset(&out->Value, 0, sizeof out->Value);
  __UPV &u = out->Value;
  HRESULT hr = S_OK;
  switch (in.type()) {
  case PT_I2:
    // Only the low 16 bits go out, so the value must already be in the range of a short: 70000
    // would arrive as 4464.
    u.i = static_cast<short>(in.integer);
    return S_OK;
  case PT_LONG:
    u.l = static_cast<LONG>(in.integer);
    return S_OK;
  case PT_BOOLEAN:
    u.b = in.integer ? 1 : 0;
    return S_OK;
  case PT_I8:
    u.li.QuadPart = in.integer;
    return S_OK;
  case PT_CURRENCY:
    u.cur.int64 = in.integer;
    return S_OK;
  case PT_SYSTIME:
    u.ft = toFileTime(static_cast<ULONGLONG>(in.integer));
    return S_OK;
  case PT_ERROR:
    u.err = static_cast<SCODE>(in.integer);
    return S_OK;
  // propValueFromSPropValue refuses these types, but they are accepted on the way out. A default
  // PropValue has the tag PR_NULL and so can still be copied.
  case PT_NULL:
  case PT_OBJECT:
    u.x = 0;
    return S_OK;
  case PT_R4:
    u.flt = static_cast<float>(in.real);
    return S_OK;
  case PT_DOUBLE:
    u.dbl = in.real;
    return S_OK;
  case PT_APPTIME:
    u.at = in.real;
    return S_OK;
  case PT_STRING8:
    return copyString8(in.bytes, root, &u.lpszA);
  case PT_UNICODE:
    return copyWide(in.wide, root, &u.lpszW);
  case PT_BINARY:
    u.bin.cb = static_cast<ULONG>(in.bytes.size());
    return copyBytes(in.bytes, root, &u.bin.lpb);
  case PT_CLSID: {
    std::string guid = in.bytes;
    // Readers of `lpguid` expect 16 bytes whatever was stored. Four stored bytes are followed by
    // twelve zeros, and a longer value is cut.
    guid.resize(sizeof(GUID));
    LPBYTE p = nullptr;
    hr = copyBytes(guid, root, &p);
    u.lpguid = reinterpret_cast<LPGUID>(p);
    return hr;
  }
  case PT_MV_I2:
    u.MVi.cValues = static_cast<ULONG>(in.integers.size());
    if (FAILED(hr = allocateArray(in.integers.size(), root, &u.MVi.lpi)))
      return hr;
    for (size_t i = 0; i < in.integers.size(); ++i)
      u.MVi.lpi[i] = static_cast<short>(in.integers[i]);
    return S_OK;
  case PT_MV_LONG:
    u.MVl.cValues = static_cast<ULONG>(in.integers.size());
    if (FAILED(hr = allocateArray(in.integers.size(), root, &u.MVl.lpl)))
      return hr;
    for (size_t i = 0; i < in.integers.size(); ++i)
      u.MVl.lpl[i] = static_cast<LONG>(in.integers[i]);
    return S_OK;
  case PT_MV_I8:
    u.MVli.cValues = static_cast<ULONG>(in.integers.size());
    if (FAILED(hr = allocateArray(in.integers.size(), root, &u.MVli.lpli)))
      return hr;
    for (size_t i = 0; i < in.integers.size(); ++i)
      u.MVli.lpli[i].QuadPart = in.integers[i];
    return S_OK;
  case PT_MV_CURRENCY:
    u.MVcur.cValues = static_cast<ULONG>(in.integers.size());
    if (FAILED(hr = allocateArray(in.integers.size(), root, &u.MVcur.lpcur)))
      return hr;
    for (size_t i = 0; i < in.integers.size(); ++i)
      u.MVcur.lpcur[i].int64 = in.integers[i];
    return S_OK;
  case PT_MV_SYSTIME:
    u.MVft.cValues = static_cast<ULONG>(in.integers.size());
    if (FAILED(hr = allocateArray(in.integers.size(), root, &u.MVft.lpft)))
      return hr;
    for (size_t i = 0; i < in.integers.size(); ++i)
      u.MVft.lpft[i] = toFileTime(static_cast<ULONGLONG>(in.integers[i]));
    return S_OK;
  case PT_MV_R4:
    u.MVflt.cValues = static_cast<ULONG>(in.reals.size());
    if (FAILED(hr = allocateArray(in.reals.size(), root, &u.MVflt.lpflt)))
      return hr;
    for (size_t i = 0; i < in.reals.size(); ++i)
      u.MVflt.lpflt[i] = static_cast<float>(in.reals[i]);
    return S_OK;
  case PT_MV_DOUBLE:
  // Both types are a count followed by a pointer to doubles, so filling MVdbl also fills what a
  // reader sees through MVat.
  case PT_MV_APPTIME:
    u.MVdbl.cValues = static_cast<ULONG>(in.reals.size());
    if (FAILED(hr = allocateArray(in.reals.size(), root, &u.MVdbl.lpdbl)))
      return hr;
    std::copy(in.reals.begin(), in.reals.end(), u.MVdbl.lpdbl);
    return S_OK;
  case PT_MV_STRING8:
    u.MVszA.cValues = static_cast<ULONG>(in.byteList.size());
    // This block holds only the pointers. Each string then gets a block of its own, so three
    // strings take four allocations, all on `root`.
    if (FAILED(hr = allocateArray(in.byteList.size(), root, &u.MVszA.lppszA)))
      return hr;
    for (size_t i = 0; i < in.byteList.size(); ++i)
      if (FAILED(hr = copyString8(in.byteList[i], root, &u.MVszA.lppszA[i])))
        return hr;
    return S_OK;
  case PT_MV_UNICODE:
    u.MVszW.cValues = static_cast<ULONG>(in.wideList.size());
    if (FAILED(hr = allocateArray(in.wideList.size(), root, &u.MVszW.lppszW)))
      return hr;
    for (size_t i = 0; i < in.wideList.size(); ++i)
      if (FAILED(hr = copyWide(in.wideList[i], root, &u.MVszW.lppszW[i])))
        return hr;
    return S_OK;
  case PT_MV_BINARY:
    u.MVbin.cValues = static_cast<ULONG>(in.byteList.size());
    if (FAILED(hr = allocateArray(in.byteList.size(), root, &u.MVbin.lpbin)))
      return hr;
    for (size_t i = 0; i < in.byteList.size(); ++i) {
      u.MVbin.lpbin[i].cb = static_cast<ULONG>(in.byteList[i].size());
      if (FAILED(hr = copyBytes(in.byteList[i], root, &u.MVbin.lpbin[i].lpb)))
        return hr;
    }
    return S_OK;
  case PT_MV_CLSID:
    u.MVguid.cValues = static_cast<ULONG>(in.byteList.size());
    if (FAILED(hr = allocateArray(in.byteList.size(), root, &u.MVguid.lpguid)))
      return hr;
    // The GUIDs sit inside the array itself, so no further blocks are needed. Each is brought to
    // 16 bytes as in the single-valued case, which keeps memcpy from reading past a short item.
    for (size_t i = 0; i < in.byteList.size(); ++i) {
      std::string guid = in.byteList[i];
      guid.resize(sizeof(GUID));
      std::memcpy(&u.MVguid.lpguid[i], guid.data(), sizeof(GUID));
    }
    return S_OK;
  default:
    return MAPI_E_INVALID_TYPE;
  }
}

// Going through PropValue also normalises the copy: a null string comes out as an empty one, and
// any nonzero boolean as 1.
HRESULT copySPropValue(const SPropValue &in, SPropValue *out, void *root) {
  ULONG type = PROP_TYPE(in.ulPropTag);
  // These types have no owned form, so the structure is copied as it stands and nothing is placed
  // on `root`. They must be caught here, because propValueFromSPropValue would answer
  // MAPI_E_INVALID_TYPE.
  if (type == PT_NULL || type == PT_OBJECT || type == PT_UNSPECIFIED) {
    *out = in;
    return S_OK;
  }
  PropValue value;
  if (HRESULT hr = propValueFromSPropValue(in, &value); FAILED(hr))
    return hr;
  return copyToSPropValue(value, out, root);
}

// A single value is written bare, since its end is the end of the bytes. A list starts with a
// 32-bit count, and string or binary items each carry a length. PT_MV_LONG with two values takes 4
// + 2 * 8 = 20 bytes.
std::string encodeValue(const PropValue &value) {
  std::string out;
  ULONG type = value.type();
  ULONG base = type & ~MV_FLAG;
  if (!(type & MV_FLAG)) {
    // All integer types take 8 bytes, even PT_I2 and PT_BOOLEAN. decodeValue depends on this one
    // width.
    if (isIntegerType(type))
      putU64(out, static_cast<std::uint64_t>(value.integer));
    else if (isRealType(type))
      putDouble(out, value.real);
    else if (type == PT_UNICODE)
      putWide(out, value.wide);
    else
      out = value.bytes;
    return out;
  }
  if (isIntegerType(base)) {
    putU32(out, static_cast<std::uint32_t>(value.integers.size()));
    for (LONGLONG v : value.integers)
      putU64(out, static_cast<std::uint64_t>(v));
  } else if (isRealType(base)) {
    putU32(out, static_cast<std::uint32_t>(value.reals.size()));
    for (double d : value.reals)
      putDouble(out, d);
  } else if (base == PT_UNICODE) {
    putU32(out, static_cast<std::uint32_t>(value.wideList.size()));
    for (const std::u16string &text : value.wideList) {
      // The length counts units, not bytes: u"hi" writes 2 and then four bytes. The decoder
      // doubles it, so both sides must change together.
      putU32(out, static_cast<std::uint32_t>(text.size()));
      putWide(out, text);
    }
  } else {
    putU32(out, static_cast<std::uint32_t>(value.byteList.size()));
    for (const std::string &item : value.byteList) {
      putU32(out, static_cast<std::uint32_t>(item.size()));
      out += item;
    }
  }
  return out;
}

// The bytes carry no type, so `tag` must have the type they were encoded with. As when reading an
// SPropValue, *out changes only on success.
HRESULT decodeValue(ULONG tag, std::string_view bytes, PropValue *out) {
  PropValue v;
  v.tag = tag;
  ULONG type = PROP_TYPE(tag);
  ULONG base = type & ~MV_FLAG;
  Reader reader(bytes);
  if (!(type & MV_FLAG)) {
    if (isIntegerType(type)) {
      std::uint64_t raw = 0;
      // Exactly 8 bytes are required: 7 fail the read and 9 leave a remainder.
      if (!reader.u64(&raw) || !reader.done())
        return MAPI_E_CORRUPT_DATA;
      v.integer = static_cast<LONGLONG>(raw);
    } else if (isRealType(type)) {
      if (!reader.real(&v.real) || !reader.done())
        return MAPI_E_CORRUPT_DATA;
    } else if (type == PT_UNICODE) {
      if (bytes.size() % 2)
        return MAPI_E_CORRUPT_DATA;
      v.wide = wideFromBytes(bytes);
    } else if (isBytesType(type)) {
      v.bytes = std::string(bytes);
    } else {
      return MAPI_E_CORRUPT_DATA;
    }
    *out = std::move(v);
    return S_OK;
  }
  std::uint32_t count = 0;
  // Each item takes at least four bytes, so a count above the total size cannot be true. This
  // refuses a count of 0xFFFFFFFF before the loop starts; the reads inside still check every item.
  if (!reader.u32(&count) || count > bytes.size())
    return MAPI_E_CORRUPT_DATA;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (isIntegerType(base)) {
      std::uint64_t raw = 0;
      if (!reader.u64(&raw))
        return MAPI_E_CORRUPT_DATA;
      v.integers.push_back(static_cast<LONGLONG>(raw));
    } else if (isRealType(base)) {
      double d = 0;
      if (!reader.real(&d))
        return MAPI_E_CORRUPT_DATA;
      v.reals.push_back(d);
    } else {
      std::uint32_t length = 0;
      std::string_view item;
      if (!reader.u32(&length))
        return MAPI_E_CORRUPT_DATA;
      if (base == PT_UNICODE) {
        // The length is widened before doubling. In 32 bits a length of 0x80000000 would double to
        // 0 and pass as an empty item.
        if (!reader.take(static_cast<size_t>(length) * 2, &item))
          return MAPI_E_CORRUPT_DATA;
        v.wideList.push_back(wideFromBytes(item));
      } else {
        if (!reader.take(length, &item))
          return MAPI_E_CORRUPT_DATA;
        v.byteList.emplace_back(item);
      }
    }
  }
  if (!reader.done())
    return MAPI_E_CORRUPT_DATA;
  *out = std::move(v);
  return S_OK;
}

// These are MAPI's sizes, not the stored ones: a PT_LONG counts 4 here though encodeValue writes 8
// bytes.
ULONG valueSize(const PropValue &value) {
  ULONG type = value.type();
  size_t size = 0;
  switch (type) {
  case PT_I2:
    return 2;
  case PT_LONG:
  case PT_R4:
  case PT_ERROR:
    return 4;
  case PT_BOOLEAN:
    return 2;
  case PT_I8:
  case PT_CURRENCY:
  case PT_SYSTIME:
  case PT_DOUBLE:
  case PT_APPTIME:
    return 8;
  case PT_STRING8:
    size = value.bytes.size() + 1;
    break;
  case PT_UNICODE:
    // The terminator counts as a unit too, so u"abc" gives (3 + 1) * 2 = 8, against 4 for the same
    // text in 8-bit form.
    size = (value.wide.size() + 1) * 2;
    break;
  case PT_BINARY:
  case PT_CLSID:
    size = value.bytes.size();
    break;
  default:
    if (type & MV_FLAG) {
      ULONG base = type & ~MV_FLAG;
      // Three values count 6 bytes as PT_MV_I2, 12 as PT_MV_LONG and 24 as PT_MV_I8. The array's
      // count and pointers are not included.
      if (isIntegerType(base))
        size = value.integers.size() * (base == PT_I2 ? 2 : (base == PT_LONG ? 4 : 8));
      else if (isRealType(base))
        size = value.reals.size() * (base == PT_R4 ? 4 : 8);
      else if (base == PT_UNICODE)
        for (const auto &text : value.wideList)
          size += (text.size() + 1) * 2;
      else
        for (const auto &item : value.byteList)
          size += item.size() + (base == PT_STRING8 ? 1 : 0);
    }
    break;
  }
  // Very large values stop at the ULONG maximum. A plain cast would turn 0x100000000 into 0 and
  // make the value look empty.
  return static_cast<ULONG>(std::min<size_t>(size, 0xFFFFFFFFu));
}

bool convertToType(const PropValue &in, ULONG wantedType, PropValue *out) {
  ULONG type = in.type();
  // PT_UNSPECIFIED as the wanted type accepts whatever the value already is.
  if (type == wantedType || wantedType == PT_UNSPECIFIED) {
    *out = in;
    return true;
  }
  PropValue v;
  v.tag = CHANGE_PROP_TYPE(in.tag, wantedType);
  if (type == PT_STRING8 && wantedType == PT_UNICODE) {
    v.wide = utf8ToUtf16(in.bytes);
  } else if (type == PT_UNICODE && wantedType == PT_STRING8) {
    v.bytes = utf16ToUtf8(in.wide);
  } else if (type == PT_MV_STRING8 && wantedType == PT_MV_UNICODE) {
    for (const auto &text : in.byteList)
      v.wideList.push_back(utf8ToUtf16(text));
  } else if (type == PT_MV_UNICODE && wantedType == PT_MV_STRING8) {
    for (const auto &text : in.wideList)
      v.byteList.push_back(utf16ToUtf8(text));
  } else {
    // Numbers are never widened or narrowed, so asking for PT_I8 from a PT_LONG fails, with *out
    // left alone.
    return false;
  }
  *out = std::move(v);
  return true;
}

int compareValues(const PropValue &a, const PropValue &b, bool ignoreCase) {
  ULONG type = a.type();
  // Types must agree before any member is read, because the type says which member holds the
  // value.
  if (type != b.type())
    return compareScalar(type, b.type());
  ULONG base = type & ~MV_FLAG;
  if (!(type & MV_FLAG)) {
    if (isIntegerType(type)) {
      // Undoes the signed storage of ticks: 0x8000000000000000 is negative as a LONGLONG and would
      // otherwise sort before 0.
      if (type == PT_SYSTIME)
        return compareScalar(static_cast<ULONGLONG>(a.integer), static_cast<ULONGLONG>(b.integer));
      return compareScalar(a.integer, b.integer);
    }
    if (isRealType(type))
      return compareScalar(a.real, b.real);
    if (type == PT_UNICODE)
      return compareText(a.wide, b.wide, ignoreCase);
    // Case is folded only for text. In a binary or GUID the bytes 0x41 and 0x61 are different data
    // and must stay different.
    return compareText(a.bytes, b.bytes, ignoreCase && type == PT_STRING8);
  }
  // Only the positions both lists have are compared. If those are equal the shorter list comes
  // first: {1, 2} sorts before {1, 2, 3}.
  size_t n = std::min(a.count(), b.count());
  for (size_t i = 0; i < n; ++i) {
    int c = 0;
    if (isIntegerType(base))
      c = compareScalar(a.integers[i], b.integers[i]);
    else if (isRealType(base))
      c = compareScalar(a.reals[i], b.reals[i]);
    else if (base == PT_UNICODE)
      c = compareText(a.wideList[i], b.wideList[i], ignoreCase);
    else
      c = compareText(a.byteList[i], b.byteList[i], ignoreCase && base == PT_STRING8);
    if (c)
      return c;
  }
  return compareScalar(a.count(), b.count());
}

std::string stringOf(const PropValue &value) {
  if (value.type() == PT_STRING8)
    return value.bytes;
  if (value.type() == PT_UNICODE)
    return utf16ToUtf8(value.wide);
  return {};
}

} // namespace platform::mapi
