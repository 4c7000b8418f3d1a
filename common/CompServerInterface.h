// common/CompServerInterface.h - ICompServer, the class CompServer and their identifiers
//
// The compression service's one COM class: the administration console asks through it
// whether a batch run is going, starts a batch compression and stops it. The dispatch
// table and the client's proxy class live here beside the interface, so that the
// service and every caller use one definition.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/rpc.h"

DEFINE_GUID(IID_ICompServer, 0x55AEA73E, 0x857B, 0x4705, 0xB7, 0x62, 0x56, 0xFC, 0xF5, 0xD9, 0xB7,
            0xA8);
DEFINE_GUID(CLSID_CompServer, 0xEABB2E8E, 0x188E, 0x443C, 0xB0, 0x6A, 0x56, 0xEE, 0x7B, 0x88, 0xB5,
            0xD3);
DEFINE_GUID(LIBID_CompServLib, 0xC80A97A1, 0x491C, 0x45F9, 0xA9, 0x19, 0x9C, 0x77, 0xD1, 0xF4, 0xF0,
            0x66);
DEFINE_GUID(APPID_CompServer, 0xC624E628, 0x5DCC, 0x499B, 0x8F, 0x55, 0x5D, 0xA5, 0x44, 0x30, 0x4E,
            0x39);

inline constexpr const char* kCompServerProgId = "CompServer.CompServer.1";
inline constexpr const char* kCompServerVersionIndependentProgId = "CompServer.CompServer";

struct ICompServer : public IDispatch {
  PLIM_INTERFACE(ICompServer, IDispatch, IID_ICompServer)
  // 0 no run in progress, 1 compressing, 2 in progress otherwise.
  STDMETHOD(IsServerBatchCompressionRunning)(LONG* running) = 0;
  STDMETHOD(ServerBatchCompression)() = 0;
  STDMETHOD(StopServerBatchCompression)() = 0;
};

using CompServerDispatch = platform::com::Dispatch<ICompServer>;
inline constexpr CompServerDispatch::Member kCompServerMembers[] = {
    CompServerDispatch::method<&ICompServer::IsServerBatchCompressionRunning>(
        "IsServerBatchCompressionRunning", 1),
    CompServerDispatch::method<&ICompServer::ServerBatchCompression>("ServerBatchCompression", 2),
    CompServerDispatch::method<&ICompServer::StopServerBatchCompression>(
        "StopServerBatchCompression", 3),
};

// The caller's side of ICompServer; register once with
// platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>().
class CompServerProxy final : public platform::com::DualProxy<ICompServer> {
public:
  using DualProxy::DualProxy;
  STDMETHODIMP IsServerBatchCompressionRunning(LONG* running) override {
    return call(1, DISPATCH_METHOD, platform::com::out(running));
  }
  STDMETHODIMP ServerBatchCompression() override { return call(2, DISPATCH_METHOD); }
  STDMETHODIMP StopServerBatchCompression() override { return call(3, DISPATCH_METHOD); }
};
