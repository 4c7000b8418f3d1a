// platform/com/variant.cpp - VARIANT clear, copy and type conversion; the Variant holder
//
// Conversions go through one intermediate value (integer, real, text or boolean), so
// each source reaches each target by one rule; ranges are checked against the target.

#include "platform/com/variant.h"

#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

// Manages what automation values own and converts them between types. A conversion takes a
// private, dereferenced copy of its source, reduces it to a scalar (objects are asked for an
// interface or their value instead), builds the target in a fresh VARIANT and replaces the
// destination last. Ownership follows the tag: clearing frees what a non-BYREF tag says is held,
// so a bitwise move has to reset the source afterwards. The holder class wraps these calls, and a
// byte view keeps an array accessed while it is read. A VARIANT must be initialised before it is
// cleared or copied into.
static_assert(sizeof(VARIANT) == 24, "Windows' 64-bit VARIANT layout");
static_assert(sizeof(GUID) == 16, "Windows' GUID layout");

namespace {

// VT_DECIMAL, VT_VOID and VT_HRESULT have tags in the header but fall to the default, so a VARIANT
// carrying one is refused by clear, copy and conversion alike.
bool isBaseTypeKnown(VARTYPE base) {
  switch (base) {
  case VT_EMPTY:
  case VT_NULL:
  case VT_I2:
  case VT_I4:
  case VT_R4:
  case VT_R8:
  case VT_CY:
  case VT_DATE:
  case VT_BSTR:
  case VT_DISPATCH:
  case VT_ERROR:
  case VT_BOOL:
  case VT_VARIANT:
  case VT_UNKNOWN:
  case VT_I1:
  case VT_UI1:
  case VT_UI2:
  case VT_UI4:
  case VT_I8:
  case VT_UI8:
  case VT_INT:
  case VT_UINT: return true;
  default: return false;
  }
}

// The intermediate value of a conversion.
struct Scalar {
  // `kind` tells which one of the fields below holds the value; the others keep their defaults.
  enum class Kind { Empty, Integer, Unsigned, Real, Boolean, Text } kind = Kind::Empty;
  std::int64_t integer = 0;
  std::uint64_t unsignedValue = 0;
  double real = 0;
  bool boolean = false;
  // Borrowed from the source's BSTR, so a Text scalar must not outlive the VARIANT it was read
  // from.
  std::u16string_view text;
};

Scalar integerScalar(std::int64_t value) {
  Scalar s;
  s.kind = Scalar::Kind::Integer;
  s.integer = value;
  return s;
}

// Signed types and unsigned ones up to 32 bits widen to int64 without loss. VT_CY and VT_DATE can
// be held and copied but have no scalar form, so converting them to a different value type ends in
// DISP_E_TYPEMISMATCH here.
HRESULT scalarOf(const VARIANT &v, Scalar *out) {
  using K = Scalar::Kind;
  switch (v.vt) {
  case VT_EMPTY: out->kind = K::Empty; return S_OK;
  case VT_I1: *out = integerScalar(v.cVal); return S_OK;
  case VT_I2: *out = integerScalar(v.iVal); return S_OK;
  case VT_I4: *out = integerScalar(v.lVal); return S_OK;
  case VT_INT: *out = integerScalar(v.intVal); return S_OK;
  case VT_I8: *out = integerScalar(v.llVal); return S_OK;
  case VT_UI1: *out = integerScalar(v.bVal); return S_OK;
  case VT_UI2: *out = integerScalar(v.uiVal); return S_OK;
  case VT_UI4: *out = integerScalar(v.ulVal); return S_OK;
  case VT_UINT: *out = integerScalar(v.uintVal); return S_OK;
  // Kept apart from Integer because values above 9223372036854775807 do not fit an int64.
  case VT_UI8:
    out->kind = K::Unsigned;
    out->unsignedValue = v.ullVal;
    return S_OK;
  case VT_R4:
    out->kind = K::Real;
    out->real = v.fltVal;
    return S_OK;
  case VT_R8:
    out->kind = K::Real;
    out->real = v.dblVal;
    return S_OK;
  case VT_BOOL:
    out->kind = K::Boolean;
    // Tests against VARIANT_FALSE, so a boolVal of 1 counts as true just as -1 does.
    out->boolean = v.boolVal != VARIANT_FALSE;
    return S_OK;
  case VT_BSTR:
    out->kind = K::Text;
    out->text = platform::com::bstrView(v.bstrVal);
    return S_OK;
  default: return DISP_E_TYPEMISMATCH;
  }
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view trimmed(std::u16string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// `word` must be given in lower case: only `text` is folded, and only its letters A to Z.
bool equalsIgnoringCase(std::u16string_view text, std::string_view word) {
  if (text.size() != word.size())
    return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(word[i]))
      return false;
  }
  return true;
}

// Text as a number: an integer when it is one, else a real; nothing when it is no number.
std::optional<Scalar> numberOfText(std::u16string_view raw) {
  std::u16string_view text = trimmed(raw);
  // The empty check also makes narrow[0] below valid. Blanks are trimmed before the 64-character
  // limit applies.
  if (text.empty() || text.size() > 64)
    return std::nullopt;
  std::string narrow;
  for (char16_t c : text) {
    if (c > 0x7F)
      return std::nullopt;
    narrow += static_cast<char>(c);
  }
  size_t start = (narrow[0] == '-' || narrow[0] == '+') ? 1 : 0;
  // A lone sign leaves no digits, so "-" starts out false here and is refused later, when strtod
  // consumes nothing.
  bool allDigits = start < narrow.size();
  for (size_t i = start; i < narrow.size(); ++i)
    allDigits = allDigits && narrow[i] >= '0' && narrow[i] <= '9';
  if (allDigits) {
    // strtoll reports overflow only through errno, which it does not reset on success, so a stale
    // value has to be cleared first.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(narrow.c_str(), &end, 10);
    if (errno == 0 && *end == 0)
      return integerScalar(value);
    // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, so negative
    // text must not get here. "9223372036854775808" is one too many for strtoll and becomes
    // Unsigned.
    if (narrow[0] != '-') {
      errno = 0;
      unsigned long long big = std::strtoull(narrow.c_str(), &end, 10);
      if (errno == 0 && *end == 0) {
        Scalar s;
        s.kind = Scalar::Kind::Unsigned;
        s.unsignedValue = big;
        return s;
      }
    }
    Scalar s; // beyond 64 bits: keep as real so range checks report the overflow
    s.kind = Scalar::Kind::Real;
    s.real = std::strtod(narrow.c_str(), nullptr);
    return s;
  }
  // strtod would also take "inf", "nan" and hexadecimal such as "0x10"; restricting the characters
  // first keeps those from counting as numbers.
  for (char c : narrow)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  char *end = nullptr;
  double value = std::strtod(narrow.c_str(), &end);
  // Refuses leftovers and infinities: "1.5e" stops at the "e", and "1e999" becomes infinite, so
  // both end as "no number" rather than as an overflow.
  if (*end != 0 || end == narrow.c_str() || !std::isfinite(value))
    return std::nullopt;
  Scalar s;
  s.kind = Scalar::Kind::Real;
  s.real = value;
  return s;
}

// The scalar as an integer value (long double holds every int64 and uint64 exactly
// enough for the range checks that follow).
HRESULT integerOf(const Scalar &s, long double *out) {
  using K = Scalar::Kind;
  switch (s.kind) {
  case K::Empty: *out = 0; return S_OK;
  case K::Integer: *out = static_cast<long double>(s.integer); return S_OK;
  case K::Unsigned: *out = static_cast<long double>(s.unsignedValue); return S_OK;
  // True is -1, the numeric value of VARIANT_TRUE.
  case K::Boolean: *out = s.boolean ? -1 : 0; return S_OK;
  case K::Real: {
    if (!std::isfinite(s.real))
      return DISP_E_OVERFLOW;
    // Half to even, as Windows rounds.
    long double value = s.real;
    // floor rounds toward minus infinity, so the fraction is never negative and one rule serves
    // both signs. 2.5 gives below 2, which is even, and stays 2; 3.5 gives 3, which is odd, and
    // becomes 4; -2.5 gives -3, also odd, and becomes -2.
    long double below = std::floor(value);
    long double fraction = value - below;
    if (fraction > 0.5L || (fraction == 0.5L && std::fmod(below, 2.0L) != 0))
      below += 1;
    *out = below;
    return S_OK;
  }
  case K::Text: {
    // The words are tried before number parsing, which would refuse their letters.
    if (equalsIgnoringCase(trimmed(s.text), "true")) {
      *out = -1;
      return S_OK;
    }
    if (equalsIgnoringCase(trimmed(s.text), "false")) {
      *out = 0;
      return S_OK;
    }
    auto number = numberOfText(s.text);
    if (!number)
      return DISP_E_TYPEMISMATCH;
    // Recurses once at most, since numberOfText yields Integer, Unsigned or Real but not Text.
    // "2.5" thus rounds to 2 like a real.
    return integerOf(*number, out);
  }
  }
  return DISP_E_TYPEMISMATCH;
}

// Reals pass through unrounded, NaN and infinity included. Unlike integerOf, this does not accept
// the words "true" and "false": such text is a type mismatch. Integers beyond 2^53 may lose low
// digits in the cast to double.
HRESULT realOf(const Scalar &s, double *out) {
  using K = Scalar::Kind;
  switch (s.kind) {
  case K::Empty: *out = 0; return S_OK;
  case K::Integer: *out = static_cast<double>(s.integer); return S_OK;
  case K::Unsigned: *out = static_cast<double>(s.unsignedValue); return S_OK;
  case K::Boolean: *out = s.boolean ? -1.0 : 0.0; return S_OK;
  case K::Real: *out = s.real; return S_OK;
  case K::Text: {
    auto number = numberOfText(s.text);
    if (!number)
      return DISP_E_TYPEMISMATCH;
    return realOf(*number, out);
  }
  }
  return DISP_E_TYPEMISMATCH;
}

// Writes `out` only on success. The range is checked after rounding: for a BYTE, 255.4 becomes 255
// and fits, while 255.5 rounds to the even 256 and gives DISP_E_OVERFLOW.
template <typename T> HRESULT fitInteger(const Scalar &s, T *out) {
  long double value = 0;
  HRESULT hr = integerOf(s, &value);
  if (FAILED(hr))
    return hr;
  if (value < static_cast<long double>(std::numeric_limits<T>::min()) ||
      value > static_cast<long double>(std::numeric_limits<T>::max()))
    return DISP_E_OVERFLOW;
  *out = static_cast<T>(value);
  return S_OK;
}

HRESULT textOf(const Scalar &s, USHORT flags, std::u16string *out) {
  using K = Scalar::Kind;
  char buffer[64];
  switch (s.kind) {
  case K::Empty: out->clear(); return S_OK;
  // Text is copied as it stands, with its surrounding blanks; trimming applies only when it is
  // read as a number or boolean.
  case K::Text: out->assign(s.text); return S_OK;
  case K::Boolean:
    if (flags & VARIANT_ALPHABOOL)
      std::snprintf(buffer, sizeof buffer, "%s", s.boolean ? "True" : "False");
    else
      std::snprintf(buffer, sizeof buffer, "%d", s.boolean ? -1 : 0);
    break;
  case K::Integer:
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(s.integer));
    break;
  case K::Unsigned:
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(s.unsignedValue));
    break;
  // Fifteen significant digits, trailing zeros dropped, and an upper-case exponent for large or
  // small values: 0.5 gives "0.5" and 1e20 gives "1E+20".
  case K::Real: std::snprintf(buffer, sizeof buffer, "%.15G", s.real); break;
  }
  // The buffer holds only ASCII here, so widening char by char gives correct UTF-16.
  out->assign(buffer, buffer + std::strlen(buffer));
  return S_OK;
}

