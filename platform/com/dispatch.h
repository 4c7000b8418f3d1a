// platform/com/dispatch.h - IDispatch, per-class dispatch tables and late-bound calls
//
// IDispatch as Windows declares it, and the machinery that lets a class offer its
// dual interface through it without a type library: a table of members, each a name,
// a DISPID, a kind (method, property get, put, put-by-reference) and the interface
// method it calls. The table is a constexpr array written beside the interface:
//
//   using D = platform::com::Dispatch<ICompServer>;
//   inline constexpr D::Member kCompServerMembers[] = {
//       D::method<&ICompServer::IsServerBatchCompressionRunning>("IsServerBatchCompressionRunning",
//       1), D::get<&ICompServer::get_Name>("Name", 2),  // last parameter is [out, retval]
//   };
//   class CCompServer : public ComObject<CCompServer, DispatchImpl<ICompServer,
//   kCompServerMembers>>
//
// Invoke converts each argument to the C++ parameter type with VariantChangeType
// (BSTR, LONG, ULONG, SHORT, BYTE, double, float, IDispatch*, IUnknown*; VARIANT is
// passed as given, BYREF forms included), binds pointer parameters to the caller's
// BYREF arguments ([in,out]: a VT_BYREF|VT_VARIANT argument receives the typed
// result), and puts an [out, retval] into pVarResult. GetIDsOfNames matches names
// without regard to ASCII case. Positional arguments only; a put takes its value as
// the one named argument DISPID_PROPERTYPUT.
// Failures: DISP_E_MEMBERNOTFOUND (no member of that DISPID and kind), DISP_E_UNKNOWNNAME,
//   DISP_E_BADPARAMCOUNT, DISP_E_NONAMEDARGS, DISP_E_PARAMNOTFOUND, DISP_E_TYPEMISMATCH and
//   DISP_E_OVERFLOW (argument conversion; *puArgErr names the argument),
//   DISP_E_UNKNOWNINTERFACE (riid not IID_NULL); otherwise the member's own HRESULT.
//   An exception thrown by a member is caught at Invoke and returned as an HRESULT.
#pragma once

#include "platform/base/entry_guard.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

using DISPID = LONG;
using MEMBERID = DISPID;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

struct DISPPARAMS {
  VARIANTARG *rgvarg; // arguments in reverse order: rgvarg[cArgs - 1] is the first
  DISPID *rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO *);
  SCODE scode;
};

// Type libraries have no meaning here; ITypeInfo is never handed out.
struct ITypeInfo;

DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B,
            0xC3, 0x6F);

struct IDispatch : public IUnknown {
  PLIM_INTERFACE(IDispatch, IUnknown, IID_IDispatch)
  STDMETHOD(GetTypeInfoCount)(UINT *count) = 0;
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo **info) = 0;
  STDMETHOD(GetIDsOfNames)
  (REFIID riid, LPOLESTR *names, UINT count, LCID lcid, DISPID *dispids) = 0;
  STDMETHOD(Invoke)
  (DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params, VARIANT *result,
   EXCEPINFO *exception, UINT *argError) = 0;
};
using LPDISPATCH = IDispatch *;

struct ISupportErrorInfo : public IUnknown {
  PLIM_INTERFACE(ISupportErrorInfo, IUnknown, IID_ISupportErrorInfo)
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) = 0;
};

