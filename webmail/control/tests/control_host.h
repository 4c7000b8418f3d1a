// webmail/control/tests/control_host.h - the control library as a page's host meets it
//
// Loads PnWC_Client by its path, registers it through its own DllRegisterServer in a
// scratch machine root, makes controls by class activation, loads their parameters
// from a property bag, gives them a site with the page's address and a window inside a
// test window, and records their events. The window layer runs offscreen.
#pragma once

#include "platform/base/codepage.h"
#include "platform/com/activation.h"
#include "platform/com/connection_point.h"
#include "platform/com/property_bag.h"
#include "platform/com/variant.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_ole_control.h"
#include "platform/ui/ui_window.h"
#include "platform/win/machine_root.h"
#include "platform/win/temp.h"
#include "platform/win/tests/native_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace controltest {

using platform::com::ComPtr;

// Each class ID goes with the event interface ID declared after it. hostControl needs the two as a
// pair, because it asks the control for a connection point by the event ID and the Sink answers to
// that same ID.
inline const CLSID kUploadClsid = {
    0x4E3A8B9E, 0xE4EF, 0x4D61, {0xA1, 0x87, 0x69, 0x71, 0x8E, 0x7F, 0x5A, 0x83}};
inline const IID kUploadEvents = {
    0xCA518543, 0xF568, 0x4D90, {0xA1, 0x26, 0xC2, 0xB2, 0x8D, 0x6A, 0x68, 0xBD}};
inline const CLSID kDownloadClsid = {
    0x709D301E, 0x1F94, 0x4FD5, {0xA9, 0x1A, 0x02, 0x4A, 0x94, 0x7A, 0x19, 0x66}};
inline const IID kDownloadEvents = {
    0x2342A32C, 0xFBEE, 0x47A9, {0xAF, 0xF4, 0x95, 0x8B, 0x12, 0xAF, 0x7E, 0xE7}};

using EntryFunction = HRESULT (*)();

// The library, loaded once for the test program.
inline void *library() {
  // The static makes the first caller load the module, and later calls reuse that handle. Nothing
  // here unloads it, so looked-up entry addresses stay usable between tests.
  static void *loaded = platform::testing::loadModule(PNWC_CLIENT_MODULE);
  return loaded;
}

// Fits only exports that take no arguments and return an HRESULT, such as DllRegisterServer. A
// name the module does not export gives E_FAIL instead of a call through a null pointer.
inline HRESULT callEntry(const char *name) {
  auto entry = reinterpret_cast<EntryFunction>(platform::testing::moduleSymbol(library(), name));
  return entry ? entry() : E_FAIL;
}

class Site final : public platform::com::ComObject<Site, platform::ui::IControlSite> {
public:
  explicit Site(std::string url) : url_(std::move(url)) {}
  STDMETHODIMP GetDocumentUrl(BSTR *url) override {
    return platform::com::Bstr::fromUtf8(url_).copyTo(url);
  }

private:
  std::string url_;
};

// Each event as "Success" or "Fail:<reason>".
class Sink final : public platform::com::ComObject<Sink, IDispatch> {
public:
  explicit Sink(IID events) : events_(events) {}
  HRESULT queryExtraInterface(REFIID riid, void **ppv) {
    // A connection point may ask its sink for the event interface by that interface's own ID. The
    // events arrive through IDispatch, so the same pointer serves, with a reference added for the
    // receiver.
    if (riid != events_)
      return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IDispatch *>(this);
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoCount(UINT *count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS *params, VARIANT *, EXCEPINFO *,
                      UINT *) override {
    // Only member 1 of the upload events counts as success; every download event is recorded as
    // "Fail". Upload member 2 with the one argument "x" becomes "Fail:x", and member 1 without
    // arguments becomes "Success".
    std::string line = events_ == kUploadEvents && member == 1 ? "Success" : "Fail";
    if (params && params->cArgs == 1) {
      auto text = platform::com::textOfVariant(params->rgvarg[0]);
      // A "?" marks an argument that has no text form, which keeps it apart from an event without
      // an argument.
      line += ":" + (text ? text.value() : std::string("?"));
    }
    seen.push_back(line);
    return S_OK;
  }
  std::vector<std::string> seen;

private:
  IID events_;
};

// One control in a test window.
struct HostedControl {
  ComPtr<IUnknown> control;
  ComPtr<platform::ui::IEmbeddedControl> embedded;
  ComPtr<Sink> sink;
  ComPtr<IConnectionPoint> point;
  // Advise fills this in, and Unadvise needs it to end the same connection.
  DWORD cookie = 0;
  HWND parent = nullptr;
  HWND button = nullptr;