HRESULT booleanOf(const Scalar &s, bool *out) {
  using K = Scalar::Kind;
  switch (s.kind) {
  case K::Empty: *out = false; return S_OK;
  case K::Boolean: *out = s.boolean; return S_OK;
  case K::Integer: *out = s.integer != 0; return S_OK;
  case K::Unsigned: *out = s.unsignedValue != 0; return S_OK;
  // Compared without rounding, so 0.4 is true although it would convert to the integer 0.
  case K::Real: *out = s.real != 0; return S_OK;
  case K::Text: {
    std::u16string_view text = trimmed(s.text);
    if (equalsIgnoringCase(text, "true")) {
      *out = true;
      return S_OK;
    }
    if (equalsIgnoringCase(text, "false")) {
      *out = false;
      return S_OK;
    }
    auto number = numberOfText(text);
    if (!number)
      return DISP_E_TYPEMISMATCH;
    return booleanOf(*number, out);
  }
  }
  return DISP_E_TYPEMISMATCH;
}

// Converts a scalar into `result` (VT_EMPTY on entry) of type vt.
HRESULT convertScalar(const Scalar &s, VARTYPE vt, USHORT flags, VARIANT *result) {
  HRESULT hr = S_OK;
  switch (vt) {
  case VT_I1: hr = fitInteger(s, &result->cVal); break;
  case VT_I2: hr = fitInteger(s, &result->iVal); break;
  case VT_I4: hr = fitInteger(s, &result->lVal); break;
  case VT_INT: hr = fitInteger(s, &result->intVal); break;
  case VT_I8: hr = fitInteger(s, &result->llVal); break;
  case VT_UI1: hr = fitInteger(s, &result->bVal); break;
  case VT_UI2: hr = fitInteger(s, &result->uiVal); break;
  case VT_UI4: hr = fitInteger(s, &result->ulVal); break;
  case VT_UINT: hr = fitInteger(s, &result->uintVal); break;
  case VT_UI8:
    // An Unsigned scalar already has the target's range; copying it directly keeps every bit,
    // whatever the precision of long double.
    if (s.kind == Scalar::Kind::Unsigned)
      result->ullVal = s.unsignedValue;
    else
      hr = fitInteger(s, &result->ullVal);
    break;
  case VT_R8: hr = realOf(s, &result->dblVal); break;
  case VT_R4: {
    double value = 0;
    hr = realOf(s, &value);
    // Checked before the narrowing cast. 1e39 and infinity exceed the float maximum and overflow;
    // NaN compares false and passes through as NaN.
    if (SUCCEEDED(hr) && std::fabs(value) > std::numeric_limits<float>::max())
      hr = DISP_E_OVERFLOW;
    result->fltVal = static_cast<float>(value);
    break;
  }
  case VT_BOOL: {
    bool value = false;
    hr = booleanOf(s, &value);
    result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    break;
  }
  case VT_BSTR: {
    std::u16string text;
    hr = textOf(s, flags, &text);
    if (SUCCEEDED(hr)) {
      result->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!result->bstrVal)
        hr = E_OUTOFMEMORY;
    }
    break;
  }
  default: hr = DISP_E_TYPEMISMATCH; break;
  }
  // The tag is set last and only on success. After a failure `result` is still VT_EMPTY, so
  // clearing it cannot free a half-written union.
  if (SUCCEEDED(hr))
    result->vt = vt;
  return hr;
}

