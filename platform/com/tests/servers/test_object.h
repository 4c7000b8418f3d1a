// platform/com/tests/servers/test_object.h - the object behind ITestServer in every test server
#pragma once

#include "platform/com/tests/servers/test_interfaces.h"

#include "platform/com/object.h"

namespace comtest {

class TestServerObject final
    : public platform::com::ComObject<
          TestServerObject, platform::com::DispatchImpl<ITestServer, kTestServerMembers>> {
public:
  STDMETHODIMP EchoText(BSTR text, BSTR *result) override;
  STDMETHODIMP AddNumbers(LONG a, LONG b, LONG *sum) override;
  STDMETHODIMP Negate(VARIANT_BOOL value, VARIANT_BOOL *result) override;
  STDMETHODIMP EchoBytes(VARIANT data, VARIANT *result) override;
  STDMETHODIMP get_CallerName(BSTR *name) override;
  STDMETHODIMP get_ProcessId(LONG *pid) override;
  STDMETHODIMP Nothing() override;
  STDMETHODIMP AppendBytes(VARIANT data, VARIANT extra) override;
  STDMETHODIMP get_CallCount(LONG *count) override;
  STDMETHODIMP get_Child(IDispatch **child) override;
  STDMETHODIMP get_Text(BSTR *text) override;
  STDMETHODIMP put_Text(BSTR text) override;
  STDMETHODIMP Swap(BSTR *text, LONG *number) override;
  STDMETHODIMP Wait(LONG milliseconds) override;
  STDMETHODIMP get_AuthnLevel(LONG *level) override;
  // Creates `asCaller` while impersonating the caller, then `asSelf` as the server.
  STDMETHODIMP CreateFiles(BSTR asCaller, BSTR asSelf) override;

private:
  platform::com::Bstr text_;
};

// Calls served by every object of the process (including activations' constructors).
LONG callsServed();

} // namespace comtest
