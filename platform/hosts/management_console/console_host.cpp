// platform/hosts/management_console/console_host.cpp - nodes, extensions, the sheet, About

#include "platform/hosts/management_console/console_host.h"

#include "platform/hosts/management_console/console_data_object.h"

#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/ui/ui_console_snapin.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"
#include "platform/win/registry.h"

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <mutex>

namespace platform::hosts::console {

// Lists a machine's SMTP virtual servers, finds the extensions registered for such nodes and shows
// their pages in one property sheet behind a General page of its own. A server from the listing is
// passed to openProperties, which describes it to each extension through a data object and
// collects the pages through a callback. Ownership of the pages moves from the callback to the
// local list and on to the sheet. One failing extension adds a problem line and the others still
// get their turn, while the About lookup stops at the first key or object it cannot open.
const char *const kSmtpServerNodeTypes[2] = {"{804578F3-2897-11D2-85EE-00C04FA32177}",
                                             "{03F1F942-A0F2-11D0-BB77-00AA00A1EAB7}"};

namespace {

using com::Bstr;
using com::ComPtr;
using com::Variant;

constexpr char kServerClass[] = "IIsSmtpServer";
constexpr char kServerComment[] = "ServerComment";
constexpr int kGeneralPage = 100;
constexpr int kGeneralComment = 101;

// Always eight digits, so E_FAIL reads "0x80004005"; with the NUL that takes 11 of the 16 bytes.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

HRESULT bind(const std::string &path, REFIID riid, void **out) {
  std::u16string wide = com::utf8ToWide(path);
  return ADsGetObject(wide.c_str(), riid, out);
}

// The sheet's collection of pages while the extensions add theirs.
class SheetCallback final : public com::ComObject<SheetCallback, IPropertySheetCallback> {
public:
  // Destroys only pages that were never taken; take() empties the list, so pages handed on are not
  // destroyed twice.
  ~SheetCallback() override {
    for (HPROPSHEETPAGE page : pages_)
      DestroyPropertySheetPage(page);
  }
  STDMETHODIMP AddPage(HPROPSHEETPAGE page) override {
    if (!page)
      return E_INVALIDARG;
    pages_.push_back(page);
    return S_OK;
  }
  STDMETHODIMP RemovePage(HPROPSHEETPAGE page) override {
    auto found = std::find(pages_.begin(), pages_.end(), page);
    if (found == pages_.end())
      return E_INVALIDARG;
    pages_.erase(found);
    DestroyPropertySheetPage(page);
    return S_OK;
  }
  // The pages, which the caller owns from here on.
  std::vector<HPROPSHEETPAGE> take() { return std::exchange(pages_, {}); }

private:
  // Owned here until take() moves them out.
  std::vector<HPROPSHEETPAGE> pages_;
};

// The label has id -1 because no code addresses it. The edit field's id must match the one
// generalPageProc fills, and it is read-only because the page only displays the comment.
platform::ui::DialogTemplate generalPage() {
  platform::ui::DialogTemplate t;
  t.title = "General";
  t.style = WS_CHILD | WS_CAPTION;
  t.cx = 252;
  t.cy = 218;
  t.items = {
      {-1, "Static", "Description", SS_LEFT, 0, 12, 14, 60, 8},
      {kGeneralComment, "Edit", "", ES_AUTOHSCROLL | ES_READONLY | WS_BORDER, 0, 76, 12, 164, 12},
  };
  return t;
}

INT_PTR generalPageProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // For a property page, WM_INITDIALOG carries the page's own structure in lParam, and that
    // structure's lParam holds the text set by openProperties.
    const auto *page = reinterpret_cast<const PROPSHEETPAGEA *>(lParam);
    SetDlgItemTextA(hwnd, kGeneralComment, reinterpret_cast<const char *>(page->lParam));
    return TRUE;
  }
  return FALSE;
}

// The General page keeps its text until it is released.
UINT generalPageCallback(HWND, UINT message, PROPSHEETPAGEA *page) {
  if (message == PSPCB_RELEASE)
    std::free(reinterpret_cast<char *>(page->lParam));
  // On creation a zero would keep the page from being made; for the other messages the value is
  // ignored.
  return 1;
}

} // namespace