// Converts `source` (not BYREF) to vt into `result`, which is VT_EMPTY on entry.
HRESULT convert(const VARIANT &source, VARTYPE vt, USHORT flags, VARIANT *result, int depth) {
  // Matches the whole tag, so this is also the one way an array converts: VT_ARRAY|VT_UI1 to the
  // same tag is a deep copy, and a different element type fails below.
  if (source.vt == vt)
    return VariantCopy(result, &source);
  // Placed before the NULL and ERROR test, so those two can still be converted to VT_EMPTY;
  // `result` already is that.
  if (vt == VT_EMPTY)
    return S_OK;
  // NULL and ERROR have no scalar value. Same-tag copies have returned by now, so what is left is
  // a real change of type.
  if (source.vt == VT_NULL || vt == VT_NULL || vt == VT_ERROR || source.vt == VT_ERROR)
    return DISP_E_TYPEMISMATCH;
  if ((vt & VT_ARRAY) || (source.vt & VT_ARRAY))
    return DISP_E_TYPEMISMATCH;
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if (source.vt == VT_EMPTY) {
      result->vt = vt;
      result->punkVal = nullptr;
      return S_OK;
    }
    if (source.vt != VT_DISPATCH && source.vt != VT_UNKNOWN)
      return DISP_E_TYPEMISMATCH;
    // IDispatch derives from IUnknown, so the union pointer can be read as punkVal under either
    // tag.
    IUnknown *object = source.punkVal;
    if (!object) {
      result->vt = vt;
      result->punkVal = nullptr;
      return S_OK;
    }
    void *asked = nullptr;
    // QueryInterface hands back a counted reference, which `result` takes over without a further
    // AddRef. A missing interface is reported as a type mismatch; other failures pass through
    // unchanged.
    HRESULT hr = object->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &asked);
    if (FAILED(hr))
      return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
    result->vt = vt;
    if (vt == VT_DISPATCH)
      result->pdispVal = static_cast<IDispatch *>(asked);
    else
      result->punkVal = static_cast<IUnknown *>(asked);
    return S_OK;
  }
  if (source.vt == VT_DISPATCH || source.vt == VT_UNKNOWN) {
    // An object converts through its value property, as Windows does.
    if ((flags & VARIANT_NOVALUEPROP) || source.vt == VT_UNKNOWN || !source.pdispVal || depth > 4)
      return DISP_E_TYPEMISMATCH;
    platform::com::Variant value;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    HRESULT hr = source.pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT,
                                         DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    if (FAILED(hr))
      return DISP_E_TYPEMISMATCH;
    platform::com::Variant direct;
    // The property may return a BYREF value, which convert does not accept, so it is dereferenced
    // into `direct` first. Both holders free their contents on return, and `result` keeps its own
    // copy.
    hr = VariantCopyInd(&direct, &value);
    if (FAILED(hr))
      return hr;
    return convert(direct, vt, flags, result, depth + 1);
  }
  Scalar scalar;
  HRESULT hr = scalarOf(source, &scalar);
  if (FAILED(hr))
    return hr;
  return convertScalar(scalar, vt, flags, result);
}

} // namespace

