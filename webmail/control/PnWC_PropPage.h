// webmail/control/PnWC_PropPage.h - the controls' property pages
//
// Each control names a page of its own ("General", dialogs 200 and 201) that holds no
// controls: a page object that answers only for its class.
#pragma once

#include "platform/com/object.h"
#include "platform/com/property_bag.h"

template <const CLSID &Clsid>
class CPnWC_PropPage : public platform::com::ComObject<CPnWC_PropPage<Clsid>, IPersist> {
public:
  STDMETHODIMP GetClassID(CLSID *clsid) override {
    if (!clsid)
      return E_POINTER;
    *clsid = Clsid;
    return S_OK;
  }
};
