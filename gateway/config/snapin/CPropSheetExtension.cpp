// gateway/config/snapin/CPropSheetExtension.cpp - data object texts, the checks and the pages

#include "gateway/config/snapin/CPropSheetExtension.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"
#include "gateway/config/snapin/GatewayLists.h"
#include "gateway/config/snapin/GatewayDirectionPage.h"
#include "gateway/config/snapin/GatewayMainPage.h"
#include "gateway/config/snapin/GatewayStatisticsPage.h"
#include "gateway/config/snapin/GatewayTemplates.h"
#include "gateway/config/snapin/PnGateSnapIds.h"
#include "gateway/config/snapin/SnapinNodes.h"

#include "gateway/config/GatewaySettings.h"
#include "gateway/sink/GatewayNodes.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/ui/ui_window.h"

#include <cstring>

namespace {

// Turns the console's data object into property pages for one virtual server. CreatePropertyPages
// takes the machine name and metabase path from the data object, reads the gateway's settings into
// the public members and then hands the pages to the console. Each page carries a pointer to the
// extension in its lParam, and PageDataOf gets it back when the page is initialised. Lifetime
// rests on one reference count, shared by the console's interface pointers and the pages.
constexpr char kFormatMachineName[] = "ISM_SNAPIN_MACHINE_NAME";
constexpr char kFormatMetaPath[] = "ISM_SNAPIN_META_PATH";
constexpr SIZE_T kDataBlockBytes = 1000;
constexpr size_t kMetabasePathSkip = 3;
constexpr char kProcessingOn[] = "1";

// One row of the page table in createPages: what differs from page to page, while the instance,
// callback and lParam are filled in alike for each.
struct PageRow {
  int templateId;
  const char *title;
  DWORD flags;
  DLGPROC procedure;
};

// Each page holds the extension from its making to its release.
UINT pageCallback(HWND, UINT message, PROPSHEETPAGEA *page) {
  auto *extension = page ? reinterpret_cast<CPropSheetExtension *>(page->lParam) : nullptr;
  if (!extension)
    return 1;
  if (message == PSPCB_ADDREF)
    extension->AddRef();
  else if (message == PSPCB_RELEASE)
    extension->Release();
  // A nonzero answer matters for the creation message, where zero would stop the page from being
  // made.
  return 1;
}

} // namespace

std::string GetDataObjectString(IDataObject *data, const char *formatName) {
  if (!data)
    return {};
  FORMATETC format{static_cast<CLIPFORMAT>(RegisterClipboardFormatA(formatName)), nullptr,
                   DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  // GetDataHere renders into a medium that the caller supplies, so the block is allocated here and
  // freed here whether or not the rendering succeeds. It is zeroed, so a short rendering is
  // followed by NULs.
  medium.hGlobal = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kDataBlockBytes);
  if (!medium.hGlobal)
    return {};
  std::string text;
  if (SUCCEEDED(data->GetDataHere(&format, &medium))) {
    // The block's size bounds the read: a rendering without its NUL stops there.
    if (const auto *wide = static_cast<const OLECHAR *>(GlobalLock(medium.hGlobal))) {
      // The size is in bytes and the loop counts 16-bit characters: a block of 1000 bytes allows
      // at most 500.
      size_t most = GlobalSize(medium.hGlobal) / sizeof(OLECHAR);
      size_t length = 0;
      while (length < most && wide[length] != 0)
        ++length;
      text = platform::com::wideToUtf8(std::u16string_view(wide, length));
      GlobalUnlock(medium.hGlobal);
    }
  }
  GlobalFree(medium.hGlobal);
  return text;
}

// The counterpart of the lParam set in createPages. It adds no reference, so the pointer is good
// for as long as the page holds its own.
CPropSheetExtension *PageDataOf(LPARAM initParam) {
  const auto *page = reinterpret_cast<const PROPSHEETPAGEA *>(initParam);
  return page ? reinterpret_cast<CPropSheetExtension *>(page->lParam) : nullptr;
}

// The module's object counter follows the life of each extension, which keeps SnapinCanUnload
// false while one exists.
CPropSheetExtension::CPropSheetExtension() { SnapinObjectCreated(); }

CPropSheetExtension::~CPropSheetExtension() { SnapinObjectDestroyed(); }

// The three accepted ids share one pointer. The count starts at 0, so a new object gets its first
// reference from here or from an AddRef by its maker. An unknown id leaves the out pointer null.
STDMETHODIMP CPropSheetExtension::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv)
    return E_FAIL;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IExtendPropertySheet &&
      riid != IID_IExtendPropertySheet2)
    return E_NOINTERFACE;
  *ppv = static_cast<IExtendPropertySheet2 *>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CPropSheetExtension::AddRef() { return ++m_cref; }

STDMETHODIMP_(ULONG) CPropSheetExtension::Release() {
  // The result is kept in a local because m_cref is gone once the object has deleted itself.
  ULONG left = --m_cref;
  if (left == 0)
    delete this;
  return left;
}