namespace platform::com {

size_t scalarTypeBytes(VARTYPE vt) {
  switch (vt) {
  case VT_I1:
  case VT_UI1: return 1;
  case VT_I2:
  case VT_UI2:
  case VT_BOOL: return 2;
  case VT_I4:
  case VT_UI4:
  case VT_INT:
  case VT_UINT:
  case VT_R4:
  case VT_ERROR: return 4;
  case VT_I8:
  case VT_UI8:
  case VT_R8:
  case VT_CY:
  case VT_DATE: return 8;
  // Strings, objects, arrays and VT_VARIANT land here; VariantCopyInd handles those before it uses
  // this size as a byte count.
  default: return 0;
  }
}

bool isValidVarType(VARTYPE vt) {
  // Refuses bits outside the type mask, ARRAY and BYREF, such as 0x1000 or 0x8000.
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF))
    return false;
  VARTYPE base = vt & VT_TYPEMASK;
  if (!isBaseTypeKnown(base))
    return false;
  bool decorated = (vt & (VT_ARRAY | VT_BYREF)) != 0;
  if ((base == VT_EMPTY || base == VT_NULL) && decorated)
    return false;
  // A VARIANT cannot hold another one inline; VT_VARIANT makes sense only as a reference or as an
  // array's element type.
  if (base == VT_VARIANT && !decorated)
    return false;
  return true;
}

} // namespace platform::com

