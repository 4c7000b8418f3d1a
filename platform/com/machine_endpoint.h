// platform/com/machine_endpoint.h - a machine's registry and service manager, offered to its administrators
//
// The class that a machine's platform endpoint (platform/hosts/machine_endpoint)
// registers, and the client that other machines' RegConnectRegistryA and OpenSCManagerA
// reach it through (remote_machine.h). Every member names the hive and key path, or the
// service, and answers the Win32 code of the local call it makes, so that a transport
// failure (an HRESULT) and the call's own refusal (the code) stay apart. Registry data
// travels as byte arrays exactly as stored; a service status as its seven DWORDs.
// The object runs the calls with the endpoint's own rights; whom it admits is the
// endpoint's CoInitializeSecurity rule (its machine's administrators' group).
// Failures: the members' results are Win32 codes; the HRESULTs are the RPC layer's.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"

// {C1DF9427-EF7E-4AA1-ADDA-7E6382C964E4}
DEFINE_GUID(CLSID_MachineEndpoint, 0xC1DF9427, 0xEF7E, 0x4AA1, 0xAD, 0xDA, 0x7E, 0x63, 0x82, 0xC9,
            0x64, 0xE4);
// {2E1EF8E2-C308-46A8-97F9-38714F79BEF4}
DEFINE_GUID(IID_IMachineEndpoint, 0x2E1EF8E2, 0xC308, 0x46A8, 0x97, 0xF9, 0x38, 0x71, 0x4F, 0x79,
            0xBE, 0xF4);

struct IMachineEndpoint : public IDispatch {
  PLIM_INTERFACE(IMachineEndpoint, IDispatch, IID_IMachineEndpoint)
  STDMETHOD(OpenKey)(LONG hive, BSTR path, LONG access, LONG create, LONG *disposition,
                     LONG *result) = 0;
  STDMETHOD(QueryValue)(LONG hive, BSTR path, BSTR name, LONG *type, VARIANT *data,
                        LONG *result) = 0;
  STDMETHOD(SetValue)(LONG hive, BSTR path, BSTR name, LONG type, VARIANT data,
                      LONG *result) = 0;
  STDMETHOD(DeleteValue)(LONG hive, BSTR path, BSTR name, LONG *result) = 0;
  STDMETHOD(EnumKey)(LONG hive, BSTR path, LONG index, BSTR *name, LONG *result) = 0;
  STDMETHOD(EnumValue)(LONG hive, BSTR path, LONG index, BSTR *name, LONG *type, VARIANT *data,
                       LONG *result) = 0;
  // An empty service name: the manager itself.
  STDMETHOD(OpenService)(BSTR service, LONG access, LONG *result) = 0;
  STDMETHOD(QueryServiceStatus)(BSTR service, VARIANT *status, LONG *result) = 0;
  // arguments: the start arguments, each ended by a NUL, as a byte array.
  STDMETHOD(StartService)(BSTR service, VARIANT arguments, LONG *result) = 0;
  STDMETHOD(ControlService)(BSTR service, LONG control, VARIANT *status, LONG *result) = 0;
};

namespace platform::com {

using MachineEndpointDispatch = Dispatch<IMachineEndpoint>;
inline constexpr MachineEndpointDispatch::Member kMachineEndpointMembers[] = {
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::OpenKey>("OpenKey", 1),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::QueryValue>("QueryValue", 2),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::SetValue>("SetValue", 3),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::DeleteValue>("DeleteValue", 4),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::EnumKey>("EnumKey", 5),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::EnumValue>("EnumValue", 6),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::OpenService>("OpenService", 7),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::QueryServiceStatus>(
        "QueryServiceStatus", 8),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::StartService>("StartService", 9),
    MachineEndpointDispatch::methodRetval<&IMachineEndpoint::ControlService>("ControlService",
                                                                               10),
};

// The object the endpoint serves: this machine's registry and service manager.
class MachineEndpointObject final
    : public ComObject<MachineEndpointObject,
                       DispatchImpl<IMachineEndpoint, kMachineEndpointMembers>> {
public:
  STDMETHODIMP OpenKey(LONG hive, BSTR path, LONG access, LONG create, LONG *disposition,
                       LONG *result) override;
  STDMETHODIMP QueryValue(LONG hive, BSTR path, BSTR name, LONG *type, VARIANT *data,
                          LONG *result) override;
  STDMETHODIMP SetValue(LONG hive, BSTR path, BSTR name, LONG type, VARIANT data,
                        LONG *result) override;
  STDMETHODIMP DeleteValue(LONG hive, BSTR path, BSTR name, LONG *result) override;
  STDMETHODIMP EnumKey(LONG hive, BSTR path, LONG index, BSTR *name, LONG *result) override;
  STDMETHODIMP EnumValue(LONG hive, BSTR path, LONG index, BSTR *name, LONG *type,
                         VARIANT *data, LONG *result) override;
  STDMETHODIMP OpenService(BSTR service, LONG access, LONG *result) override;
  STDMETHODIMP QueryServiceStatus(BSTR service, VARIANT *status, LONG *result) override;
  STDMETHODIMP StartService(BSTR service, VARIANT arguments, LONG *result) override;
  STDMETHODIMP ControlService(BSTR service, LONG control, VARIANT *status,
                              LONG *result) override;
};

// Installs the client of other machines' endpoints as the window layer's connector
// (remote_machine.h); CoInitializeEx does it once per process.
void installMachineEndpointConnector();

} // namespace platform::com
