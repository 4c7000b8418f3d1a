// platform/ui/ui_ole_control.cpp - the control base: properties, the frame window, the site

#include "platform/ui/ui_ole_control.h"

#include "platform/ui/ui_window.h"

#include "platform/base/codepage.h"
#include "platform/com/variant.h"

#include <mutex>

namespace {

constexpr char kFrameClass[] = "PlimControlFrame";
// The control's id inside its frame, by which frameProc recognises its notifications.
constexpr int kChildId = 1;

// The class is registered once per process and keeps the `proc` of the first call; all controls
// share it and are told apart by their frame's user data.
void registerFrameClass(WNDPROC proc) {
  static std::once_flag once;
  std::call_once(once, [proc] {
    WNDCLASSA frame{};
    frame.lpfnWndProc = proc;
    frame.lpszClassName = kFrameClass;
    RegisterClassA(&frame);
  });
}

} // namespace

BOOL PX_String(CPropExchange *px, LPCSTR name, std::string &value,
               const std::string &defaultValue) {
  // One call serves both directions. Saving needs a bag and reports a failed write; loading sets
  // the default first, so no bag or a failed read still gives TRUE.
  const std::u16string wideName = platform::utf8ToUtf16(name);
  if (!px->IsLoading()) {
    if (!px->bag())
      return FALSE;
    platform::com::Variant text = platform::com::Variant::fromUtf8(value);
    return SUCCEEDED(px->bag()->Write(reinterpret_cast<LPCOLESTR>(wideName.c_str()), &text));
  }
  value = defaultValue;
  if (!px->bag())
    return TRUE;
  platform::com::Variant read;
  // The type set before Read tells the bag which type is wanted.
  read.vt = VT_BSTR;
  if (FAILED(px->bag()->Read(reinterpret_cast<LPCOLESTR>(wideName.c_str()), &read, nullptr)))
    return TRUE; // not given: the default
  auto text = platform::com::textOfVariant(read);
  // A value that can't be turned into text leaves the default in place.
  if (text)
    value = text.value();
  return TRUE;
}

BOOL PX_Bool(CPropExchange *px, LPCSTR name, BOOL &value, BOOL defaultValue) {
  const std::u16string wideName = platform::utf8ToUtf16(name);
  if (!px->IsLoading()) {
    if (!px->bag())
      return FALSE;
    platform::com::Variant flag(value != FALSE);
    return SUCCEEDED(px->bag()->Write(reinterpret_cast<LPCOLESTR>(wideName.c_str()), &flag));
  }
  value = defaultValue;
  if (!px->bag())
    return TRUE;
  platform::com::Variant read;
  read.vt = VT_BOOL;
  if (FAILED(px->bag()->Read(reinterpret_cast<LPCOLESTR>(wideName.c_str()), &read, nullptr)))
    return TRUE;
  // VARIANT_TRUE is -1, so the flag is compared with VARIANT_FALSE and stored as plain TRUE or
  // FALSE.
  value = read.vt == VT_BOOL && read.boolVal != VARIANT_FALSE ? TRUE : FALSE;
  return TRUE;
}

namespace platform::ui {

ControlCore::~ControlCore() { destroyWindow(); }

HRESULT ControlCore::loadProperties(IPropertyBag *bag) {
  if (!bag)
    return E_POINTER;
  CPropExchange px(bag, true);
  DoPropExchange(&px);
  return S_OK;
}

HRESULT ControlCore::saveProperties(IPropertyBag *bag) {
  if (!bag)
    return E_POINTER;
  CPropExchange px(bag, false);
  DoPropExchange(&px);
  return S_OK;
}

HRESULT ControlCore::initProperties() {
  // Loading without a bag makes PX_String and PX_Bool take their defaults.
  CPropExchange px(nullptr, true);
  DoPropExchange(&px);
  return S_OK;
}

HRESULT ControlCore::createWindow(HWND parent, const RECT *place, HWND *window) {
  if (!window || !place)
    return E_POINTER;
  *window = nullptr;
  // A control has one window at a time; destroyWindow must run before another can be made.
  if (frame_)
    return E_UNEXPECTED;
  registerFrameClass(&ControlCore::frameProc);
  // The frame sits at `place` in the parent and the child fills it from (0, 0): left 10 and right
  // 110 give both a width of 100.
  const int width = place->right - place->left;
  const int height = place->bottom - place->top;
  frame_ = CreateWindowExA(0, kFrameClass, "", WS_CHILD | WS_VISIBLE, place->left, place->top,
                           width, height, parent, nullptr, nullptr, nullptr);
  if (!frame_)
    return E_FAIL;
  // Set before the child is made, so that notifications it sends while being created already find
  // the control.
  SetWindowLongPtrA(frame_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  child_ = CreateWindowExA(0, childClass(), "", WS_CHILD | WS_VISIBLE | childStyle(), 0, 0, width,
                           height, frame_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kChildId)),
                           nullptr, nullptr);
  if (!child_) {
    // Removes the frame too, which leaves the control ready for another createWindow.
    destroyWindow();
    return E_FAIL;
  }
  // Called once `child_` is set, so an override can already use SetWindowText and EnableWindow.
  // The caller is given the child, not the frame.
  OnCreateWindow();
  *window = child_;
  return S_OK;
}

void ControlCore::destroyWindow() {
  if (!frame_)
    return;
  HWND frame = frame_;
  // The link is cut and the members are cleared before DestroyWindow, so a WM_COMMAND sent during
  // destruction no longer reaches the control. The child goes with its frame.
  SetWindowLongPtrA(frame, GWLP_USERDATA, 0);
  frame_ = nullptr;
  child_ = nullptr;
  DestroyWindow(frame);
}

void ControlCore::setSite(IControlSite *site) { site_ = com::ComPtr<IControlSite>(site); }

std::string ControlCore::documentUrl() const {
  if (!site_)
    return {};
  com::Bstr url;
  if (FAILED(site_->GetDocumentUrl(url.put())))
    return {};
  return url.toUtf8();
}

void ControlCore::SetWindowText(const std::string &text) {
  // Without a window the text is dropped, not kept for a later one.
  if (child_)
    SetWindowTextA(child_, text.c_str());
}

void ControlCore::EnableWindow(BOOL enable) {
  // The `::` picks the system call; without it the name would mean this method.
  if (child_)
    ::EnableWindow(child_, enable);
}

LRESULT ControlCore::frameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The low word is the child's id and the high word its notification code: 0x03000001 is code
  // 0x0300 from child 1. Without a linked control the message gets the default handling.
  if (message == WM_COMMAND && LOWORD(wParam) == kChildId) {
    auto *self = reinterpret_cast<ControlCore *>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (self) {
      platform::guardEntry("COleControl::OnCommand", [&] {
        self->OnCommand(HIWORD(wParam));
        return S_OK;
      });
      return 0;
    }
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

} // namespace platform::ui