STDMETHODIMP CPropSheetExtension::CreatePropertyPages(LPPROPERTYSHEETCALLBACK provider, LONG_PTR,
                                                      LPDATAOBJECT data) {
  return platform::guardEntry("CPropSheetExtension::CreatePropertyPages",
                              [&] { return createPages(provider, data); });
}

// Fills the page data first and adds pages last, since the pages read these members when they are
// initialised. The early S_FALSE returns come before the first AddPage, so an unbound server gets
// no page at all.
HRESULT CPropSheetExtension::createPages(LPPROPERTYSHEETCALLBACK provider, LPDATAOBJECT data) {
  if (!provider)
    return E_POINTER;
  CPnGateSnapApp &app = SnapinApp();
  m_machineName = GetDataObjectString(data, kFormatMachineName);
  m_fullMetabasePath = GetDataObjectString(data, kFormatMetaPath);
  // The first three characters are dropped, so "abcdef" gives "def"; a path of three characters or
  // fewer gives an empty one.
  m_metabasePath = m_fullMetabasePath.size() > kMetabasePathSkip
                       ? m_fullMetabasePath.substr(kMetabasePathSkip)
                       : std::string();
  SnapinNodes nodes(m_machineName, m_metabasePath);

  // A scratch text: for the binding node just the success of the read counts, for the two
  // processing nodes the value as well.
  std::string text;
  if (FAILED(nodes.ReadGatewayProperty(kNodeBindingGUID, text)))
    return S_FALSE; // the gateway is not bound to this virtual server
  if (FAILED(nodes.ReadGatewayProperty(kNodeProcessingInbound, text)))
    return S_FALSE;
  // Exactly "1" means on; other text, including an empty one, counts as off. The 0 or 1 later
  // serves as the index in the page's combo box.
  m_inboundProcessing = SameWithoutCase(text, kProcessingOn) ? 1 : 0;
  if (FAILED(nodes.ReadGatewayProperty(kNodeProcessingOutbound, text)))
    return S_FALSE;
  m_outboundProcessing = SameWithoutCase(text, kProcessingOn) ? 1 : 0;

  (void)nodes.ReadGatewayProperty(kNodeExtensionsInbound, m_inboundExtensions);
  (void)nodes.ReadGatewayProperty(kNodeExtensionsOutbound, m_outboundExtensions);
  (void)nodes.ReadGatewayProperty(kNodeMinSizeInboundAsRead, m_inboundMinSize);
  (void)nodes.ReadGatewayProperty(kNodeMinSizeOutboundAsRead, m_outboundMinSize);
  (void)nodes.ReadGatewayProperty(kNodeInternalDomains, m_internalDomains);

  AddSnapinTemplates();
  // The statistics row has to stay last, because a count of 3 leaves it out by ending the loop
  // early. It is also the one row without a Help button.
  const PageRow rows[] = {
      {IDD_MAIN_PAGE, "Plim Compression Gateway", PSP_USETITLE | PSP_HASHELP, MainPageProc},
      {IDD_INBOUND_PAGE, "Plim Inbound", PSP_USETITLE | PSP_HASHELP, InboundPageProc},
      {IDD_OUTBOUND_PAGE, "Plim Outbound", PSP_USETITLE | PSP_HASHELP, OutboundPageProc},
      {IDD_STATISTICS_PAGE, "Plim Statistics", PSP_USETITLE, StatisticsPageProc},
  };
  size_t count = app.ShowStatistics() ? 4 : 3;
  HRESULT hr = S_OK;
  for (size_t i = 0; i < count; ++i) {
    PROPSHEETPAGEA description{};
    description.dwSize = sizeof description;
    // Without PSP_USECALLBACK the callback would be ignored and the pages would hold no reference
    // to the extension.
    description.dwFlags = rows[i].flags | PSP_USECALLBACK;
    description.hInstance = SnapinInstance();
    description.pszTemplate = MAKEINTRESOURCEA(rows[i].templateId);
    description.pszTitle = rows[i].title;
    description.pfnDlgProc = rows[i].procedure;
    // A bare pointer; the reference that backs it is taken in pageCallback on PSPCB_ADDREF.
    description.lParam = reinterpret_cast<LPARAM>(this);
    description.pfnCallback = pageCallback;
    HPROPSHEETPAGE page = CreatePropertySheetPageA(&description);
    if (!page)
      return HRESULT_FROM_WIN32(GetLastError());
    hr = provider->AddPage(page);
    if (FAILED(hr))
      return hr;
  }
  return hr;
}

// Answers yes for any item; the real decision is made in createPages, which can still add nothing.
STDMETHODIMP CPropSheetExtension::QueryPagesFor(LPDATAOBJECT) { return S_OK; }

STDMETHODIMP CPropSheetExtension::GetWatermarks(LPDATAOBJECT, HBITMAP *, HBITMAP *, HPALETTE *,
                                                BOOL *) {
  // S_FALSE tells the console that there are no watermarks, and the out parameters are left
  // untouched.
  return S_FALSE;
}
