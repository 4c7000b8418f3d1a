// platform/ui/ui_ole_control.h - controls that a page embeds: COleControl and its host's side
//
// COleControl keeps what the framework's control class keeps for a control library:
// its persisted properties (DoPropExchange with PX_String / PX_Bool, read from the
// IPersistPropertyBag that a host fills from an object tag's parameters, defaults on
// InitNew), its events (one connection point for its event dispinterface; FireEvent
// calls each advised sink's IDispatch::Invoke), and its window: a subclassed system
// window (a "Button" for a push-button control) inside a frame window that reflects the
// child's WM_COMMAND to OnCommand, as the framework's reflector window does.
// The embedding is ours, in place of OLE's in-place activation, which carries far more
// than a host of such controls uses: a host hands the control an IControlSite (the page's
// address, for site locks) and asks IEmbeddedControl for the window inside its own.
// Beneath: the window layer (ui_window.h); connection points and property bags of
//   platform/com.
// Failures: E_POINTER, E_UNEXPECTED (a second window), E_FAIL (no window could be
//   made); property reads that fail keep the default. Entry points run under the guard.
#pragma once

#include "platform/base/entry_guard.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/connection_point.h"
#include "platform/com/object.h"
#include "platform/com/property_bag.h"
#include "platform/ui/ui_types.h"

#include <span>
#include <string>

// {5C1A7E2B-3D44-4F0E-9B61-2A8D0C7E4F11}
DEFINE_GUID(IID_IControlSite, 0x5C1A7E2B, 0x3D44, 0x4F0E, 0x9B, 0x61, 0x2A, 0x8D, 0x0C, 0x7E, 0x4F,
            0x11);
// {8E2F4B6A-91C3-4D27-A5E8-6F1B3C9D2A40}
DEFINE_GUID(IID_IEmbeddedControl, 0x8E2F4B6A, 0x91C3, 0x4D27, 0xA5, 0xE8, 0x6F, 0x1B, 0x3C, 0x9D,
            0x2A, 0x40);

namespace platform::ui {

// The host's side of one embedded control.
struct IControlSite : public IUnknown {
  PLIM_INTERFACE(IControlSite, IUnknown, IID_IControlSite)
  // The address of the page that holds the control.
  STDMETHOD(GetDocumentUrl)(BSTR *url) = 0;
};

// The control's side: its site and its window inside the host's.
struct IEmbeddedControl : public IUnknown {
  PLIM_INTERFACE(IEmbeddedControl, IUnknown, IID_IEmbeddedControl)
  STDMETHOD(SetSite)(IControlSite *site) = 0;
  // Makes the control's window as a child of `parent` at `place` (parent coordinates).
  STDMETHOD(CreateControlWindow)(HWND parent, const RECT *place, HWND *window) = 0;
  // Destroys the window and lets go of the site and of every event sink.
  STDMETHOD(Close)() = 0;
};

} // namespace platform::ui

// Reading or writing a control's persisted properties (the framework's CPropExchange).
class CPropExchange {
public:
  // bag null: the defaults (InitNew).
  CPropExchange(IPropertyBag *bag, bool loading) : bag_(bag), loading_(loading) {}
  bool IsLoading() const { return loading_; }
  IPropertyBag *bag() const { return bag_; }

private:
  IPropertyBag *bag_;
  bool loading_;
};

// A string or boolean property: loading, the bag's value (or `defaultValue` when the bag
// lacks it or has none); saving, the value into the bag.
BOOL PX_String(CPropExchange *px, LPCSTR name, std::string &value, const std::string &defaultValue);
BOOL PX_Bool(CPropExchange *px, LPCSTR name, BOOL &value, BOOL defaultValue);

