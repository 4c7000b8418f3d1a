// platform/smtp/servers/seos_server.cpp - the in-process server of the event system's objects
//
// CEventUtil and CEventManager (platform/smtp/event_binding_seo.h) in a library of their
// own, registered in HKCR by class id with the threading model "Both", so that binding
// programs create them with CoCreateInstance.
// Failures: CLASS_E_NOAGGREGATION for an outer object; the object's creation failure.

#include "platform/com/module.h"
#include "platform/smtp/event_binding_seo.h"

#include "seos_scripts.h"

namespace {

constexpr UINT kUtilScript = 101;
constexpr UINT kManagerScript = 102;

template <HRESULT (*Create)(REFIID, void**)>
HRESULT createWithoutOuter(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (outer)
    return CLASS_E_NOAGGREGATION;
  return Create(riid, ppv);
}

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_CEventUtil, &createWithoutOuter<&platform::smtp::createEventUtil>, kUtilScript},
    {&CLSID_CEventManager, &createWithoutOuter<&platform::smtp::createEventManager>,
     kManagerScript},
};

} // namespace

PLIM_INPROC_SERVER(kObjectMap, kRegistryScripts)