using platform::com::isValidVarType;

// Overwrites without freeing. Use it on raw memory or after ownership has moved elsewhere; on a
// value that still owns something it would leak.
void VariantInit(VARIANTARG *v) {
  if (!v)
    return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG *v) {
  if (!v)
    return E_INVALIDARG;
  if (!isValidVarType(v->vt))
    return DISP_E_BADVARTYPE;
  // A BYREF value borrows its target, so only the tag and pointer are reset.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      // If the array cannot be destroyed, `v` keeps its tag and pointer and still owns it.
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr))
        return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  // Resetting makes a second clear harmless, because VT_EMPTY owns nothing.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG *dest, const VARIANTARG *source) {
  if (!dest || !source)
    return E_INVALIDARG;
  // Without this, clearing `dest` would free the data about to be copied.
  if (dest == source)
    return S_OK;
  if (!isValidVarType(source->vt))
    return DISP_E_BADVARTYPE;
  // Comes after the source tag check, so a bad source leaves `dest` alone. From here on a failed
  // copy leaves `dest` as VT_EMPTY, its old value gone.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr))
    return hr;
  // Starts as a bitwise copy, which is complete for scalars and for BYREF, where both values then
  // refer to the same target. Owned strings, arrays and objects are replaced or counted below.
  VARIANT copy = *source;
  if (!(source->vt & VT_BYREF)) {
    if (source->vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (source->parray) {
        hr = SafeArrayCopy(source->parray, &copy.parray);
        if (FAILED(hr))
          return hr;
      }
    } else if (source->vt == VT_BSTR && source->bstrVal) {
      // Copies by byte length rather than up to a terminator, which preserves embedded nulls and
      // odd byte counts.
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source->bstrVal),
                                           SysStringByteLen(source->bstrVal));
      if (!copy.bstrVal)
        return E_OUTOFMEMORY;
    } else if ((source->vt == VT_DISPATCH || source->vt == VT_UNKNOWN) && source->punkVal) {
      source->punkVal->AddRef();
    }
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT *dest, const VARIANTARG *source) {
  if (!dest || !source)
    return E_INVALIDARG;
  if (!(source->vt & VT_BYREF))
    return VariantCopy(dest, source);
  if (!isValidVarType(source->vt))
    return DISP_E_BADVARTYPE;
  if (!source->byref)
    return E_INVALIDARG;
  VARTYPE vt = source->vt & ~VT_BYREF;
  // The copy is built here first, so `dest` stays intact until it has succeeded, and `dest` may be
  // the same VARIANT as `source`.
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = S_OK;
  if (vt == VT_VARIANT) {
    if (source->pvarVal->vt & VT_BYREF)
      return E_INVALIDARG; // a reference to a reference is not followed further
    hr = VariantCopy(&value, source->pvarVal);
  } else {
    VARIANT direct;
    VariantInit(&direct);
    direct.vt = vt;
    // One dereference gives the array, string or object pointer. Other types copy just their own
    // size, 2 bytes for VT_BOOL for example, so nothing past the referenced variable is read.
    if (vt & VT_ARRAY)
      direct.parray = *source->pparray;
    else if (vt == VT_BSTR)
      direct.bstrVal = *source->pbstrVal;
    else if (vt == VT_DISPATCH || vt == VT_UNKNOWN)
      direct.punkVal = *source->ppunkVal;
    else
      std::memcpy(&direct.llVal, source->byref, platform::com::scalarTypeBytes(vt));
    hr = VariantCopy(&value, &direct); // direct borrows; only the copy owns
  }
  if (FAILED(hr))
    return hr;
  // When both are the same, `dest` is the BYREF itself and owns nothing, so it can simply be
  // overwritten.
  if (dest != source) {
    hr = VariantClear(dest);
    if (FAILED(hr)) {
      VariantClear(&value);
      return hr;
    }
  }
  *dest = value;
  return S_OK;
}

