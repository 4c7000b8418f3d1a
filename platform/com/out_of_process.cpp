// platform/com/out_of_process.cpp - out-of-process activation (not yet: in-process only)

#include "platform/com/activation_impl.h"

namespace platform::com::detail {

HRESULT publishClass(REFCLSID) { return S_OK; }
void withdrawClass(REFCLSID) {}
HRESULT activateOutOfProcess(REFCLSID, DWORD, const std::string &, DWORD, MULTI_QI *) {
  return REGDB_E_CLASSNOTREG;
}

} // namespace platform::com::detail
