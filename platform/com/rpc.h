// platform/com/rpc.h - calls to objects in other processes and on other machines
//
// An object created out of process is reached through proxies: the client holds one
// remote object per server object (its identity) and one proxy per interface asked
// for. IDispatch is always available; a dual interface needs a proxy class,
// registered once by the program that calls it:
//
//   class CompServerProxy : public platform::com::DualProxy<ICompServer> {
//   public:
//     using DualProxy::DualProxy;
//     STDMETHODIMP IsServerBatchCompressionRunning(LONG* running) override {
//       return call(1, DISPATCH_METHOD, platform::com::out(running));
//     }
//   };
//   platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>();
//
// Every call goes by DISPID to the server object's IDispatch. Arguments are the
// automation types; a BYREF argument is [in,out]: its value travels to the server and
// the server's value comes back into it. Objects in results (and in out arguments)
// become proxies on the caller's side; a proxy passed back to its own server arrives
// there as the object it stands for; other objects cannot be passed.
// Transport: a Unix-domain socket on this machine, TCP to another; one connection per
// server and client process, shared by all the client's threads, authenticated
// before its first call (see security.h); TCP frames carry MACs under a session key,
// and on a connection given privacy every frame is encrypted (AES-256-GCM).
// A call waits at most the call time-out (default 120 s); a connection to a server
// that has gone fails every waiting and later call at once with RPC_E_DISCONNECTED.
// Beneath: the channel and wire files of this folder; OpenSSL for HMAC-SHA256, X25519,
//   HKDF and AES-256-GCM.
// Failures: RPC_E_DISCONNECTED, RPC_E_TIMEOUT, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)
//   (no server to connect to), E_ACCESSDENIED / RPC_E_ACCESS_DENIED (authentication
//   refused either way), HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY) (the caller's
//   share of the server's connections is taken), HRESULT_FROM_WIN32(RPC_S_SEC_PKG_ERROR)
//   (the crypto library failed), RPC_E_CLIENT_CANTMARSHAL_DATA, CO_E_OBJNOTCONNECTED (an object
//   the server no longer holds), E_NOINTERFACE (no proxy class for an interface), and
//   the server's own HRESULTs.
// Security: the deployment key (<machine root>/com/rpc.key) is secret: it must be a
//   file of the server's user with no rights for others (0600), or it is refused.
//   A holder of the key may name only the accounts the key file lists after the key,
//   and never root; nothing stronger is claimed for TCP.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/unknown.h"

#include <new>
#include <string>
#include <vector>

namespace platform::com {

namespace detail {
class RemoteObject;
}

// Time-outs of out-of-process calls (milliseconds; process-wide).
void setCallTimeout(DWORD milliseconds);
void setConnectTimeout(DWORD milliseconds);
// A server closes a connection that has sent nothing for this long (default 5 min;
// 0: never); clients send a ping after a third of it without traffic. Set it
// before the first class is registered.
void setIdleTimeout(DWORD milliseconds);
// Address the TCP listeners of this process bind (default 127.0.0.1); set before the
// first class is registered.
void setListenAddress(const std::string &address);

// Writes a new random deployment key for the machine root (the file must not exist),
// with the accounts its holders may call as ("user", or "MACHINE\user"; never root,
// whom no remote caller is): one a line after the key. Copy it to every machine of the
// deployment. HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when one is there, E_INVALIDARG for
// an account name with a blank, '#' or a line break.
HRESULT createDeploymentKey(const std::string &machineRoot,
                            const std::vector<std::string> &accounts = {});

// Base of every interface proxy: reference counting and QueryInterface belong to the
// remote object; Invoke and GetIDsOfNames go to the server.
class ProxyBase {
public:
  ProxyBase(detail::RemoteObject *owner, REFIID iid) : owner_(owner), iid_(iid) {}
  ProxyBase(const ProxyBase &) = delete;
  ProxyBase &operator=(const ProxyBase &) = delete;
  virtual ~ProxyBase() = default;
  // This proxy as the interface it stands for.
  virtual IUnknown *interfacePointer() = 0;

protected:
  HRESULT proxyQueryInterface(REFIID riid, void **ppv);
  ULONG proxyAddRef();
  ULONG proxyRelease();
  HRESULT proxyInvoke(DISPID member, WORD flags, DISPPARAMS *params, VARIANT *result,
                      EXCEPINFO *exception, UINT *argError);
  HRESULT proxyGetIDsOfNames(LPOLESTR *names, UINT count, DISPID *dispids);

private:
  detail::RemoteObject *owner_;
  IID iid_;
};

template <typename Itf> class DualProxy : public Itf, public ProxyBase {
public:
  explicit DualProxy(detail::RemoteObject *owner) : ProxyBase(owner, iidOf<Itf>()) {}
  IUnknown *interfacePointer() override { return static_cast<Itf *>(this); }

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    return proxyQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return proxyAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return proxyRelease(); }
  STDMETHODIMP GetTypeInfoCount(UINT *count) override {
    if (!count)
      return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo **info) override {
    if (!info)
      return E_POINTER;
    *info = nullptr;
    return index == 0 ? TYPE_E_ELEMENTNOTFOUND : DISP_E_BADINDEX;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT count, LCID,
                             DISPID *dispids) override {
    if (riid != IID_NULL)
      return DISP_E_UNKNOWNINTERFACE;
    return proxyGetIDsOfNames(names, count, dispids);
  }
  STDMETHODIMP Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS *params,
                      VARIANT *result, EXCEPINFO *exception, UINT *argError) override {
    if (riid != IID_NULL)
      return DISP_E_UNKNOWNINTERFACE;
    return proxyInvoke(member, flags, params, result, exception, argError);
  }

protected:
  // One remote call of `member` with typed arguments (see invokeTyped).
  template <typename... Args> HRESULT call(DISPID member, WORD flags, Args &&...args) {
    return invokeTyped(static_cast<IDispatch *>(this), member, flags, std::forward<Args>(args)...);
  }
};

using ProxyFactory = ProxyBase *(*)(detail::RemoteObject *owner);

// The proxy class for interface `iid` in this process (replacing an earlier one).
void registerProxyFactory(REFIID iid, ProxyFactory factory);

template <typename Itf, typename Proxy> void registerInterfaceProxy() {
  registerProxyFactory(iidOf<Itf>(), [](detail::RemoteObject *owner) -> ProxyBase * {
    return new (std::nothrow) Proxy(owner);
  });
}

// True when `object` is a proxy of an out-of-process object.
bool isProxy(IUnknown *object);

} // namespace platform::com