// The LCID is accepted but not used: the conversions have one fixed format.
HRESULT VariantChangeTypeEx(VARIANTARG *dest, const VARIANTARG *source, LCID, USHORT flags,
                            VARTYPE vt) {
  if (!dest || !source)
    return E_INVALIDARG;
  if (!isValidVarType(source->vt))
    return DISP_E_BADVARTYPE;
  if ((vt & VT_BYREF) || (vt != VT_EMPTY && vt != VT_NULL && !isValidVarType(vt)))
    return DISP_E_BADVARTYPE;
  VARIANT direct;
  VariantInit(&direct);
  // Follows a BYREF and detaches the work from `source`, which lets `dest` be the same VARIANT.
  HRESULT hr = VariantCopyInd(&direct, source);
  if (FAILED(hr))
    return hr;
  VARIANT result;
  VariantInit(&result);
  hr = convert(direct, vt, flags, &result, 0);
  VariantClear(&direct);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The old value goes only once the new one exists. If it cannot be cleared, the result is freed
  // and `dest` keeps what it had.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG *dest, const VARIANTARG *source, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, source, LOCALE_USER_DEFAULT, flags, vt);
}

namespace platform::com {

Variant::Variant(const VARIANT &other) {
  // VariantCopy clears its destination first, so the raw memory needs a valid tag. If the copy
  // fails, the holder is left VT_EMPTY.
  VariantInit(this);
  VariantCopy(this, &other);
}

Variant::Variant(Variant &&other) noexcept {
  // Moves the bits without touching reference counts; resetting `other` leaves a single owner to
  // free them.
  static_cast<VARIANT &>(*this) = other;
  VariantInit(&other);
}

Variant::Variant(LONG value) {
  VariantInit(this);
  vt = VT_I4;
  lVal = value;
}

Variant::Variant(SHORT value) {
  VariantInit(this);
  vt = VT_I2;
  iVal = value;
}

Variant::Variant(BYTE value) {
  VariantInit(this);
  vt = VT_UI1;
  bVal = value;
}

Variant::Variant(bool value) {
  VariantInit(this);
  vt = VT_BOOL;
  boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

Variant::Variant(double value) {
  VariantInit(this);
  vt = VT_R8;
  dblVal = value;
}

Variant::Variant(std::u16string_view text) {
  VariantInit(this);
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // VT_EMPTY remains when the allocation fails, so an empty string and a failed one differ by tag.
  if (copy) {
    vt = VT_BSTR;
    bstrVal = copy;
  }
}

Variant::Variant(const OLECHAR *text) {
  VariantInit(this);
  BSTR copy = SysAllocString(text);
  // SysAllocString returns null both for null text and when out of memory; testing `text` tells
  // them apart, and only the latter leaves VT_EMPTY.
  if (copy || !text) {
    vt = VT_BSTR;
    bstrVal = copy;
  }
}

Variant::Variant(IDispatch *object) {
  VariantInit(this);
  vt = VT_DISPATCH;
  pdispVal = object;
  // Balances the Release that the destructor performs through VariantClear.
  if (object)
    object->AddRef();
}

Variant::Variant(IUnknown *object) {
  VariantInit(this);
  vt = VT_UNKNOWN;
  punkVal = object;
  if (object)
    object->AddRef();
}

Variant Variant::fromUtf8(std::string_view text) {
  return Variant(std::u16string_view(utf8ToWide(text)));
}

Variant Variant::fromBytes(std::span<const BYTE> bytes) {
  Variant value;
  SafeArray array = SafeArray::fromBytes(bytes);
  if (array) {
    value.vt = VT_ARRAY | VT_UI1;
    // detach passes the array to `value`, whose destructor then destroys it.
    value.parray = array.detach();
  }
  return value;
}

Variant Variant::missing() {
  Variant value;
  value.vt = VT_ERROR;
  value.scode = DISP_E_PARAMNOTFOUND;
  return value;
}

Variant &Variant::operator=(const VARIANT &other) {
  if (&other != this)
    VariantCopy(this, &other);
  return *this;
}

Variant &Variant::operator=(Variant &&other) noexcept {
  // Without this guard a self-move would clear the value and end up empty.
  if (&other != this) {
    VariantClear(this);
    static_cast<VARIANT &>(*this) = other;
    VariantInit(&other);
  }
  return *this;
}

HRESULT Variant::detach(VARIANT *dest) {
  if (!dest)
    return E_POINTER;
  *dest = *this;
  // Resets rather than clears, because `dest` now owns the contents.
  VariantInit(this);
  return S_OK;
}

HRESULT Variant::attach(VARIANT *source) {
  if (!source)
    return E_POINTER;
  // On failure both sides are unchanged, and `source` still owns its value.
  HRESULT hr = VariantClear(this);
  if (FAILED(hr))
    return hr;
  static_cast<VARIANT &>(*this) = *source;
  VariantInit(source);
  return S_OK;
}

// result_ starts as E_INVALIDARG, so the early returns report failure without setting it. `value`
// must outlive the view and not be cleared meanwhile, since an accessed array is locked.
VariantBytesView::VariantBytesView(const VARIANT &value) {
  const VARIANT *v = &value;
  // Follows one reference to a VARIANT; the VARIANT found there may in turn hold a BYREF array,
  // which is handled below.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal)
    v = v->pvarVal;
  SAFEARRAY *array = nullptr;
  if (v->vt == (VT_ARRAY | VT_UI1))
    array = v->parray;
  else if (v->vt == (VT_BYREF | VT_ARRAY | VT_UI1) && v->pparray)
    array = *v->pparray;
  else
    return;
  // A null array counts as zero bytes, not as an error.
  if (!array) {
    result_ = S_OK;
    return;
  }
  if (SafeArrayGetDim(array) != 1)
    return;
  void *data = nullptr;
  result_ = SafeArrayAccessData(array, &data);
  if (FAILED(result_))
    return;
  // Recorded only after access succeeded, so the destructor releases exactly the lock that was
  // taken.
  accessed_ = array;
  // The element count is also the byte count, because the elements are VT_UI1.
  bytes_ = std::span<const BYTE>(static_cast<const BYTE *>(data),
                                 static_cast<size_t>(array->rgsabound[0].cElements));
}

VariantBytesView::~VariantBytesView() {
  if (accessed_)
    SafeArrayUnaccessData(accessed_);
}

Result<std::vector<BYTE>> bytesOfVariant(const VARIANT &value) {
  VariantBytesView view(value);
  if (FAILED(view.result()))
    return fail(view.result(), "variant: not a one-dimensional byte array");
  // Copies the bytes before `view` goes out of scope and releases the array.
  return std::vector<BYTE>(view.bytes().begin(), view.bytes().end());
}

Result<std::string> textOfVariant(const VARIANT &value) {
  Variant text;
  // With VARIANT_ALPHABOOL a boolean reads "True" or "False" instead of "-1" or "0". VT_EMPTY
  // gives an empty string, while VT_NULL has no text form and fails.
  HRESULT hr = VariantChangeType(&text, &value, VARIANT_ALPHABOOL, VT_BSTR);
  if (FAILED(hr))
    return fail(hr, "variant: no text form");
  return wideToUtf8(bstrView(text.bstrVal));
}

} // namespace platform::com