Result<std::vector<VirtualServer>> smtpVirtualServers(const std::string &machine) {
  ComPtr<IADsContainer> service;
  HRESULT hr = bind("IIS://" + machine + "/SmtpSvc", IID_IADsContainer, service.putVoid());
  if (FAILED(hr))
    return platform::fail(hr, "IIS://" + machine + "/SmtpSvc");
  ComPtr<IEnumVARIANT> children;
  hr = ADsBuildEnumerator(service.get(), children.put());
  if (FAILED(hr))
    return platform::fail(hr, "enumerating SmtpSvc");
  std::vector<VirtualServer> servers;
  for (;;) {
    Variant item;
    ULONG fetched = 0;
    // Anything but one fetched item ends the loop, and the servers read so far are the result.
    if (ADsEnumerateNext(children.get(), 1, &item, &fetched) != S_OK || fetched != 1)
      break;
    ComPtr<IADs> child;
    // The variant's type is tested first, since pdispVal means something only for VT_DISPATCH.
    // Children that are not directory objects, or are of another class, are passed over without
    // failing the list.
    if (V_VT(&item) != VT_DISPATCH || FAILED(item.pdispVal->QueryInterface(IID_IADs,
                                                                           child.putVoid())))
      continue;
    Bstr className, name;
    if (FAILED(child->get_Class(className.put())) || className.toUtf8() != kServerClass ||
        FAILED(child->get_Name(name.put())))
      continue;
    VirtualServer server{name.toUtf8(), {}};
    Variant comment;
    if (SUCCEEDED(child->Get(Bstr::fromUtf8(kServerComment), &comment)) &&
        V_VT(&comment) == VT_BSTR)
      server.comment = com::wideToUtf8(com::bstrView(V_BSTR(&comment)));
    // A missing, non-string or empty comment gets a made-up one, so node "1" becomes "SMTP Virtual
    // Server #1" and the sheet's caption is not left blank.
    if (server.comment.empty())
      server.comment = "SMTP Virtual Server #" + server.number;
    servers.push_back(std::move(server));
  }
  return servers;
}

// Walks the keys of both node types in turn and keeps the order in which classes are first seen,
// which later sets the order of their pages.
std::vector<CLSID> propertySheetExtensions() {
  std::vector<CLSID> classes;
  for (const char *nodeType : kSmtpServerNodeTypes) {
    // No separator is added before the last part, so that constant has to bring its own leading
    // backslash.
    std::string key =
        std::string(kConsoleNodeTypesKey) + "\\" + nodeType + kConsolePropertySheetExtensions;
    win::UniqueKey opened;
    // A node type without this key simply has no extensions.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, opened.put()) != ERROR_SUCCESS)
      continue;
    for (DWORD index = 0;; ++index) {
      char name[128];
      // Set anew each round, because the call takes the buffer's size here and overwrites it with
      // the name's length.
      DWORD length = sizeof name;
      LONG code = RegEnumValueA(opened.get(), index, name, &length, nullptr, nullptr, nullptr,
                                nullptr);
      if (code == ERROR_NO_MORE_ITEMS)
        break;
      // A value that cannot be read, such as one whose name exceeds the buffer, is skipped. A
      // class id in braces takes 38 characters and fits easily.
      if (code != ERROR_SUCCESS)
        continue;
      auto clsid = com::parseGuid(std::string_view(name, length));
      // The value's name is the class id, and names that do not parse are ignored. An extension
      // registered under both node types is kept once, or its pages would appear twice.
      if (clsid && std::find(classes.begin(), classes.end(), *clsid) == classes.end())
        classes.push_back(*clsid);
    }
  }
  return classes;
}

