// platform/com/unknown.h - GUIDs, IUnknown, interface identities and the ComPtr holder
//
// The root of the COM layer: the GUID/IID/CLSID types with Windows' layout, their
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" text form, IUnknown, the task allocator,
// and ComPtr<T>, the one holder of an interface pointer.
// An interface names its own IID and its base with PLIM_INTERFACE, so that iidOf<T>()
// stands in for __uuidof(T) and objects answer QueryInterface for a whole chain of
// bases (see object.h); an interface that forgets its own IID fails to compile
// instead of silently answering with its base's.
// Failures: HRESULTs as Windows gives them (E_POINTER, E_NOINTERFACE, CO_E_CLASSSTRING,
//   E_INVALIDARG, E_OUTOFMEMORY).
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/result.h"
#include "platform/com/com_error.h"

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Calling conventions mean nothing here; the names keep declarations Windows-shaped.
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define PURE = 0

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR *;
using LPCOLESTR = const OLECHAR *;
#define OLESTR(text) u##text

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID *;
using LPIID = IID *;
using LPCLSID = CLSID *;
using REFGUID = const GUID &;
using REFIID = const IID &;
using REFCLSID = const CLSID &;

constexpr bool operator==(const GUID &a, const GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
    return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i])
      return false;
  return true;
}
constexpr bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// Defines a GUID constant the way Windows headers do, as an inline constexpr object.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                               \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
inline constexpr const IID &IID_NULL = GUID_NULL;
inline constexpr const CLSID &CLSID_NULL = GUID_NULL;
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

// Declares, inside an interface, its own IID and its base interface (void for IUnknown).
#define PLIM_INTERFACE(Self, Base, iid)                                                            \
public:                                                                                            \
  using InterfaceType = Self;                                                                      \
  using InterfaceBase = Base;                                                                      \
  static constexpr const IID &interfaceId() { return iid; }

struct IUnknown {
  PLIM_INTERFACE(IUnknown, void, IID_IUnknown)
  // Exact COM rules: null ppv gives E_POINTER; an unknown IID sets *ppv to null and
  // gives E_NOINTERFACE; IID_IUnknown always yields the same pointer for one object.
  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;

protected:
  ~IUnknown() = default; // objects are destroyed by Release, never through delete
};
using LPUNKNOWN = IUnknown *;

namespace platform::com {

// The IID of interface T (the stand-in for __uuidof(T)).
template <typename T> constexpr const IID &iidOf() {
  static_assert(std::is_same_v<typename T::InterfaceType, T>,
                "the interface declares no IID of its own (PLIM_INTERFACE)");
  return T::interfaceId();
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, as StringFromGUID2 writes.
std::string guidToString(REFGUID guid);
std::u16string guidToWide(REFGUID guid);

// Parses the text form; the braces are optional, hex digits in either case. Fails
// with CO_E_CLASSSTRING on anything else (spaces, short groups, trailing text).
Result<GUID> parseGuid(std::string_view text);
Result<GUID> parseGuid(std::u16string_view text);

// A new random (version 4) GUID from the system's random source.
GUID newGuid();

} // namespace platform::com

#define IID_PPV_ARGS(pp)                                                                           \
  ::platform::com::iidOf<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(),       \
      reinterpret_cast<void **>(pp)

// Task allocator: the memory of out-strings such as StringFromCLSID's result and
// STATSTG names. CoTaskMemAlloc returns null when out of memory.
LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);

// Writes the braced text form and a NUL; returns the characters written including
// the NUL, or 0 when `cchMax` is below 39.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);
// *text is a new CoTaskMemAlloc string the caller frees.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR *text);
HRESULT StringFromIID(REFIID iid, LPOLESTR *text);
// Braced text only, as Windows requires (CO_E_CLASSSTRING / E_INVALIDARG otherwise).
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
HRESULT CoCreateGuid(GUID *guid);

namespace platform::com {

// Holder of one interface pointer (CComPtr's role): AddRef on copy, Release at the end.
// Out parameters are filled through put()/putVoid(); unary & is not overloaded, so the
// holder works in containers and Result<ComPtr<T>>.
template <typename T> class ComPtr {
public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference on `p`.
  ComPtr(T *p) : p_(p) {
    if (p_)
      p_->AddRef();
  }
  ComPtr(const ComPtr &other) : ComPtr(other.p_) {}
  ComPtr(ComPtr &&other) noexcept : p_(other.detach()) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U *, T *>>>
  ComPtr(const ComPtr<U> &other) : ComPtr(static_cast<T *>(other.get())) {}
  ~ComPtr() { reset(); }

  ComPtr &operator=(const ComPtr &other) {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr &operator=(ComPtr &&other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr &operator=(T *p) {
    ComPtr(p).swap(*this);
    return *this;
  }
  ComPtr &operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  T *get() const { return p_; }
  T *operator->() const { return p_; }
  T &operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  operator T *() const { return p_; }

  // Releases what is held and gives the address to fill as an out parameter.
  T **put() {
    reset();
    return &p_;
  }
  void **putVoid() { return reinterpret_cast<void **>(put()); }

  // Takes over a reference the caller owns (no AddRef).
  void attach(T *p) {
    reset();
    p_ = p;
  }
  // Gives up the reference without Release.
  T *detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T *p = std::exchange(p_, nullptr))
      p->Release();
  }
  void swap(ComPtr &other) noexcept { std::swap(p_, other.p_); }

  // A new reference for an out parameter.
  HRESULT copyTo(T **out) const {
    if (!out)
      return E_POINTER;
    *out = p_;
    if (p_)
      p_->AddRef();
    return S_OK;
  }
  template <typename U> HRESULT queryInterface(U **out) const {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    if (!p_)
      return E_POINTER;
    return p_->QueryInterface(iidOf<U>(), reinterpret_cast<void **>(out));
  }
  template <typename U> HRESULT as(ComPtr<U> &out) const { return queryInterface(out.put()); }

private:
  T *p_ = nullptr;
};

// True when both pointers name the same object (their IUnknowns are equal).
bool isSameObject(IUnknown *a, IUnknown *b);

} // namespace platform::com