  ~HostedControl() { close(); }
  // Events are cut off first, then the control closes while its parent window still exists, and
  // the parent goes last. Each handle is cleared after use, so the destructor may run this again,
  // or run it after hostControl stopped halfway.
  void close() {
    if (point)
      point->Unadvise(cookie);
    point.reset();
    if (embedded)
      embedded->Close();
    embedded.reset();
    control.reset();
    if (parent)
      DestroyWindow(parent);
    parent = nullptr;
  }
};

// Makes the control `clsid` with `params` on the page `pageUrl`; ASSERTs on the way.
inline void hostControl(HostedControl &hosted, const CLSID &clsid, IID events,
                        const std::map<std::string, std::string> &params,
                        const std::string &pageUrl) {
  // A failed ASSERT leaves only this function, so the calling test goes on unless it checks for a
  // fatal failure itself.
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void **>(hosted.control.put())),
            S_OK);
  ComPtr<IPersistPropertyBag> persist;
  ASSERT_EQ(hosted.control->QueryInterface(IID_IPersistPropertyBag, persist.putVoid()), S_OK);
  auto bag = platform::com::makeObject<platform::com::MemoryPropertyBag>();
  for (const auto &[name, value] : params) {
    // Every parameter goes in as a string, numbers and flags included, so the control has to
    // convert them as it loads.
    platform::com::Variant text = platform::com::Variant::fromUtf8(value);
    const std::u16string wide = platform::utf8ToUtf16(name);
    bag->Write(reinterpret_cast<LPCOLESTR>(wide.c_str()), &text);
  }
  ASSERT_EQ(persist->Load(bag.get(), nullptr), S_OK);
  ASSERT_EQ(hosted.control->QueryInterface(IID_IEmbeddedControl,
                                           hosted.embedded.putVoid()),
            S_OK);
  auto site = platform::com::makeObject<Site, platform::ui::IControlSite>(pageUrl);
  // The control gets its parameters and then its site before its window is made, so both are at
  // hand during window creation.
  ASSERT_EQ(hosted.embedded->SetSite(site.get()), S_OK);
  // "#32770" is the system's own dialog class, so the test need not register a window class.
  hosted.parent = CreateWindowExA(0, "#32770", "page", WS_OVERLAPPEDWINDOW, 0, 0, 400, 200, nullptr,
                                  nullptr, nullptr, nullptr);
  ASSERT_NE(hosted.parent, nullptr);
  // The four values are left, top, right and bottom, which makes the control 220 wide and 28 high.
  RECT place{10, 10, 230, 38};
  ASSERT_EQ(hosted.embedded->CreateControlWindow(hosted.parent, &place, &hosted.button), S_OK);
  ShowWindow(hosted.parent, SW_SHOW);
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(hosted.control->QueryInterface(IID_IConnectionPointContainer, container.putVoid()),
            S_OK);
  ASSERT_EQ(container->FindConnectionPoint(events, hosted.point.put()), S_OK);
  hosted.sink = platform::com::makeObject<Sink>(events);
  // Recording starts here; an event fired during loading or window creation would not be in
  // `seen`.
  ASSERT_EQ(hosted.point->Advise(static_cast<IDispatch *>(hosted.sink.get()), &hosted.cookie), S_OK);
}

} // namespace controltest
