// platform/smtp/servers/cdosys_server.cpp - the in-process server of CDO's Message class
//
// What a program or plug-in reaches through CoCreateInstance(CLSID_Message): the layer's
// CDO objects (platform/smtp/cdo.h) in a library of their own, registered in HKCR as
// "CDO.Message" with the threading model "Both".
// Failures: CLASS_E_NOAGGREGATION for an outer object; the Message's creation failure.

#include "platform/com/module.h"
#include "platform/smtp/cdo.h"

#include "cdosys_scripts.h"

namespace {

constexpr UINT kMessageScript = 101;

HRESULT createMessage(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (outer)
    return CLASS_E_NOAGGREGATION;
  return platform::smtp::createCdoMessage(riid, ppv);
}

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_Message, &createMessage, kMessageScript},
};

} // namespace

PLIM_INPROC_SERVER(kObjectMap, kRegistryScripts)
