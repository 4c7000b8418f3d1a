// platform/hosts/browser_host/browser_host.cpp - the page window, its controls and their events

#include "platform/hosts/browser_host/browser_host.h"

#include "platform/base/codepage.h"
#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/connection_point.h"
#include "platform/com/object.h"
#include "platform/com/property_bag.h"
#include "platform/com/variant.h"
#include "platform/ui/ui_ole_control.h"
#include "platform/ui/ui_window.h"

#include <cstdio>
#include <mutex>

namespace platform::hosts::browser {

namespace {

using platform::com::ComPtr;

// Shows one fetched page at a time in a top-level window and hosts the COM controls its objects
// name. open fetches the page, closes the controls of the page before, fills the labels and, for a
// listed host, takes each object through creation, parameters, site, window and event sink. An
// event goes from EventSink::Invoke to State::onEvent, which queues the page's handler and posts
// kRunHandler; the window procedure then calls runHandlers, which calls open again. The sinks
// share the host's State through a bare pointer.
constexpr char kWindowClass[] = "PlimBrowserHost";
constexpr UINT kRunHandler = WM_APP + 1;
constexpr int kWidth = 640;
constexpr int kMargin = 12;
constexpr int kLine = 22;
constexpr int kControlWidth = 220;
constexpr int kControlHeight = 28;
enum : int { kHeadingId = 100, kMessageId, kItemsId, kStatusId };

// The names of the events of the controls' type libraries (which the layer's type
// library records do not carry): event interface, DISPID, name.
struct EventName {
  GUID eventIid;
  DISPID dispid;
  const char *name;
};
// The same number means different events in the two interfaces: DISPID 1 is "Success" in one and
// "Fail" in the other, so a lookup needs both the IID and the DISPID.
const EventName kEventNames[] = {
    {{0xCA518543, 0xF568, 0x4D90, {0xA1, 0x26, 0xC2, 0xB2, 0x8D, 0x6A, 0x68, 0xBD}}, 1, "Success"},
    {{0xCA518543, 0xF568, 0x4D90, {0xA1, 0x26, 0xC2, 0xB2, 0x8D, 0x6A, 0x68, 0xBD}}, 2, "Fail"},
    {{0x2342A32C, 0xFBEE, 0x47A9, {0xAF, 0xF4, 0x95, 0x8B, 0x12, 0xAF, 0x7E, 0xE7}}, 1, "Fail"},
};

std::string eventName(const IID &eventIid, DISPID dispid) {
  for (const EventName &known : kEventNames)
    if (known.eventIid == eventIid && known.dispid == dispid)
      return known.name;
  return "event " + std::to_string(dispid);
}

struct Origin {
  bool valid = false;
  std::string scheme;
  std::string hostPort;
};

// valid is set last, so callers must test it before using the other fields: an ftp address leaves
// scheme filled but valid false. A missing port is filled in: scheme "https" with authority "Mail"
// gives "mail:443".
Origin originOf(const std::string &url) {
  Origin origin;
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos)
    return origin;
  origin.scheme = platform::toLowerAscii(url.substr(0, schemeEnd));
  if (origin.scheme != "http" && origin.scheme != "https")
    return origin;
  size_t start = schemeEnd + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = platform::toLowerAscii(
      url.substr(start, end == std::string::npos ? std::string::npos : end - start));
  if (authority.empty() || authority.find('@') != std::string::npos)
    return origin;
  if (authority.find(':') == std::string::npos)
    authority += origin.scheme == "https" ? ":443" : ":80";
  origin.hostPort = authority;
  origin.valid = true;
  return origin;
}

std::string urlEscape(const std::string &text) {
  std::string out;
  // Unsigned, so that UTF-8 bytes from 80 up do not turn negative and print as more than two
  // digits: the bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The page's address, for a control's site lock.
class ControlSite final : public platform::com::ComObject<ControlSite, platform::ui::IControlSite> {
public:
  explicit ControlSite(std::string url) : url_(std::move(url)) {}
  STDMETHODIMP GetDocumentUrl(BSTR *url) override {
    if (!url)
      return E_POINTER;
    return platform::com::Bstr::fromUtf8(url_).copyTo(url);
  }

private:
  std::string url_;
};

} // namespace

struct BrowserHost::State {
  BrowserHostOptions options;
  HWND window = nullptr;
  HWND heading = nullptr, message = nullptr, items = nullptr, status = nullptr;
  Page page;
  std::string statusText;
  std::vector<std::string> events;
  int pagesShown = 0;

