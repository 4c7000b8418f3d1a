// platform/com/variant.h - VARIANT, its type tags, its calls and the Variant holder
//
// The automation value: a VARTYPE tag and a union, with Windows' layout and names
// (v.vt, v.lVal, v.bstrVal, v.parray, v.pvarVal ...) and the V_* accessors.
// VariantClear frees what a VARIANT owns (BSTR, interface, array; never what a BYREF
// form points at); VariantCopy copies deeply; VariantCopyInd also follows one BYREF.
// VariantChangeType converts between the types the system passes: EMPTY, NULL, I1,
// I2, I4, I8, UI1, UI2, UI4, UI8, INT, UINT, BOOL, R4, R8, BSTR, ERROR, DISPATCH,
// UNKNOWN, and an array to an array of the same type; a BYREF source is followed.
// Numbers convert to text in decimal, text to numbers by parsing (leading and trailing
// blanks allowed), BOOL to text as "-1"/"0", or "True"/"False" with
// VARIANT_ALPHABOOL; reals round to integers half to even, as Windows does.
// Failures: DISP_E_BADVARTYPE (unknown tag), DISP_E_TYPEMISMATCH (no conversion, text
//   that is no number), DISP_E_OVERFLOW (out of the target's range), DISP_E_ARRAYISLOCKED
//   (clearing a locked array), E_OUTOFMEMORY. A failed VariantChangeType leaves the
//   destination as it was.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

#include <cstdint>
#include <span>
#include <vector>

struct IDispatch;
struct SAFEARRAY;

using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using DATE = double;
using LCID = DWORD;
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_TYPEMASK = 0x0FFF,
};

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown *punkVal;
    IDispatch *pdispVal;
    SAFEARRAY *parray;
    BYTE *pbVal;
    SHORT *piVal;
    LONG *plVal;
    LONGLONG *pllVal;
    float *pfltVal;
    double *pdblVal;
    VARIANT_BOOL *pboolVal;
    SCODE *pscode;
    CY *pcyVal;
    DATE *pdate;
    BSTR *pbstrVal;
    IUnknown **ppunkVal;
    IDispatch **ppdispVal;
    SAFEARRAY **pparray;
    VARIANT *pvarVal;
    PVOID byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR *pcVal;
    USHORT *puiVal;
    ULONG *pulVal;
    ULONGLONG *pullVal;
    INT *pintVal;
    UINT *puintVal;
    struct {
      PVOID pvRecord;
      PVOID pRecInfo;
    } record; // keeps Windows' 24-byte size; records are not supported
  };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT *;
using LPVARIANTARG = VARIANT *;

#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) (((v)->vt & VT_BYREF) != 0)
#define V_ISARRAY(v) (((v)->vt & VT_ARRAY) != 0)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_UI1(v) ((v)->bVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_R8(v) ((v)->dblVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_ARRAY(v) ((v)->parray)
#define V_ERROR(v) ((v)->scode)
#define V_BYREF(v) ((v)->byref)
#define V_I2REF(v) ((v)->piVal)
#define V_I4REF(v) ((v)->plVal)
#define V_UI1REF(v) ((v)->pbVal)
#define V_BOOLREF(v) ((v)->pboolVal)
#define V_BSTRREF(v) ((v)->pbstrVal)
#define V_VARIANTREF(v) ((v)->pvarVal)
#define V_ARRAYREF(v) ((v)->pparray)
#define V_DISPATCHREF(v) ((v)->ppdispVal)
#define V_UNKNOWNREF(v) ((v)->ppunkVal)

void VariantInit(VARIANTARG *v);
HRESULT VariantClear(VARIANTARG *v);
HRESULT VariantCopy(VARIANTARG *dest, const VARIANTARG *source);
HRESULT VariantCopyInd(VARIANT *dest, const VARIANTARG *source);
// dest may be source (converted in place).
HRESULT VariantChangeType(VARIANTARG *dest, const VARIANTARG *source, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG *dest, const VARIANTARG *source, LCID lcid, USHORT flags,
                            VARTYPE vt);

namespace platform::com {

// True for a tag this layer can hold (base type, optionally ARRAY or BYREF).
bool isValidVarType(VARTYPE vt);

// Bytes of a fixed-size scalar type (VT_I1 to VT_DATE, VT_BOOL, VT_ERROR), 0 for the others.
size_t scalarTypeBytes(VARTYPE vt);

// Owner of one VARIANT (CComVariant's role): it is a VARIANT, so &holder passes where a
// VARIANT* is asked for; copying copies deeply, the destructor clears it.
class Variant : public VARIANT {
public:
  Variant() { VariantInit(this); }
  Variant(const VARIANT &other);
  Variant(const Variant &other) : Variant(static_cast<const VARIANT &>(other)) {}
  Variant(Variant &&other) noexcept;
  explicit Variant(LONG value);
  explicit Variant(SHORT value);
  explicit Variant(BYTE value);
  explicit Variant(bool value); // VT_BOOL
  explicit Variant(double value);
  explicit Variant(std::u16string_view text); // VT_BSTR
  explicit Variant(const OLECHAR *text);      // VT_BSTR (null text: null BSTR)
  explicit Variant(IDispatch *object);        // VT_DISPATCH, AddRef
  explicit Variant(IUnknown *object);         // VT_UNKNOWN, AddRef
  static Variant fromUtf8(std::string_view text);
  // VT_ARRAY|VT_UI1 vector holding a copy of the bytes (VT_EMPTY when out of memory).
  static Variant fromBytes(std::span<const BYTE> bytes);
  // VT_ERROR DISP_E_PARAMNOTFOUND: an omitted optional argument.
  static Variant missing();
  Variant &operator=(const VARIANT &other);
  Variant &operator=(const Variant &other) { return *this = static_cast<const VARIANT &>(other); }
  Variant &operator=(Variant &&other) noexcept;
  ~Variant() { VariantClear(this); }

  HRESULT clear() { return VariantClear(this); }
  HRESULT changeType(VARTYPE vt, const VARIANT *source = nullptr) {
    return VariantChangeType(this, source ? source : this, 0, vt);
  }
  // Moves the value out into `dest` (which is overwritten, not cleared); this becomes
  // VT_EMPTY.
  HRESULT detach(VARIANT *dest);
  // Takes over `source` (which becomes VT_EMPTY) after clearing this.
  HRESULT attach(VARIANT *source);
  HRESULT copyTo(VARIANT *dest) const { return VariantCopy(dest, this); }
};

// The bytes of a VT_ARRAY|VT_UI1 value (or a BYREF to one, or a BYREF VARIANT holding
// one), as one-dimensional data. E_INVALIDARG for any other value.
Result<std::vector<BYTE>> bytesOfVariant(const VARIANT &value);
// The same bytes where they lie, without a copy: the array stays accessed for the life
// of this view. result() is bytesOfVariant's failure code, S_OK when bytes() holds them.
class VariantBytesView {
public:
  explicit VariantBytesView(const VARIANT &value);
  ~VariantBytesView();
  VariantBytesView(const VariantBytesView &) = delete;
  VariantBytesView &operator=(const VariantBytesView &) = delete;

  HRESULT result() const { return result_; }
  std::span<const BYTE> bytes() const { return bytes_; }

private:
  SAFEARRAY *accessed_ = nullptr;
  std::span<const BYTE> bytes_;
  HRESULT result_ = E_INVALIDARG;
};

// Text of a value converted to VT_BSTR, as UTF-8.
Result<std::string> textOfVariant(const VARIANT &value);

} // namespace platform::com
