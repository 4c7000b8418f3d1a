// platform/com/tests/servers/test_proxy.h - the client's proxy class for ITestServer
#pragma once

#include "platform/com/tests/servers/test_interfaces.h"

#include "platform/com/rpc.h"

namespace comtest {

// Turns each interface call on the client into a remote one by passing a dispatch id, the kind of
// access and the arguments to the base class's call(). The ids have to match those in
// kTestServerMembers, since the number and not the method name selects the server's member. Output
// pointers are wrapped in retval, and arguments that travel both ways in inOut.
class TestServerProxy final : public platform::com::DualProxy<ITestServer> {
public:
  using DualProxy::DualProxy;

  STDMETHODIMP EchoText(BSTR text, BSTR *result) override {
    return call(1, DISPATCH_METHOD, text, platform::com::retval(result));
  }
  STDMETHODIMP AddNumbers(LONG a, LONG b, LONG *sum) override {
    return call(2, DISPATCH_METHOD, a, b, platform::com::retval(sum));
  }
  STDMETHODIMP Negate(VARIANT_BOOL value, VARIANT_BOOL *result) override {
    return call(3, DISPATCH_METHOD, value, platform::com::retval(result));
  }
  STDMETHODIMP EchoBytes(VARIANT data, VARIANT *result) override {
    return call(4, DISPATCH_METHOD, data, platform::com::retval(result));
  }
  STDMETHODIMP get_CallerName(BSTR *name) override {
    return call(5, DISPATCH_PROPERTYGET, platform::com::retval(name));
  }
  STDMETHODIMP get_ProcessId(LONG *pid) override {
    return call(6, DISPATCH_PROPERTYGET, platform::com::retval(pid));
  }
  STDMETHODIMP Nothing() override { return call(7, DISPATCH_METHOD); }
  // Both go as plain arguments. The server accepts data only as a reference to another VARIANT
  // holding a byte array, and otherwise answers E_FAIL.
  STDMETHODIMP AppendBytes(VARIANT data, VARIANT extra) override {
    return call(8, DISPATCH_METHOD, data, extra);
  }
  STDMETHODIMP get_CallCount(LONG *count) override {
    return call(9, DISPATCH_PROPERTYGET, platform::com::retval(count));
  }
  STDMETHODIMP get_Child(IDispatch **child) override {
    return call(10, DISPATCH_PROPERTYGET, platform::com::retval(child));
  }
  STDMETHODIMP get_Text(BSTR *text) override {
    return call(11, DISPATCH_PROPERTYGET, platform::com::retval(text));
  }
  // Shares id 11 with get_Text; only the DISPATCH_PROPERTYPUT flag tells the two apart.
  STDMETHODIMP put_Text(BSTR text) override { return call(11, DISPATCH_PROPERTYPUT, text); }
  // inOut rather than retval, because the server reads the current text and number before
  // replacing them.
  STDMETHODIMP Swap(BSTR *text, LONG *number) override {
    return call(12, DISPATCH_METHOD, platform::com::inOut(text), platform::com::inOut(number));
  }
  STDMETHODIMP Wait(LONG milliseconds) override { return call(13, DISPATCH_METHOD, milliseconds); }
  STDMETHODIMP get_AuthnLevel(LONG *level) override {
    return call(14, DISPATCH_PROPERTYGET, platform::com::retval(level));
  }
  STDMETHODIMP CreateFiles(BSTR asCaller, BSTR asSelf) override {
    return call(15, DISPATCH_METHOD, asCaller, asSelf);
  }
};

} // namespace comtest
