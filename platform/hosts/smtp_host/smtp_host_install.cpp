// platform/hosts/smtp_host/smtp_host_install.cpp - what installing the SMTP service puts on a machine
//
// See the header.
// Beneath: dlopen/dlsym for the libraries; ADSI over the metabase for the nodes.

#include "platform/hosts/smtp_host/smtp_host_install.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/directory/metabase_adsi.h"

#include <cstdio>

#include <dlfcn.h>

namespace platform::hosts::smtp {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

constexpr const char* kServiceNode = "SmtpSvc";
constexpr const char* kServiceClass = "IIsSmtpService";
constexpr const char* kServerClass = "IIsSmtpServer";

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// The child `name` of `container`, made with `className` when missing.
Result<void> ensureChild(IADsContainer* container, const char* className, const std::string& name) {
  ComPtr<IDispatch> child;
  HRESULT hr = container->GetObject(Bstr::fromUtf8(className), Bstr::fromUtf8(name), child.put());
  if (SUCCEEDED(hr))
    return {};
  if (hr != HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
    return fail(hr, "smtp_host: metabase node " + name + ": " + hex(hr));
  if (hr = container->Create(Bstr::fromUtf8(className), Bstr::fromUtf8(name), child.put());
      FAILED(hr))
    return fail(hr, "smtp_host: creating metabase node " + name + ": " + hex(hr));
  ComPtr<IADs> node;
  if (hr = child.as(node); FAILED(hr))
    return fail(hr, "smtp_host: metabase node " + name + " has no IADs");
  if (hr = node->SetInfo(); FAILED(hr))
    return fail(hr, "smtp_host: storing metabase node " + name + ": " + hex(hr));
  return {};
}

} // namespace

Result<void> registerServerLibrary(const std::string& path) {
  // Kept mapped: a library's own copy of the layer holds state that must not vanish
  // under later calls (COM keeps its server libraries the same way).
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library)
    return fail(E_FAIL, "smtp_host: " + path + ": " + ::dlerror());
  auto entry = reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllRegisterServer"));
  HRESULT hr = entry ? platform::guardEntry("DllRegisterServer", entry) : E_FAIL;
  ::dlclose(library);
  if (FAILED(hr))
    return fail(hr, "smtp_host: " + path + ": DllRegisterServer gave " + hex(hr));
  return {};
}

Result<void> ensureVirtualServer(LONG instance) {
  ComPtr<IADsContainer> machine;
  HRESULT hr = ADsGetObject(u"IIS://localhost", IID_IADsContainer, machine.putVoid());
  if (FAILED(hr))
    return fail(hr, "smtp_host: the metabase does not open: " + hex(hr));
  if (auto made = ensureChild(machine.get(), kServiceClass, kServiceNode); !made)
    return made;
  ComPtr<IADsContainer> service;
  hr = ADsGetObject(u"IIS://localhost/SmtpSvc", IID_IADsContainer, service.putVoid());
  if (FAILED(hr))
    return fail(hr, "smtp_host: the SMTP service's node does not open: " + hex(hr));
  return ensureChild(service.get(), kServerClass, std::to_string(instance));
}

} // namespace platform::hosts::smtp
