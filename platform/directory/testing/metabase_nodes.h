// platform/directory/testing/metabase_nodes.h - metabase nodes a test or demo lays out
//
// addMetabaseNode makes a node (with one string property) through ADSI, as IIS's own
// tools would; setAnonymousAccount names a machine's first web site's anonymous account,
// the account its pages run as, which the web-mail service gives its share folder to.
// Failures: the ADSI calls' HRESULTs (HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) for a node
// that is there).
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"

#include <string>

namespace platform::directory::testing {

// Makes `child` of class `className` below `parent` (an IIS:// path); with a property.
inline HRESULT addMetabaseNode(const std::string& parent, const char* className, const char* child,
                        const char* property = nullptr, const std::string& value = {}) {
  std::u16string path = platform::com::utf8ToWide(parent);
  platform::com::ComPtr<IADsContainer> container;
  HRESULT hr = ADsGetObject(reinterpret_cast<LPCWSTR>(path.c_str()), IID_IADsContainer,
                            container.putVoid());
  if (FAILED(hr))
    return hr;
  platform::com::ComPtr<IDispatch> made;
  hr = container->Create(platform::com::Bstr::fromUtf8(className).get(), platform::com::Bstr::fromUtf8(child).get(), made.put());
  if (FAILED(hr))
    return hr;
  platform::com::ComPtr<IADs> node;
  hr = made.as(node);
  if (FAILED(hr))
    return hr;
  if (property) {
    platform::com::Variant text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(
        platform::com::utf8ToWide(value).c_str()));
    hr = node->Put(platform::com::Bstr::fromUtf8(property).get(), text);
    if (FAILED(hr))
      return hr;
  }
  return node->SetInfo();
}

// The metabase of `server` naming `account` as its first web site's anonymous account.
inline HRESULT setAnonymousAccount(const std::string& server, const std::string& account) {
  const std::string root = "IIS://" + server;
  HRESULT hr = addMetabaseNode(root, "IIsWebService", "W3SVC");
  if (SUCCEEDED(hr))
    hr = addMetabaseNode(root + "/W3SVC", "IIsWebServer", "1");
  if (SUCCEEDED(hr))
    hr = addMetabaseNode(root + "/W3SVC/1", "IIsWebVirtualDir", "Root", "AnonymousUserName",
                         account);
  return hr;
}

} // namespace platform::directory::testing
