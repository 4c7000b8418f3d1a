// platform/com/activation.h - apartments, class registration and object creation
//
// CoInitialize(Ex) puts the calling thread in a single-threaded apartment or in the
// process's multithreaded apartment. CoCreateInstance(Ex) finds a class:
// - registered in this process with CoRegisterClassObject (used directly);
// - in process (CLSCTX_INPROC_SERVER): HKCR\CLSID\{clsid}\InprocServer32 names a
//   shared library, loaded once and kept until CoFreeUnusedLibraries finds that its
//   DllCanUnloadNow allows unloading; its DllGetClassObject gives the factory. An
//   unloaded library stays mapped (its image is never removed from the process), so
//   no thread or pointer it left behind can run into unmapped code. Calls on
//   in-process objects are direct whatever the ThreadingModel says;
// - in a local server (CLSCTX_LOCAL_SERVER): a running process that registered the
//   class is used, otherwise the program of HKCR\CLSID\{clsid}\LocalServer32 is
//   started with "-Embedding" and awaited; calls go through the layer's RPC
//   (platform/com/rpc.h);
// - on another machine (CLSCTX_REMOTE_SERVER with a COSERVERINFO naming it): the
//   network map gives that machine's root, where its running server (or the one
//   started for it) publishes its TCP endpoint.
// A class registered by a single-threaded apartment is served on that thread, which
// must wait in CoWaitForMultipleHandles (or processApartmentCalls) for calls to run;
// one registered by a multithreaded thread is served on RPC worker threads.
// A thread that never called CoInitialize counts as in the multithreaded apartment
// when the process has one, and always inside an in-process server library (its host
// initialised COM; the library's own copy of this layer cannot see that).
// Failures: CO_E_NOTINITIALIZED, RPC_E_CHANGED_MODE, REGDB_E_CLASSNOTREG (no usable
//   registration), CO_E_CLASSSTRING (unknown ProgID), CO_E_DLLNOTFOUND / CO_E_ERRORINDLL,
//   CLASS_E_CLASSNOTAVAILABLE, CO_E_SERVER_EXEC_FAILURE (the local server did not start or
//   register in time), CO_E_BAD_SERVER_NAME (a machine the network map does not know),
//   E_NOINTERFACE, CO_S_NOTALLINTERFACES, and the RPC errors of rpc.h.
#pragma once

#include "platform/base/result.h"
#include "platform/com/class_factory.h"
#include "platform/com/unknown.h"

#include <string>
#include <string_view>
#include <vector>

enum tagCOINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_NO_CODE_DOWNLOAD 0x400u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGCLS_SINGLEUSE 0u
#define REGCLS_MULTIPLEUSE 1u
#define REGCLS_MULTI_SEPARATE 2u
#define REGCLS_SUSPENDED 4u
#define REGCLS_SURROGATE 8u

#define CO_E_SERVER_STOPPING (static_cast<HRESULT>(0x80004028L))
#define RPC_S_CALLPENDING (static_cast<HRESULT>(0x80010115L))

#define COWAIT_WAITALL 0x1u
#define COWAIT_ALERTABLE 0x2u

struct COAUTHINFO; // authentication is the layer's own (see rpc.h); ignored when given

struct COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName; // machine name; null, empty or this computer: the local machine
  COAUTHINFO *pAuthInfo;
  DWORD dwReserved2;
};

struct MULTI_QI {
  const IID *pIID;
  IUnknown *pItf;
  HRESULT hr;
};

HRESULT CoInitialize(LPVOID reserved);
// S_OK the first time on a thread, S_FALSE again in the same model (each needs a
// CoUninitialize), RPC_E_CHANGED_MODE in the other model.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                         LPVOID *ppv);
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown *outer, DWORD clsContext,
                           COSERVERINFO *serverInfo, DWORD count, MULTI_QI *results);
// In-process classes only (registered in this process, or an in-process server).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID riid,
                         LPVOID *ppv);

// Registers `factory` (an IClassFactory) for the class. CLSCTX_LOCAL_SERVER also
// publishes it to other processes and machines (the RPC listeners start on the first
// such registration). REGCLS_SINGLEUSE serves one activation from outside the process,
// then hides the class; REGCLS_SUSPENDED hides it until CoResumeClassObjects.
HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD clsContext, DWORD flags,
                              LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoResumeClassObjects();
// Hides every registered class from new activations (objects already made go on).
HRESULT CoSuspendClassObjects();
// The local server's process count; when CoReleaseServerProcess brings it to zero the
// class objects are suspended, so no new client reaches a server that is ending.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

// HKCR\<progid>\CLSID, following CurVer when the ProgID has no CLSID of its own.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
// HKCR\CLSID\{clsid}\ProgID; *progId is a CoTaskMemAlloc string.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR *progId);

// Unloads in-process server libraries whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// Waits for one (or all) of the handles; a single-threaded apartment runs the calls
// that arrive for it meanwhile. S_OK with *index set, RPC_S_CALLPENDING on time-out,
// E_INVALIDARG for bad handles.
HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeout, ULONG count, LPHANDLE handles,
                                 LPDWORD index);

namespace platform::com {

enum class ApartmentKind { None, SingleThreaded, MultiThreaded };

// The calling thread's apartment as CoInitializeEx set it.
ApartmentKind currentApartment();

// "{CLSID}" or a ProgID (with CurVer) to a class id.
Result<CLSID> classIdOf(std::string_view progIdOrClsid);

// Runs the calls waiting for the calling thread's apartment, waiting up to `timeout`
// milliseconds for the first; returns how many ran.
size_t processApartmentCalls(DWORD timeout);

// The event signalled when calls wait for the calling thread's single-threaded
// apartment (null outside one): a message loop waits on it beside its own handles
// and then runs processApartmentCalls(0). Owned by the apartment; do not close it.
HANDLE apartmentCallEvent();

// Marks this copy of the layer as living inside an in-process server library (see
// above); the module's DllGetClassObject does it on first use.
void markHostedInProcess();

// How long a client waits for a started local server to register its class (ms).
void setServerStartTimeout(DWORD milliseconds);

// Root or this process's own account: the only owners whose files (and registry hives)
// this process trusts to say what it loads or runs.
bool isTrustedOwner(unsigned uid);

// True when the library at `path` may be loaded with this process's rights: a regular
// file (after links) that a trusted owner owns and that neither its group nor others
// may write. A refusal writes a diagnostic with the reason. A path that cannot be
// examined counts as trusted: loading it then fails with the loader's own reason.
bool isTrustedLibrary(const std::string &path);

// Loads the in-process server at `path` (a trusted library only, kept mapped as COM
// keeps its server libraries, so that what it made for the process stays reachable) and
// calls its DllRegisterServer, or DllUnregisterServer. E_ACCESSDENIED for a library
// isTrustedLibrary refuses, CO_E_DLLNOTFOUND when it does not load (`why`, when given,
// gets the loader's reason), CO_E_ERRORINDLL without the entry; else the entry's answer.
HRESULT callServerRegistration(const std::string &path, bool unregister,
                               std::string *why = nullptr);

// The in-process server libraries loaded and not yet unloaded (paths).
std::vector<std::string> loadedServerLibraries();

} // namespace platform::com