namespace platform::ui {

// The non-template half of COleControl: the window, the site, the property calls.
class ControlCore {
public:
  virtual ~ControlCore();

protected:
  // The control's own handlers.
  virtual void DoPropExchange(CPropExchange *px) = 0;
  // A WM_COMMAND the child window sent (BN_CLICKED of a button).
  virtual void OnCommand(WORD code) = 0;
  // The child's window was made; set its caption here.
  virtual void OnCreateWindow() {}
  // The window class and style of the child (a push button by default).
  virtual const char *childClass() const { return "Button"; }
  virtual DWORD childStyle() const { return BS_PUSHBUTTON | WS_TABSTOP; }

  HRESULT loadProperties(IPropertyBag *bag);
  HRESULT saveProperties(IPropertyBag *bag);
  HRESULT initProperties();
  HRESULT createWindow(HWND parent, const RECT *place, HWND *window);
  void destroyWindow();
  void setSite(IControlSite *site);

public:
  // The subclassed child window (the button), or nullptr before creation.
  HWND GetSafeHwnd() const { return child_; }
  // The page's address, from the site ("" without one).
  std::string documentUrl() const;
  void SetWindowText(const std::string &text);
  void EnableWindow(BOOL enable);

private:
  static LRESULT frameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND frame_ = nullptr;
  HWND child_ = nullptr;
  com::ComPtr<IControlSite> site_;
};

} // namespace platform::ui

// A control class: Derived implements DoPropExchange and OnCommand; EventIid names its
// event dispinterface. The dispatch interface has no members.
template <typename Derived, const IID &EventIid, const CLSID &Clsid>
class COleControl
    : public platform::com::ComObject<Derived, IDispatch, IPersistPropertyBag,
                                      IConnectionPointContainer, platform::ui::IEmbeddedControl>,
      public platform::ui::ControlCore {
public:
  // IDispatch: no methods and no properties.
  STDMETHODIMP GetTypeInfoCount(UINT *count) override {
    if (!count)
      return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **info) override {
    if (info)
      *info = nullptr;
    return DISP_E_BADINDEX;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *ids) override {
    if (ids)
      *ids = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *,
                      UINT *) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // IPersistPropertyBag
  STDMETHODIMP GetClassID(CLSID *clsid) override {
    if (!clsid)
      return E_POINTER;
    *clsid = Clsid;
    return S_OK;
  }
  STDMETHODIMP InitNew() override {
    return platform::guardEntry("COleControl::InitNew", [&] { return initProperties(); });
  }
  STDMETHODIMP Load(IPropertyBag *bag, IErrorLog *) override {
    return platform::guardEntry("COleControl::Load", [&] { return loadProperties(bag); });
  }
  STDMETHODIMP Save(IPropertyBag *bag, BOOL, BOOL) override {
    return platform::guardEntry("COleControl::Save", [&] { return saveProperties(bag); });
  }

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints **points) override {
    platform::com::ConnectionPoint *const all[] = {&events_};
    return platform::com::enumConnectionPoints(all, points);
  }
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint **point) override {
    platform::com::ConnectionPoint *const all[] = {&events_};
    return platform::com::findConnectionPoint(all, iid, point);
  }

  // IEmbeddedControl
  STDMETHODIMP SetSite(platform::ui::IControlSite *site) override {
    return platform::guardEntry("COleControl::SetSite", [&] {
      setSite(site);
      return S_OK;
    });
  }
  STDMETHODIMP CreateControlWindow(HWND parent, const RECT *place, HWND *window) override {
    return platform::guardEntry("COleControl::CreateControlWindow",
                                [&] { return createWindow(parent, place, window); });
  }
  STDMETHODIMP Close() override {
    return platform::guardEntry("COleControl::Close", [&] {
      destroyWindow();
      setSite(nullptr);
      return S_OK;
    });
  }

protected:
  COleControl() : events_(static_cast<IConnectionPointContainer *>(this), EventIid) {}

  // Calls event `dispid` on every sink with `args` (left to right, as declared).
  void FireEvent(DISPID dispid, std::span<VARIANT> args = {}) { events_.fire(dispid, args); }

private:
  platform::com::ConnectionPoint events_;
};