namespace platform::com {

// ---------------------------------------------------------------------------------
// Late-bound calls from C++ (clients, event firing, the automation host).

// Calls `member` with `args` given left to right (reversed into DISPPARAMS here).
// A DISPATCH_PROPERTYPUT/PUTREF passes its last argument as the named value.
HRESULT invokeDispatch(IDispatch *target, DISPID member, WORD flags, std::span<VARIANT> args,
                       VARIANT *result, EXCEPINFO *exception = nullptr, UINT *argError = nullptr);

// The DISPID of `name` through GetIDsOfNames.
Result<DISPID> dispidOfName(IDispatch *target, std::u16string_view name);

// Frees the strings an EXCEPINFO holds and zeroes it.
void clearExcepInfo(EXCEPINFO *info);

// Typed late-bound calls: invokeTyped(target, dispid, flags, args...) where each
// argument is a value (LONG, ULONG, SHORT, BYTE, bool as VT_BOOL, double, BSTR, text,
// VARIANT, IDispatch*, IUnknown*) passed in, out(&x) an [out] reference (x is reset
// first), inOut(&x) an [in,out] reference, or retval(&x) the [out, retval] (last).
template <typename T> struct OutArgument { T *target; };
template <typename T> struct InOutArgument { T *target; };
template <typename T> struct RetvalArgument { T *target; };
template <typename T> OutArgument<T> out(T *target) { return {target}; }
template <typename T> InOutArgument<T> inOut(T *target) { return {target}; }
template <typename T> RetvalArgument<T> retval(T *target) { return {target}; }

namespace detail {

template <typename T> struct AutomationType;

struct TypedCall {
  std::vector<VARIANT> args;  // left to right; borrowed or pointing into `owned`
  std::vector<Variant> owned; // values made for the call (reserved, never moved)
  VARIANT *retvalTarget = nullptr;
  HRESULT (*storeRetval)(VARIANT &result, void *target) = nullptr;
  void *retvalPointer = nullptr;
  HRESULT error = S_OK;

  VARIANT borrowed(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
  }
  void add(LONG value) { addOwned(Variant(value)); }
  void add(ULONG value) {
    VARIANT v = borrowed(VT_UI4);
    v.ulVal = value;
    args.push_back(v);
  }
  void add(SHORT value) { addOwned(Variant(value)); }
  void add(BYTE value) { addOwned(Variant(value)); }
  void add(bool value) { addOwned(Variant(value)); }
  void add(double value) { addOwned(Variant(value)); }
  void add(BSTR value) {
    VARIANT v = borrowed(VT_BSTR);
    v.bstrVal = value;
    args.push_back(v);
  }
  void add(std::u16string_view text) { addOwned(Variant(text)); }
  void add(const OLECHAR *text) { addOwned(Variant(text)); } // not a bool
  void add(const VARIANT &value) { args.push_back(value); }
  void add(IDispatch *object) {
    VARIANT v = borrowed(VT_DISPATCH);
    v.pdispVal = object;
    args.push_back(v);
  }
  void add(IUnknown *object) {
    VARIANT v = borrowed(VT_UNKNOWN);
    v.punkVal = object;
    args.push_back(v);
  }
  template <typename T> void add(OutArgument<T> out) { reference(out.target, true); }
  template <typename T> void add(InOutArgument<T> inout) { reference(inout.target, false); }
  template <typename T> void add(RetvalArgument<T> result) {
    retvalPointer = result.target;
    storeRetval = &storeAs<T>;
  }

  template <typename T> void reference(T *target, bool reset) {
    if constexpr (std::is_same_v<T, VARIANT>) {
      if (reset)
        VariantInit(target);
      VARIANT v = borrowed(VT_BYREF | VT_VARIANT);
      v.pvarVal = target;
      args.push_back(v);
    } else {
      using A = AutomationType<T>;
      if (reset)
        *target = T{};
      VARIANT v = borrowed(VT_BYREF | A::vt);
      A::reference(v) = target;
      args.push_back(v);
    }
  }
  void addOwned(Variant value) {
    owned.push_back(std::move(value));
    args.push_back(owned.back());
  }

