// platform/com/activation_impl.h - what activation and the RPC layer ask of each other
//
// Included only from platform/com.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/apartment_impl.h"
#include "platform/win/registry.h"

#include <memory>
#include <string>

namespace platform::com::detail {

// For an activation from outside the process: the factory of a class registered
// here with CLSCTX_LOCAL_SERVER and not hidden, and the apartment it lives in. A
// single-use class is hidden by this call. CO_E_SERVER_STOPPING when the class is
// registered but hidden (the server is ending); REGDB_E_CLASSNOTREG when it is not.
HRESULT classForOutsideActivation(REFCLSID clsid, ComPtr<IClassFactory> *factory,
                                  std::shared_ptr<Apartment> *apartment);

// Whether any class is currently offered to other processes.
bool offersClass(REFCLSID clsid);

// RPC side (server.cpp): makes the class reachable from other processes (starting
// the listeners on first use) or withdraws it.
HRESULT publishClass(REFCLSID clsid);
void withdrawClass(REFCLSID clsid);

// RPC side (local_server.cpp): creates the object in another process, on this
// machine (empty machine name) or on the named one, and asks it for each interface.
HRESULT activateOutOfProcess(REFCLSID clsid, DWORD context, const std::string &machine, DWORD count,
                             MULTI_QI *results);

// True when `machine` names this computer (or is empty).
bool isLocalMachine(const std::string &machine);

// How long a client waits for a started server to register its class (ms).
DWORD serverStartTimeout();

// The default value (or `value`) of HKCR\<path> as text; REGDB_E_CLASSNOTREG when
// missing, E_ACCESSDENIED from a hive that neither root nor this account owns, unless
// `owner` is given: it then takes the hive's owner, whoever it is.
Result<std::string> classesRootText(const std::string &path, const char *value = nullptr,
                                    unsigned *owner = nullptr);
// Likewise from HKLM.
Result<std::string> machineText(const std::string &path, const char *value,
                                unsigned *owner = nullptr);
// Likewise from `path` below the open key `top`, which failures name `topName`.
Result<std::string> registryText(HKEY top, const char *topName, const std::string &path,
                                 const char *value, unsigned *owner = nullptr);

} // namespace platform::com::detail
