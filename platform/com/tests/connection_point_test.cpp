// platform/com/tests/connection_point_test.cpp - advise, fire, unadvise, enumerate

#include "platform/com/connection_point.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::com::ComPtr;
using platform::com::Variant;

// Follows an event from the object that fires it to the sink that receives it. A Source exposes
// one ConnectionPoint, a Sink is advised on it, and each fire() arrives in Sink::Invoke, which
// records the dispid and text for the test to inspect. Advise yields the cookie that Unadvise
// needs later, so the test runs in that order and ends with the sink disconnecting itself during a
// call.
DEFINE_GUID(DIID_TestEvents, 0xCA518543, 0xF568, 0x4D90, 0xA1, 0x26, 0xC2, 0xB2, 0x8D, 0x6A, 0x68,
            0xBD);

// A sink for the event dispinterface: records each call.
class Sink final : public platform::com::ComObject<Sink, IDispatch> {
public:
  // The text is an owned copy, because the arguments of Invoke belong to the caller and may be
  // gone when the test looks.
  struct Call {
    DISPID dispid;
    std::u16string text;
  };
  std::vector<Call> calls;
  // Not reference counted: the test's own ComPtr keeps the connection point alive. Null means that
  // the sink just records.
  IConnectionPoint *unadviseFrom = nullptr;
  DWORD cookie = 0;

  // The event interface has no C++ type of its own, so its IID is answered with the IDispatch
  // pointer. AddRef pays for the reference the caller receives.
  HRESULT queryExtraInterface(REFIID riid, void **ppv) {
    if (riid != DIID_TestEvents)
      return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IDispatch *>(this);
    return S_OK;
  }
  // Events arrive by dispid, so type information and name lookup can stay unimplemented.
  STDMETHODIMP GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS *params, VARIANT *, EXCEPINFO *,
                      UINT *) override {
    std::u16string text;
    // Anything but a single BSTR argument leaves the text empty, as for fire(1) without arguments.
    if (params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR)
      text = platform::com::bstrView(params->rgvarg[0].bstrVal);
    calls.push_back({dispid, text});
    // The connection disappears while fire() is still calling its sink, so fire() must cope with
    // the list changing under it.
    if (unadviseFrom)
      unadviseFrom->Unadvise(cookie); // from inside the handler
    return S_OK;
  }
};

// An object with one outgoing event interface.
class Source final : public platform::com::ComObject<Source, IConnectionPointContainer> {
public:
  platform::com::ConnectionPoint events{this, DIID_TestEvents};

  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints **points) override {
    platform::com::ConnectionPoint *all[] = {&events};
    return platform::com::enumConnectionPoints(all, points);
  }
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint **point) override {
    platform::com::ConnectionPoint *all[] = {&events};
    return platform::com::findConnectionPoint(all, iid, point);
  }
};

TEST(ConnectionPoint, AdviseFireUnadvise) {
  auto source = platform::com::makeObject<Source>();
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(source->FindConnectionPoint(DIID_TestEvents, point.put()), S_OK);
  EXPECT_EQ(source->FindConnectionPoint(IID_IDispatch, point.put()), CONNECT_E_NOCONNECTION);
  // The failed lookup was given the same pointer, so it is fetched again before use.
  ASSERT_EQ(source->FindConnectionPoint(DIID_TestEvents, point.put()), S_OK);

  auto sink = platform::com::makeObject<Sink>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink.get()->unknown(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  // A Source does not answer for DIID_TestEvents, so it cannot be a sink here.
  auto stranger = platform::com::makeObject<Source>();
  DWORD refused = 0;
  EXPECT_EQ(point->Advise(stranger->unknown(), &refused), CONNECT_E_CANNOTCONNECT);

  Variant reason(u"disk full");
  // This is a plain copy of the VARIANT: `reason` still holds the string and must outlive the
  // call.
  std::vector<VARIANT> args{reason};
  EXPECT_EQ(source->events.fire(2, args), S_OK);
  EXPECT_EQ(source->events.fire(1), S_OK);
  ASSERT_EQ(sink->calls.size(), 2u);
  EXPECT_EQ(sink->calls[0].dispid, 2);
  EXPECT_EQ(sink->calls[0].text, u"disk full");
  EXPECT_EQ(sink->calls[1].dispid, 1);

  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
  CONNECTDATA data[2];
  ULONG fetched = 0;
  // Two were asked for and one exists, hence S_FALSE with a count of 1.
  EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, cookie);
  // Next hands out a counted reference, which the caller must release.
  data[0].pUnk->Release();

  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
  EXPECT_TRUE(platform::com::isSameObject(back.get(), source.get()));

  sink->unadviseFrom = point.get();
  sink->cookie = cookie;
  EXPECT_EQ(source->events.fire(1), S_OK) << "a sink may unadvise while it is called";
  EXPECT_EQ(source->events.sinkCount(), 0u);
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

} // namespace