  template <typename T> static HRESULT storeAs(VARIANT &result, void *target) {
    if constexpr (std::is_same_v<T, VARIANT>) {
      auto *out = static_cast<VARIANT *>(target);
      VariantInit(out);
      *out = result;
      VariantInit(&result);
      return S_OK;
    } else {
      using A = AutomationType<T>;
      Variant converted;
      HRESULT hr = VariantChangeType(&converted, &result, 0, A::vt);
      if (FAILED(hr))
        return hr;
      *static_cast<T *>(target) = A::value(converted);
      converted.vt = VT_EMPTY; // ownership moved to the target
      return S_OK;
    }
  }
};

} // namespace detail

// ---------------------------------------------------------------------------------
// Dispatch tables.

namespace detail {

enum class Shape { Method, MethodRetval, Get, Put, PutRef };

struct DispatchCall {
  DISPPARAMS *params;
  VARIANT *result;
  UINT *argError;
  // Positional argument i, counted from the left.
  VARIANT &argument(size_t i) const { return params->rgvarg[params->cArgs - 1 - i]; }
  void blame(size_t i) const {
    if (argError)
      *argError = static_cast<UINT>(params->cArgs - 1 - i);
  }
};

template <typename T> struct MemberTraits;
template <typename C, typename... P> struct MemberTraits<HRESULT (C::*)(P...)> {
  using Class = C;
  using Params = std::tuple<P...>;
};

// How a scalar automation type sits in a VARIANT.
template <typename T> struct AutomationType { static constexpr bool supported = false; };
#define PLIM_AUTOMATION_TYPE(T, tag, field, refField, releaseExpr)                                 \
  template <> struct AutomationType<T> {                                                           \
    static constexpr bool supported = true;                                                        \
    static constexpr VARTYPE vt = tag;                                                             \
    static T &value(VARIANT &v) { return v.field; }                                                \
    static T *&reference(VARIANT &v) { return v.refField; }                                        \
    static void release([[maybe_unused]] T &x) { releaseExpr; }                                    \
  }
PLIM_AUTOMATION_TYPE(LONG, VT_I4, lVal, plVal, (void)0);
PLIM_AUTOMATION_TYPE(ULONG, VT_UI4, ulVal, pulVal, (void)0);
PLIM_AUTOMATION_TYPE(SHORT, VT_I2, iVal, piVal, (void)0);
PLIM_AUTOMATION_TYPE(BYTE, VT_UI1, bVal, pbVal, (void)0);
PLIM_AUTOMATION_TYPE(double, VT_R8, dblVal, pdblVal, (void)0);
PLIM_AUTOMATION_TYPE(float, VT_R4, fltVal, pfltVal, (void)0);
PLIM_AUTOMATION_TYPE(BSTR, VT_BSTR, bstrVal, pbstrVal, SysFreeString(x));
PLIM_AUTOMATION_TYPE(IDispatch *, VT_DISPATCH, pdispVal, ppdispVal, if (x) x->Release());
PLIM_AUTOMATION_TYPE(IUnknown *, VT_UNKNOWN, punkVal, ppunkVal, if (x) x->Release());
#undef PLIM_AUTOMATION_TYPE

// Converts `arg` to T in `holder` (which then owns any new string or reference).
template <typename T> HRESULT loadScalar(VARIANT &arg, Variant &holder, T *out) {
  using A = AutomationType<T>;
  if (arg.vt == A::vt) {
    *out = A::value(arg);
    return S_OK;
  }
  if (arg.vt == (VT_BYREF | A::vt)) {
    *out = *A::reference(arg);
    return S_OK;
  }
  if constexpr (std::is_same_v<T, SHORT>) {
    // VARIANT_BOOL and SHORT are one C++ type: a boolean keeps -1/0.
    if (arg.vt == VT_BOOL || arg.vt == (VT_BYREF | VT_BOOL)) {
      *out = arg.vt == VT_BOOL ? arg.boolVal : *arg.pboolVal;
      return S_OK;
    }
  }
  HRESULT hr = VariantChangeType(&holder, &arg, 0, A::vt);
  if (FAILED(hr))
    return hr;
  *out = A::value(holder);
  return S_OK;
}

// The C++ parameters of a member call. Each slot's load binds it to its argument (or
// loadRetval makes it the [out, retval]); get gives what the member receives; finish
// writes results back after the call.
template <typename P> struct ScalarSlot {
  P value{};
  Variant holder;
  HRESULT load(VARIANT &arg) { return loadScalar<P>(arg, holder, &value); }
  HRESULT loadRetval() { return E_UNEXPECTED; }
  P get() { return value; }
  void finish(HRESULT, VARIANT *) {}
};

struct VariantSlot {
  VARIANT value{};
  HRESULT load(VARIANT &arg) {
    value = arg; // passed as given; the caller keeps ownership
    return S_OK;
  }
  HRESULT loadRetval() { return E_UNEXPECTED; }
  VARIANT get() { return value; }
  void finish(HRESULT, VARIANT *) {}
};

template <typename T> struct OutSlot {
  using A = AutomationType<T>;
  enum class Mode { Direct, Referent, Retval } mode = Mode::Direct;
  T *direct = nullptr;
  T value{};
  VARIANT *referent = nullptr;

  HRESULT load(VARIANT &arg) {
    if (arg.vt == (VT_BYREF | A::vt)) {
      direct = A::reference(arg);
      return direct ? S_OK : E_INVALIDARG;
    }
    if (arg.vt != (VT_BYREF | VT_VARIANT) || !arg.pvarVal)
      return DISP_E_TYPEMISMATCH;
    mode = Mode::Referent;
    referent = arg.pvarVal;
    if (referent->vt == VT_EMPTY)
      return S_OK; // a pure [out]
    Variant converted;
    HRESULT hr = VariantChangeType(&converted, referent, 0, A::vt);
    if (FAILED(hr))
      return hr;
    value = A::value(converted);
    converted.vt = VT_EMPTY; // ownership moves to `value`
    return S_OK;
  }
  HRESULT loadRetval() {
    mode = Mode::Retval;
    return S_OK;
  }
  T *get() { return mode == Mode::Direct ? direct : &value; }
  void finish(HRESULT hr, VARIANT *result) {
    if (mode == Mode::Direct)
      return;
    VARIANT *target = mode == Mode::Referent ? referent : (SUCCEEDED(hr) ? result : nullptr);
    if (!target) {
      A::release(value);
      return;
    }
    VariantClear(target);
    target->vt = A::vt;
    A::value(*target) = value;
  }
};

struct VariantOutSlot {
  VARIANT *direct = nullptr;
  Variant value;
  bool retval = false;
  HRESULT load(VARIANT &arg) {
    direct = arg.vt == (VT_BYREF | VT_VARIANT) ? arg.pvarVal : &arg;
    return direct ? S_OK : E_INVALIDARG;
  }
  HRESULT loadRetval() {
    retval = true;
    return S_OK;
  }
  VARIANT *get() { return retval ? static_cast<VARIANT *>(&value) : direct; }
  void finish(HRESULT hr, VARIANT *result) {
    if (retval && SUCCEEDED(hr) && result) {
      VariantClear(result);
      value.detach(result);
    }
  }
};

template <typename P> struct SlotSelector {
  static auto pick() {
    if constexpr (std::is_same_v<P, VARIANT>)
      return std::type_identity<VariantSlot>{};
    else if constexpr (std::is_same_v<P, VARIANT *>)
      return std::type_identity<VariantOutSlot>{};
    else if constexpr (AutomationType<P>::supported)
      return std::type_identity<ScalarSlot<P>>{};
    else if constexpr (std::is_pointer_v<P> && AutomationType<std::remove_pointer_t<P>>::supported)
      return std::type_identity<OutSlot<std::remove_pointer_t<P>>>{};
    else
      static_assert(sizeof(P) == 0, "not an automation parameter type");
  }
  using type = typename decltype(pick())::type;
};
template <typename P> using SlotFor = typename SlotSelector<std::remove_cv_t<P>>::type;

template <typename Itf, auto M, Shape shape, VARTYPE retvalType, typename... P, size_t... I>
HRESULT invokeSlots(Itf *self, const DispatchCall &call, std::index_sequence<I...>) {
  constexpr size_t count = sizeof...(P);
  constexpr bool hasRetval = shape == Shape::Get || shape == Shape::MethodRetval;
  static_assert(!hasRetval || count > 0, "a retval member needs an out parameter");
  static_assert((shape != Shape::Put && shape != Shape::PutRef) || count > 0,
                "a put member needs the value parameter");
  constexpr size_t inputs = hasRetval ? count - 1 : count;
  if (call.params->cArgs != inputs)
    return DISP_E_BADPARAMCOUNT;
  std::tuple<SlotFor<P>...> slots;
  HRESULT loaded = S_OK;
  auto loadOne = [&](auto &slot, size_t index) {
    if (FAILED(loaded))
      return;
    loaded =
        (hasRetval && index == count - 1) ? slot.loadRetval() : slot.load(call.argument(index));
    if (FAILED(loaded))
      call.blame(index);
  };
  (void)loadOne;
  (loadOne(std::get<I>(slots), I), ...);
  if (FAILED(loaded))
    return loaded;
  HRESULT hr = (self->*M)(std::get<I>(slots).get()...);
  (std::get<I>(slots).finish(hr, call.result), ...);
  if constexpr (retvalType != VT_EMPTY) {
    // VARIANT_BOOL is a SHORT to C++: the table says when a result is a boolean.
    if (SUCCEEDED(hr) && call.result && call.result->vt != retvalType)
      VariantChangeType(call.result, call.result, 0, retvalType);
  }
  return hr;
}

template <typename Itf, auto M, Shape shape, VARTYPE retvalType, typename Tuple> struct Invoker;
template <typename Itf, auto M, Shape shape, VARTYPE retvalType, typename... P>
struct Invoker<Itf, M, shape, retvalType, std::tuple<P...>> {
  static HRESULT invoke(Itf *self, const DispatchCall &call) {
    return invokeSlots<Itf, M, shape, retvalType, P...>(self, call,
                                                        std::index_sequence_for<P...>{});
  }
};

bool namesEqualIgnoringCase(std::u16string_view wide, std::string_view narrow);

// Chooses the row for a call: a method answers DISPATCH_METHOD, a get DISPATCH_PROPERTYGET
// (also when both flags are set, as scripts call), a put or put-ref its own flag.
// Checks the named arguments. Returns the index or -1 with *hr set.
template <typename Row>
long chooseMember(std::span<const Row> rows, DISPID member, WORD flags, const DISPPARAMS *params,
                  HRESULT *hr) {
  long found = -1;
  const WORD order[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT,
                        DISPATCH_PROPERTYPUTREF};
  for (WORD kind : order) {
    if (!(flags & kind))
      continue;
    for (size_t i = 0; i < rows.size() && found < 0; ++i) {
      if (rows[i].dispid == member && rows[i].kind == kind)
        found = static_cast<long>(i);
    }
    if (found >= 0)
      break;
  }
  if (found < 0) {
    *hr = DISP_E_MEMBERNOTFOUND;
    return -1;
  }
  WORD kind = rows[static_cast<size_t>(found)].kind;
  bool isPut = kind == DISPATCH_PROPERTYPUT || kind == DISPATCH_PROPERTYPUTREF;
  if (isPut) {
    if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs ||
        params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      *hr = DISP_E_PARAMNOTFOUND;
      return -1;
    }
  } else if (params->cNamedArgs != 0) {
    *hr = DISP_E_NONAMEDARGS;
    return -1;
  }
  return found;
}

} // namespace detail

