// webmail/serverobjects/serverapp/Server2.h - Server2 and UpdateStatus2, the out-of-process twins
//
// Each object of the forwarder holds one in-process object of the PnWC_Server library,
// made in this process when the outer object is made, and passes every call on to it
// unchanged: same member, same arguments in the same order, its result and out values.
// Destroying the outer object releases the inner one. No trace, no settings: the inner
// library's state (settings, temp folder, smart mode) lives as long as this process.
// Failures: creation fails with the inner creation's HRESULT (the library not
//   registered or not loadable); a member answers E_FAIL when there is no inner object.
#pragma once

#include "webmail/serverobjects/ServerInterface.h"

#include "platform/com/object.h"

class CServer2 final
    : public platform::com::ComObject<
          CServer2, platform::com::DispatchImpl<IServer2, kServerMembersOf<IServer2>>> {
public:
  explicit CServer2(platform::com::ComPtr<IServer> inner) : inner_(std::move(inner)) {}

  // The object map's creator: the inner object first, then the outer one.
  static HRESULT Create(IUnknown *outer, REFIID riid, void **ppv);

  PNWC_ISERVER_OVERRIDES

private:
  platform::com::ComPtr<IServer> inner_;
};

class CUpdateStatus2 final
    : public platform::com::ComObject<
          CUpdateStatus2,
          platform::com::DispatchImpl<IUpdateStatus2, kUpdateStatusMembersOf<IUpdateStatus2>>> {
public:
  explicit CUpdateStatus2(platform::com::ComPtr<IUpdateStatus> inner) : inner_(std::move(inner)) {}

  static HRESULT Create(IUnknown *outer, REFIID riid, void **ppv);

  STDMETHODIMP get_UnpatchedVersions(BSTR *versions) override;

private:
  platform::com::ComPtr<IUpdateStatus> inner_;
};