HWND openProperties(const std::string &machine, const VirtualServer &server, HWND owner,
                    std::vector<std::string> *problems) {
  static std::once_flag templates;
  // The template is registered once per process, however many sheets are opened.
  std::call_once(templates, [] { ui::addDialogTemplate(nullptr, kGeneralPage, generalPage()); });

  std::vector<HPROPSHEETPAGE> pages;
  PROPSHEETPAGEA general{};
  general.dwSize = sizeof general;
  general.dwFlags = PSP_USECALLBACK;
  general.pszTemplate = MAKEINTRESOURCEA(kGeneralPage);
  general.pfnDlgProc = generalPageProc;
  // The sheet is modeless and outlives this call, so the page gets its own copy of the comment.
  // generalPageCallback frees it when the page is released, which is why PSP_USECALLBACK must be
  // set.
  general.lParam = reinterpret_cast<LPARAM>(::strdup(server.comment.c_str()));
  general.pfnCallback = generalPageCallback;
  pages.push_back(CreatePropertySheetPageA(&general));

  ComPtr<IDataObject> data;
  // attach takes over the reference that makeNodeDataObject returns, without adding another.
  data.attach(makeNodeDataObject(machine, smtpServerMetaPath(server.number)));
  for (const CLSID &clsid : propertySheetExtensions()) {
    ComPtr<IExtendPropertySheet> extension;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IExtendPropertySheet,
                                  extension.putVoid());
    if (FAILED(hr)) {
      if (problems)
        problems->push_back(com::guidToString(clsid) + ": CoCreateInstance failed " + hex(hr));
      continue;
    }
    // A new callback for each extension, so none can remove pages that another added.
    auto callback = com::makeObject<SheetCallback>();
    hr = extension->CreatePropertyPages(callback.get(), 0, data.get());
    if (FAILED(hr) && problems)
      problems->push_back(com::guidToString(clsid) + ": CreatePropertyPages failed " + hex(hr));
    // Taken before the callback goes out of scope, since its destructor would destroy them. Pages
    // added before a failure are kept as well.
    std::vector<HPROPSHEETPAGE> added = callback->take();
    pages.insert(pages.end(), added.begin(), added.end());
    // The console lets the extension go at once; its pages hold what they need.
  }

  std::string caption = server.comment + " Properties";
  PROPSHEETHEADERA header{};
  header.dwSize = sizeof header;
  // Modeless makes PropertySheetA return the sheet's window instead of waiting for it to close.
  // Without PSH_PROPSHEETPAGE the header is read as holding page handles, which is what phpage
  // supplies.
  header.dwFlags = PSH_MODELESS;
  header.hwndParent = owner;
  header.pszCaption = caption.c_str();
  header.nPages = static_cast<UINT>(pages.size());
  header.phpage = pages.data();
  INT_PTR sheet = PropertySheetA(&header);
  // PropertySheetA reports failure as -1, not as null, so it is translated for the caller.
  return sheet == -1 ? nullptr : reinterpret_cast<HWND>(sheet);
}

Result<AboutText> snapinAbout(REFCLSID extension) {
  std::string key = std::string(kConsoleSnapInsKey) + "\\" + com::guidToString(extension);
  win::UniqueKey opened;
  LONG code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, opened.put());
  if (code != ERROR_SUCCESS)
    return platform::fail(HRESULT_FROM_WIN32(code), key);
  auto text = [&](const char *name) {
    char value[512] = {};
    // One byte less than the buffer, because registry text need not end in a NUL; the zeroed last
    // byte then ends it. A value longer than 511 bytes, or not of type REG_SZ, is given as empty.
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    if (RegQueryValueExA(opened.get(), name, nullptr, &type, reinterpret_cast<BYTE *>(value),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      return std::string();
    return std::string(value);
  };
  AboutText about;
  about.name = text(kConsoleNameStringValue);
  auto aboutClass = com::parseGuid(text(kConsoleAboutValue));
  // A missing name only leaves a field empty, but without a class id there is no object to ask, so
  // this ends the lookup.
  if (!aboutClass)
    return platform::fail(aboutClass.code(), key + ": About");
  ComPtr<ISnapinAbout> object;
  HRESULT hr = CoCreateInstance(*aboutClass, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout,
                                object.putVoid());
  if (FAILED(hr))
    return platform::fail(hr, com::guidToString(*aboutClass));
  // Copies the text before freeing it, and frees it even if the call failed; CoTaskMemFree accepts
  // null.
  auto take = [](HRESULT result, LPOLESTR value) {
    std::string taken = SUCCEEDED(result) && value ? com::wideToUtf8(value) : std::string();
    CoTaskMemFree(value);
    return taken;
  };
  LPOLESTR value = nullptr;
  hr = object->GetSnapinDescription(&value);
  about.description = take(hr, value);
  // Cleared before each call, so a method that fails without setting it does not leave the
  // previous, already freed string to be freed again.
  value = nullptr;
  hr = object->GetProvider(&value);
  about.provider = take(hr, value);
  value = nullptr;
  hr = object->GetSnapinVersion(&value);
  about.version = take(hr, value);
  return about;
}

HRESULT registerServerLibrary(const std::string &path, bool unregister) {
  return com::callServerRegistration(path, unregister);
}

} // namespace platform::hosts::console
