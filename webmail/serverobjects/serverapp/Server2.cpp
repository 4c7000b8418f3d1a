// webmail/serverobjects/serverapp/Server2.cpp - every call passed on to the in-process object

#include "webmail/serverobjects/serverapp/Server2.h"

#include "platform/com/activation.h"

namespace {

// Makes the outer objects and routes their calls. Both Create functions go through one template,
// which makes the in-process object first and moves its pointer into the outer object, so an outer
// object made here starts with an inner one. From then on a member is one PNWC_FORWARD line, and
// its HRESULT is the inner member's own. Arguments and out pointers are not checked here; that is
// left to the inner object.
template <typename Outer, typename Inner>
HRESULT createForwarder(REFCLSID innerClass, IUnknown *outer, REFIID riid, void **ppv) {
  // The null test has to come before the write below. Clearing *ppv then gives the caller a null
  // pointer on the later failure returns too.
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  // Refused before the inner object exists, so there is nothing to undo on this path.
  if (outer)
    return CLASS_E_NOAGGREGATION;
  platform::com::ComPtr<Inner> inner;
  // CLSCTX_INPROC_SERVER keeps the inner object inside this process. If the library's class is not
  // registered, REGDB_E_CLASSNOTREG comes back here and goes to the client unchanged.
  HRESULT hr = CoCreateInstance(innerClass, nullptr, CLSCTX_INPROC_SERVER,
                                platform::com::iidOf<Inner>(), inner.putVoid());
  if (FAILED(hr))
    return hr;
  // riid is asked of the outer object, so the client gets the outer object's interface and not the
  // inner pointer.
  return platform::com::createObject<Outer>(riid, ppv, std::move(inner));
}

} // namespace

// Both branches return from the enclosing member, so nothing written after the macro would run.
// Commas between the arguments do no harm, because the call's own parentheses keep it a single
// macro argument.
#define PNWC_FORWARD(call)                                                                         \
  do {                                                                                             \
    if (!inner_)                                                                                   \
      return E_FAIL;                                                                               \
    return inner_->call;                                                                           \
  } while (false)

// The signature is the one the object map expects of a creator, with the inner class and interface
// fixed here.
HRESULT CServer2::Create(IUnknown *outer, REFIID riid, void **ppv) {
  return createForwarder<CServer2, IServer>(CLSID_PnWC_Server, outer, riid, ppv);
}

STDMETHODIMP CServer2::get_PnConfig(BSTR *config) { PNWC_FORWARD(get_PnConfig(config)); }
STDMETHODIMP CServer2::get_OriginalName(BSTR filename, BSTR *original_name) {
  PNWC_FORWARD(get_OriginalName(filename, original_name));
}
STDMETHODIMP CServer2::WriteBinaryToFile(BSTR filename, VARIANT data, LONG start, LONG length) {
  PNWC_FORWARD(WriteBinaryToFile(filename, data, start, length));
}
STDMETHODIMP CServer2::get_DetermineSmartMode(VARIANT session_object, VARIANT msg_object,
                                              BSTR *mode) {
  PNWC_FORWARD(get_DetermineSmartMode(session_object, msg_object, mode));
}
STDMETHODIMP CServer2::get_ApplyCompressionMode(BSTR filepath, BSTR original_name,
                                                LONG orig_size, BSTR current_mode,
                                                BSTR required_mode, BSTR *name) {
  PNWC_FORWARD(
      get_ApplyCompressionMode(filepath, original_name, orig_size, current_mode, required_mode,
                               name));
}
STDMETHODIMP CServer2::get_Debug(LONG arg, BSTR *text) { PNWC_FORWARD(get_Debug(arg, text)); }
STDMETHODIMP CServer2::get_Version(BSTR *version) { PNWC_FORWARD(get_Version(version)); }
STDMETHODIMP CServer2::get_TempDirectory(BSTR *folder) { PNWC_FORWARD(get_TempDirectory(folder)); }
STDMETHODIMP CServer2::Initialise(VARIANT_BOOL trace, VARIANT_BOOL using_service) {
  PNWC_FORWARD(Initialise(trace, using_service));
}
STDMETHODIMP CServer2::get_IsConfigValid(LONG *valid) { PNWC_FORWARD(get_IsConfigValid(valid)); }
STDMETHODIMP CServer2::get_GetSmartFromAddr(BSTR compmode, BSTR addrtype, BSTR addr, BSTR *mode) {
  PNWC_FORWARD(get_GetSmartFromAddr(compmode, addrtype, addr, mode));
}
STDMETHODIMP CServer2::get_GetDetails(LONG arg, BSTR *text) {
  PNWC_FORWARD(get_GetDetails(arg, text));
}
STDMETHODIMP CServer2::get_GetPnOWAServer(BSTR *server) {
  PNWC_FORWARD(get_GetPnOWAServer(server));
}
STDMETHODIMP CServer2::get_GetConfigServer(BSTR *server) {
  PNWC_FORWARD(get_GetConfigServer(server));
}
STDMETHODIMP CServer2::get_GetStringWidth(BSTR str, LONG *width) {
  PNWC_FORWARD(get_GetStringWidth(str, width));
}
STDMETHODIMP CServer2::trace(BSTR str) { PNWC_FORWARD(trace(str)); }
STDMETHODIMP CServer2::get_EncodeStringForDisplay(BSTR str, BSTR *encoded) {
  PNWC_FORWARD(get_EncodeStringForDisplay(str, encoded));
}
STDMETHODIMP CServer2::get_EncodeStringForURL(BSTR str, BSTR *encoded) {
  PNWC_FORWARD(get_EncodeStringForURL(str, encoded));
}
STDMETHODIMP CServer2::get_InStrB(LONG start, VARIANT data, VARIANT to_find, LONG *position) {
  PNWC_FORWARD(get_InStrB(start, data, to_find, position));
}
// The first array grows through the reference inside the VARIANT, so the VARIANT must go on as it
// came; a copy of the array made here would take the new bytes instead.
STDMETHODIMP CServer2::AppendFormData(VARIANT data, VARIANT new_data) {
  PNWC_FORWARD(AppendFormData(data, new_data));
}

HRESULT CUpdateStatus2::Create(IUnknown *outer, REFIID riid, void **ppv) {
  return createForwarder<CUpdateStatus2, IUpdateStatus>(CLSID_UpdateStatus, outer, riid, ppv);
}

STDMETHODIMP CUpdateStatus2::get_UnpatchedVersions(BSTR *versions) {
  PNWC_FORWARD(get_UnpatchedVersions(versions));
}