// One row of a dispatch table.
template <typename Itf> struct DispatchMember {
  const char *name;
  DISPID dispid;
  WORD kind; // DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT or _PROPERTYPUTREF
  HRESULT (*invoke)(Itf *self, const detail::DispatchCall &call);
};

// Builders of table rows for interface Itf. M is a method of Itf or of one of its bases.
template <typename Itf> struct Dispatch {
  using Member = DispatchMember<Itf>;

  template <auto M, detail::Shape shape, VARTYPE retvalType = VT_EMPTY>
  static constexpr Member entry(const char *name, DISPID id, WORD kind) {
    using Traits = detail::MemberTraits<decltype(M)>;
    static_assert(std::is_base_of_v<typename Traits::Class, Itf>, "member of another interface");
    return Member{name, id, kind,
                  &detail::Invoker<Itf, M, shape, retvalType, typename Traits::Params>::invoke};
  }
  // A method; pointer parameters are [out] or [in,out] by-reference arguments.
  template <auto M> static constexpr Member method(const char *name, DISPID id) {
    return entry<M, detail::Shape::Method>(name, id, DISPATCH_METHOD);
  }
  // A method whose last parameter is [out, retval].
  // retvalType names the result's VARTYPE when the C++ type cannot: VT_BOOL for a
  // VARIANT_BOOL* (which is a SHORT*).
  template <auto M, VARTYPE retvalType = VT_EMPTY>
  static constexpr Member methodRetval(const char *name, DISPID id) {
    return entry<M, detail::Shape::MethodRetval, retvalType>(name, id, DISPATCH_METHOD);
  }
  // A property read; the last parameter is [out, retval], earlier ones are indices.
  template <auto M, VARTYPE retvalType = VT_EMPTY>
  static constexpr Member get(const char *name, DISPID id) {
    return entry<M, detail::Shape::Get, retvalType>(name, id, DISPATCH_PROPERTYGET);
  }
  // A property write; the last parameter is the value.
  template <auto M> static constexpr Member put(const char *name, DISPID id) {
    return entry<M, detail::Shape::Put>(name, id, DISPATCH_PROPERTYPUT);
  }
  template <auto M> static constexpr Member putRef(const char *name, DISPID id) {
    return entry<M, detail::Shape::PutRef>(name, id, DISPATCH_PROPERTYPUTREF);
  }
};