  struct Control {
    PageObject object;
    ComPtr<IUnknown> control;
    ComPtr<platform::ui::IEmbeddedControl> embedded;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HWND window = nullptr;
  };
  // Holds only controls that were made, so positions need not match page.objects. A sink knows its
  // control by position, which works because entries are only appended and are dropped all
  // together.
  std::vector<Control> controls;
  // Handlers waiting to run after their event: the handler and the failure's reason.
  std::vector<std::pair<std::string, std::string>> pending;

  void setStatus(const std::string &text) {
    statusText = text;
    if (status)
      SetWindowTextA(status, text.c_str());
  }

  // Unadvise comes before Close so that a control going down no longer reports to its sink, whose
  // index and State pointer are about to lose their meaning.
  void closeControls() {
    for (Control &control : controls) {
      if (control.point)
        control.point->Unadvise(control.cookie);
      if (control.embedded)
        control.embedded->Close();
    }
    controls.clear();
  }

  // Any name but "Success" is treated as a failure: an unknown event such as "event 7" also picks
  // onFail, but only "Fail" passes its reason on to the handler.
  void onEvent(size_t index, const std::string &name, const std::string &reason) {
    events.push_back(reason.empty() && name == "Success" ? name : name + ": " + reason);
    setStatus(name == "Success" ? "Done." : name + ": " + reason);
    // An event raised while its control is still being set up has an index not yet in the list; it
    // is recorded but runs no handler.
    if (index >= controls.size())
      return;
    const PageObject &object = controls[index].object;
    const std::string &handler = name == "Success" ? object.onSuccess : object.onFail;
    if (handler.empty())
      return;
    // After the event: the control is still inside its click.
    pending.emplace_back(handler, name == "Fail" ? reason : std::string());
    PostMessageA(window, kRunHandler, 0, 0);
  }

  void runHandlers(BrowserHost &host) {
    // The list is taken out first, because open can lead to new events that append to pending
    // while this loop runs; those wait for the message posted with them.
    auto waiting = std::move(pending);
    pending.clear();
    for (const auto &[handler, reason] : waiting) {
      if (handler == "reload") {
        const std::string again = page.url;
        auto opened = host.open(again);
        if (!opened)
          setStatus(opened.detail());
        continue;
      }
      Origin origin = originOf(page.url);
      // Without the leading slash the text would run into the port and change which server is
      // asked; two slashes start a reference to another host in URL syntax.
      if (!origin.valid || handler.empty() || handler[0] != '/' ||
          (handler.size() > 1 && handler[1] == '/')) {
        setStatus("The page's handler is not a path of its server: " + handler);
        continue;
      }
      std::string url = origin.scheme + "://" + origin.hostPort + handler;
      // With handler "/fail?id=3" and reason "no disk" the address ends in
      // "/fail?id=3&reason=no%20disk"; without a '?' in the handler the parameter starts the query
      // itself.
      if (!reason.empty())
        url += (handler.find('?') == std::string::npos ? "?" : "&") + std::string("reason=") +
               urlEscape(reason);
      auto opened = host.open(url);
      if (!opened)
        setStatus(opened.detail());
    }
  }
};

namespace {

// One control's events, as a browser's event sink takes them.
class EventSink final : public platform::com::ComObject<EventSink, IDispatch> {
public:
  EventSink(BrowserHost::State *state, size_t index, IID eventIid)
      : state_(state), index_(index), eventIid_(eventIid) {}

