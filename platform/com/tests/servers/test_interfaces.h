// platform/com/tests/servers/test_interfaces.h - the interface the test servers offer
//
// One dual interface with a member of each shape the layer must carry: strings,
// numbers, booleans, byte arrays, [in,out] references, a returned object, a property
// with get and put, the caller's identity and level, and acting as the caller.
#pragma once

#include "platform/com/dispatch.h"

// Defines the contract that the test servers and their clients share: the identifiers, the
// abstract dual interface and the table that gives its members dispatch names and ids. The server
// object builds its IDispatch side from the table, while the client proxy sends the same ids by
// hand. A change to a member therefore has to be made in the interface, the table, the object and
// the proxy together.
DEFINE_GUID(IID_ITestServer, 0x6F1A2B3C, 0x0D4E, 0x4F50, 0x8A, 0x61, 0x7B, 0x8C, 0x9D, 0x0E, 0x1F,
            0x30);
DEFINE_GUID(CLSID_ComTestInproc, 0x6F1A2B3C, 0x0D4E, 0x4F50, 0x8A, 0x61, 0x7B, 0x8C, 0x9D, 0x0E,
            0x1F, 0x20);
DEFINE_GUID(CLSID_ComTestLocal, 0x6F1A2B3C, 0x0D4E, 0x4F50, 0x8A, 0x61, 0x7B, 0x8C, 0x9D, 0x0E,
            0x1F, 0x21);
DEFINE_GUID(CLSID_ComTestSingleUse, 0x6F1A2B3C, 0x0D4E, 0x4F50, 0x8A, 0x61, 0x7B, 0x8C, 0x9D, 0x0E,
            0x1F, 0x22);
DEFINE_GUID(LIBID_ComTest, 0x6F1A2B3C, 0x0D4E, 0x4F50, 0x8A, 0x61, 0x7B, 0x8C, 0x9D, 0x0E, 0x1F,
            0x40);

// Direct callers go through the vtable, so the order of the members is part of the contract; after
// moving one, rebuild clients and servers together.
struct ITestServer : public IDispatch {
  PLIM_INTERFACE(ITestServer, IDispatch, IID_ITestServer)
  STDMETHOD(EchoText)(BSTR text, BSTR *result) = 0;
  STDMETHOD(AddNumbers)(LONG a, LONG b, LONG *sum) = 0;
  STDMETHOD(Negate)(VARIANT_BOOL value, VARIANT_BOOL *result) = 0;
  STDMETHOD(EchoBytes)(VARIANT data, VARIANT *result) = 0;
  STDMETHOD(get_CallerName)(BSTR *name) = 0;
  STDMETHOD(get_ProcessId)(LONG *pid) = 0;
  STDMETHOD(Nothing)() = 0;
  STDMETHOD(AppendBytes)(VARIANT data, VARIANT extra) = 0;
  STDMETHOD(get_CallCount)(LONG *count) = 0;
  STDMETHOD(get_Child)(IDispatch **child) = 0;
  STDMETHOD(get_Text)(BSTR *text) = 0;
  STDMETHOD(put_Text)(BSTR text) = 0;
  // Both arguments are read and replaced: "abc" and 5 come back as "cba" and -5.
  STDMETHOD(Swap)(BSTR *text, LONG *number) = 0;
  STDMETHOD(Wait)(LONG milliseconds) = 0;
  STDMETHOD(get_AuthnLevel)(LONG *level) = 0;
  STDMETHOD(CreateFiles)(BSTR asCaller, BSTR asSelf) = 0;
};

using TestDispatch = platform::com::Dispatch<ITestServer>;
// Text appears twice under id 11, and the kind of access, get or put, picks the entry. Negate
// names VT_BOOL because VARIANT_BOOL is only a short, which by its type alone cannot be told from
// a 16-bit number.
inline constexpr TestDispatch::Member kTestServerMembers[] = {
    TestDispatch::methodRetval<&ITestServer::EchoText>("EchoText", 1),
    TestDispatch::methodRetval<&ITestServer::AddNumbers>("AddNumbers", 2),
    TestDispatch::methodRetval<&ITestServer::Negate, VT_BOOL>("Negate", 3),
    TestDispatch::methodRetval<&ITestServer::EchoBytes>("EchoBytes", 4),
    TestDispatch::get<&ITestServer::get_CallerName>("CallerName", 5),
    TestDispatch::get<&ITestServer::get_ProcessId>("ProcessId", 6),
    TestDispatch::method<&ITestServer::Nothing>("Nothing", 7),
    TestDispatch::method<&ITestServer::AppendBytes>("AppendBytes", 8),
    TestDispatch::get<&ITestServer::get_CallCount>("CallCount", 9),
    TestDispatch::get<&ITestServer::get_Child>("Child", 10),
    TestDispatch::get<&ITestServer::get_Text>("Text", 11),
    TestDispatch::put<&ITestServer::put_Text>("Text", 11),
    TestDispatch::method<&ITestServer::Swap>("Swap", 12),
    TestDispatch::method<&ITestServer::Wait>("Wait", 13),
    TestDispatch::get<&ITestServer::get_AuthnLevel>("AuthnLevel", 14),
    TestDispatch::method<&ITestServer::CreateFiles>("CreateFiles", 15),
};