// GetIDsOfNames and Invoke over a table (for classes that implement IDispatch by hand).
template <typename Itf>
HRESULT dispatchGetIDsOfNames(std::span<const DispatchMember<Itf>> table, REFIID riid,
                              LPOLESTR *names, UINT count, DISPID *dispids) {
  if (riid != IID_NULL)
    return DISP_E_UNKNOWNINTERFACE;
  if (!names || !dispids || count == 0)
    return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i)
    dispids[i] = DISPID_UNKNOWN;
  if (!names[0])
    return E_INVALIDARG;
  for (const auto &row : table) {
    if (detail::namesEqualIgnoringCase(names[0], row.name)) {
      dispids[0] = row.dispid;
      // Named parameters are not supported: their names are unknown.
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

template <typename Itf>
HRESULT dispatchInvoke(std::span<const DispatchMember<Itf>> table, Itf *self, DISPID member,
                       REFIID riid, WORD flags, DISPPARAMS *params, VARIANT *result,
                       UINT *argError) {
  if (riid != IID_NULL)
    return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params)
    params = &none;
  if (params->cArgs > 0 && !params->rgvarg)
    return E_INVALIDARG;
  HRESULT hr = S_OK;
  long index = detail::chooseMember(table, member, flags, params, &hr);
  if (index < 0)
    return hr;
  if (result)
    VariantInit(result);
  detail::DispatchCall call{params, result, argError};
  return guardEntry("IDispatch::Invoke",
                    [&] { return table[static_cast<size_t>(index)].invoke(self, call); });
}

// IDispatch for dual interface Itf from the constexpr table Members (an array of
// Dispatch<Itf>::Member). The object's own class derives from this in place of Itf.
template <typename Itf, const auto &Members> class DispatchImpl : public Itf {
public:
  STDMETHODIMP GetTypeInfoCount(UINT *count) override {
    if (!count)
      return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo **info) override {
    if (!info)
      return E_POINTER;
    *info = nullptr;
    return index == 0 ? TYPE_E_ELEMENTNOTFOUND : DISP_E_BADINDEX;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT count, LCID,
                             DISPID *dispids) override {
    return dispatchGetIDsOfNames<Itf>(std::span<const DispatchMember<Itf>>(Members), riid, names,
                                      count, dispids);
  }
  STDMETHODIMP Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS *params,
                      VARIANT *result, EXCEPINFO *, UINT *argError) override {
    return dispatchInvoke<Itf>(std::span<const DispatchMember<Itf>>(Members), this, member, riid,
                               flags, params, result, argError);
  }
};

template <typename... Args>
HRESULT invokeTyped(IDispatch *target, DISPID member, WORD flags, Args &&...args) {
  detail::TypedCall call;
  call.owned.reserve(sizeof...(Args));
  (call.add(std::forward<Args>(args)), ...);
  Variant result;
  HRESULT hr = invokeDispatch(target, member, flags, call.args,
                              call.storeRetval ? static_cast<VARIANT *>(&result) : nullptr);
  if (SUCCEEDED(hr) && call.storeRetval) {
    HRESULT stored = call.storeRetval(result, call.retvalPointer);
    if (FAILED(stored))
      return stored;
  }
  return hr;
}

} // namespace platform::com
