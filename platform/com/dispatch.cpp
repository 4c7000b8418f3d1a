// platform/com/dispatch.cpp - late-bound calls and the name match of dispatch tables

#include "platform/com/dispatch.h"

#include <algorithm>

namespace platform::com {

namespace detail {

bool namesEqualIgnoringCase(std::u16string_view wide, std::string_view narrow) {
  if (wide.size() != narrow.size())
    return false;
  for (size_t i = 0; i < narrow.size(); ++i) {
    char16_t a = wide[i];
    char16_t b = static_cast<unsigned char>(narrow[i]);
    if (a >= u'A' && a <= u'Z')
      a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z')
      b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b)
      return false;
  }
  return true;
}

} // namespace detail

HRESULT invokeDispatch(IDispatch *target, DISPID member, WORD flags, std::span<VARIANT> args,
                       VARIANT *result, EXCEPINFO *exception, UINT *argError) {
  if (!target)
    return E_POINTER;
  // DISPPARAMS holds the arguments right to left; the VARIANTs themselves are the
  // caller's and are only copied bitwise here (no ownership moves).
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                    static_cast<UINT>(reversed.size()), 0};
  bool isPut = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (isPut) {
    if (args.empty())
      return DISP_E_BADPARAMCOUNT;
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  UINT ignoredArgError = 0;
  HRESULT hr = target->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result,
                              exception, argError ? argError : &ignoredArgError);
  // The callee may have changed BYREF referents, never the VARIANTs themselves, except
  // a VARIANT* parameter bound to a by-value argument: copy those back.
  std::copy(reversed.rbegin(), reversed.rend(), args.begin());
  return hr;
}

Result<DISPID> dispidOfName(IDispatch *target, std::u16string_view name) {
  if (!target)
    return fail(E_POINTER, "dispatch: no object");
  std::u16string text(name);
  LPOLESTR names[] = {text.data()};
  DISPID dispid = DISPID_UNKNOWN;
  HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
  if (FAILED(hr))
    return fail(hr, "dispatch: " + wideToUtf8(name) + ": unknown name");
  return dispid;
}

void clearExcepInfo(EXCEPINFO *info) {
  if (!info)
    return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  *info = EXCEPINFO{};
}

} // namespace platform::com