  // At Advise a source commonly asks the sink for the source's own event interface. Events arrive
  // through IDispatch, so the same pointer answers for that IID; without this the connection could
  // be refused.
  HRESULT queryExtraInterface(REFIID riid, void **ppv) {
    if (riid != eventIid_)
      return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IDispatch *>(this);
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoCount(UINT *count) override {
    if (count)
      *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS *params, VARIANT *, EXCEPINFO *,
                      UINT *) override {
    return platform::guardEntry("browser host event", [&] {
      std::string reason;
      // DISPPARAMS holds arguments in reverse, so the last element is the event's first argument.
      // No argument, or one that gives no text, leaves the reason empty.
      if (params && params->cArgs > 0) {
        auto text = platform::com::textOfVariant(params->rgvarg[params->cArgs - 1]);
        if (text)
          reason = text.value();
      }
      state_->onEvent(index_, eventName(eventIid_, member), reason);
      return S_OK;
    });
  }

private:
  BrowserHost::State *state_;
  size_t index_;
  IID eventIid_;
};

} // namespace

// Hosts are compared with the port filled in: a page on "mail" over http is looked up as
// "mail:80", so a list entry of "mail" alone matches nothing.
bool isWebmailHostPage(const std::vector<std::string> &hosts, const std::string &url) {
  Origin origin = originOf(url);
  if (!origin.valid)
    return false;
  for (const std::string &host : hosts)
    if (platform::toLowerAscii(host) == origin.hostPort)
      return true;
  return false;
}

BrowserHost::BrowserHost(BrowserHostOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

BrowserHost::~BrowserHost() {
  state_->closeControls();
  if (state_->window) {
    // Cleared before the window goes, so that a late kRunHandler finds no host and takes the
    // default path.
    SetWindowLongPtrA(state_->window, GWLP_USERDATA, 0);
    DestroyWindow(state_->window);
  }
}

Result<void> BrowserHost::open(const std::string &url) {
  // Fetched before anything is touched, so a failure leaves the page shown and its controls in
  // place and changes only the status.
  auto fetched = fetchPage(url);
  if (!fetched) {
    state_->setStatus(fetched.detail());
    return fetched.failure();
  }
  State &state = *state_;
  if (!state.window) {
    static std::once_flag once;
    std::call_once(once, [] {
      WNDCLASSA host{};
      host.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == kRunHandler) {
          auto *self = reinterpret_cast<BrowserHost *>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
          if (self) {
            platform::guardEntry("browser host handler", [&] {
              self->state_->runHandlers(*self);
              return S_OK;
            });
            return 0;
          }
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
      };
      host.lpszClassName = kWindowClass;
      RegisterClassA(&host);
    });
    state.window = CreateWindowExA(0, kWindowClass, "Browser host", WS_OVERLAPPEDWINDOW, 40, 40,
                                   kWidth, 420, nullptr, nullptr, nullptr, nullptr);
    if (!state.window)
      return platform::fail(E_FAIL, "the browser host's window cannot be made");
    // The window procedure finds the host through this pointer, so the host must keep its address
    // as long as the window lives.
    SetWindowLongPtrA(state.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    auto label = [&](int id, int y, int height) {
      return CreateWindowExA(0, "Static", "", WS_CHILD | WS_VISIBLE, kMargin, y,
                             kWidth - 2 * kMargin, height, state.window,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    };
    state.heading = label(kHeadingId, kMargin, kLine);
    state.message = label(kMessageId, kMargin + kLine, kLine);
    state.items = label(kItemsId, kMargin + 2 * kLine, 5 * kLine);
    state.status = label(kStatusId, 420 - 2 * kLine - kMargin, kLine);
  }
  state.closeControls();
  state.page = std::move(fetched.value());
  ++state.pagesShown;
  const Page &page = state.page;
  SetWindowTextA(state.window, (page.title.empty() ? page.url : page.title).c_str());
  SetWindowTextA(state.heading, page.heading.c_str());
  SetWindowTextA(state.message, page.message.c_str());
  std::string items;
  for (const std::string &item : page.items)
    items += item + "\n";
  SetWindowTextA(state.items, items.c_str());
  state.setStatus(page.url);
  ShowWindow(state.window, SW_SHOW);

  if (page.objects.empty())
    return {};
  if (!isWebmailHostPage(state.options.webmailHosts, page.url)) {
    state.setStatus("Controls are not run on this page: " + page.url);
    return {};
  }
  // The first control starts where the items label ends: 12 + 7 * 22 = 166. After one of default
  // height the next sits at 166 + 28 + 12 = 206.
  int y = kMargin + 7 * kLine;
  std::string problems;
  for (const PageObject &object : page.objects) {
    // Each step runs only while hr is a success, so the first failure skips the rest and its code
    // reaches the status line. Parameters and site come before the window, so a control has its
    // values and the page's address by then.
    auto clsid = platform::com::classIdOf(object.classId);
    State::Control made;
    made.object = object;
    HRESULT hr = clsid ? CoCreateInstance(clsid.value(), nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IUnknown, reinterpret_cast<void **>(made.control.put()))
                       : E_INVALIDARG;
    ComPtr<IPersistPropertyBag> persist;
    if (SUCCEEDED(hr))
      hr = made.control->QueryInterface(IID_IPersistPropertyBag, persist.putVoid());
    if (SUCCEEDED(hr)) {
      auto bag = platform::com::makeObject<platform::com::MemoryPropertyBag>();
      for (const auto &[name, value] : object.params) {
        platform::com::Variant text = platform::com::Variant::fromUtf8(value);
        const std::u16string wide = platform::utf8ToUtf16(name);
        bag->Write(reinterpret_cast<LPCOLESTR>(wide.c_str()), &text);
      }
      hr = persist->Load(bag.get(), nullptr);
    }
    if (SUCCEEDED(hr))
      hr = made.control->QueryInterface(IID_IEmbeddedControl,
                                        made.embedded.putVoid());
    if (SUCCEEDED(hr)) {
      auto site = platform::com::makeObject<ControlSite, platform::ui::IControlSite>(page.url);
      hr = made.embedded->SetSite(site.get());
    }
    if (SUCCEEDED(hr)) {
      const int width = object.width > 0 ? object.width : kControlWidth;
      const int height = object.height > 0 ? object.height : kControlHeight;
      RECT place{kMargin, y, kMargin + width, y + height};
      hr = made.embedded->CreateControlWindow(state.window, &place, &made.window);
      y += height + kMargin;
    }
    if (SUCCEEDED(hr)) {
      // Events are optional: a control without a connection point is still kept. Only the first
      // point enumerated is used, and its interface id is needed because the sink must answer to
      // it.
      ComPtr<IConnectionPointContainer> container;
      ComPtr<IEnumConnectionPoints> points;
      IID eventIid{};
      if (SUCCEEDED(made.control->QueryInterface(IID_IConnectionPointContainer,
                                                 container.putVoid())) &&
          SUCCEEDED(container->EnumConnectionPoints(points.put()))) {
        ULONG fetchedCount = 0;
        if (points->Next(1, made.point.put(), &fetchedCount) == S_OK && made.point &&
            SUCCEEDED(made.point->GetConnectionInterface(&eventIid))) {
          auto sink = platform::com::makeObject<EventSink, IDispatch>(&state, state.controls.size(),
                                                                     eventIid);
          // No cookie was given, so the point is dropped and closeControls will not call Unadvise
          // on it.
          if (FAILED(made.point->Advise(sink.get(), &made.cookie)))
            made.point.reset();
        }
      }
      state.controls.push_back(std::move(made));
      continue;
    }
    // A control that failed after answering IEmbeddedControl may already have its site, so it is
    // closed before its reference goes.
    if (made.embedded)
      made.embedded->Close();
    char code[16];
    std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(hr));
    problems += " " + (object.id.empty() ? object.classId : object.id) + " (" + code + ")";
  }
  if (!problems.empty())
    state.setStatus("Controls that could not be made:" + problems);
  return {};
}

HWND BrowserHost::window() const { return state_->window; }

// Looks only at controls that were made. With duplicate ids the first wins, and an empty id finds
// the first control whose object has none.
HWND BrowserHost::controlWindow(const std::string &objectId) const {
  for (const State::Control &control : state_->controls)
    if (control.object.id == objectId)
      return control.window;
  return nullptr;
}

size_t BrowserHost::controlCount() const { return state_->controls.size(); }

const Page &BrowserHost::page() const { return state_->page; }

std::string BrowserHost::status() const { return state_->statusText; }

std::vector<std::string> BrowserHost::events() const { return state_->events; }

int BrowserHost::pagesShown() const { return state_->pagesShown; }

} // namespace platform::hosts::browser
