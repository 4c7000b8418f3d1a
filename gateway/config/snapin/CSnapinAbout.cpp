// gateway/config/snapin/CSnapinAbout.cpp - description, provider, version and (no) images

#include "gateway/config/snapin/CSnapinAbout.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"

#include "platform/base/entry_guard.h"
#include "platform/com/bstr.h"

#include <algorithm>
#include <string>

namespace {

// Answers the console's questions about the snap-in: its description, provider, version and
// images. The texts come from a constant or from the module's version resource, and each passes
// through AllocOleString, which makes the copy that the caller owns. The image handles start null
// and nothing here sets them, so the image methods answer E_FAIL.
constexpr char kDescription[] = "Allows administration of Plim Compression Gateway";
constexpr char kLegalCopyright[] = "LegalCopyright";
constexpr COLORREF kMaskColour = RGB(0, 128, 128);

} // namespace

// The size is counted after conversion, in 16-bit units plus the terminator: "é" is two bytes in
// UTF-8 but one unit here, so 4 bytes are allocated. On failure the out pointer is not written.
HRESULT AllocOleString(const std::string &text, LPOLESTR *out) {
  std::u16string wide = platform::com::utf8ToWide(text);
  auto *copy = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
  if (!copy)
    return E_OUTOFMEMORY;
  std::copy(wide.begin(), wide.end(), copy);
  copy[wide.size()] = 0;
  *out = copy;
  return S_OK;
}

// Counted like the property-sheet extension, so a live about object also keeps the module loaded.
CSnapinAbout::CSnapinAbout() { SnapinObjectCreated(); }

CSnapinAbout::~CSnapinAbout() { SnapinObjectDestroyed(); }

STDMETHODIMP CSnapinAbout::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv)
    return E_FAIL;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_ISnapinAbout)
    return E_NOINTERFACE;
  *ppv = static_cast<ISnapinAbout *>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CSnapinAbout::AddRef() { return ++m_cref; }

STDMETHODIMP_(ULONG) CSnapinAbout::Release() {
  // Read into a local, since the member no longer exists after the delete.
  ULONG left = --m_cref;
  if (left == 0)
    delete this;
  return left;
}

STDMETHODIMP CSnapinAbout::GetSnapinDescription(LPOLESTR *description) {
  if (!description)
    return E_FAIL;
  return platform::guardEntry("CSnapinAbout::GetSnapinDescription",
                              [&] { return AllocOleString(kDescription, description); });
}

STDMETHODIMP CSnapinAbout::GetProvider(LPOLESTR *name) {
  if (!name)
    return E_FAIL;
  return platform::guardEntry("CSnapinAbout::GetProvider", [&] {
    return AllocOleString(ReadVersionString(SnapinModuleFileName(), kLegalCopyright), name);
  });
}

STDMETHODIMP CSnapinAbout::GetSnapinVersion(LPOLESTR *version) {
  if (!version)
    return E_FAIL;
  return platform::guardEntry("CSnapinAbout::GetSnapinVersion", [&] {
    return AllocOleString(SnapinVersionText(SnapinModuleFileName()), version);
  });
}

STDMETHODIMP CSnapinAbout::GetSnapinImage(HICON *appIcon) {
  if (!appIcon)
    return E_FAIL;
  *appIcon = m_hAppIcon;
  return m_hAppIcon ? S_OK : E_FAIL;
}

// The out parameters are filled even when the answer is E_FAIL, so the caller finds null handles
// and not leftover values.
STDMETHODIMP CSnapinAbout::GetStaticFolderImage(HBITMAP *smallImage, HBITMAP *smallImageOpen,
                                                HBITMAP *largeImage, COLORREF *mask) {
  if (!smallImage || !smallImageOpen || !largeImage || !mask)
    return E_FAIL;
  *smallImage = m_hSmallImage;
  *smallImageOpen = m_hSmallImageOpen;
  *largeImage = m_hLargeImage;
  *mask = kMaskColour;
  return m_hSmallImage && m_hSmallImageOpen && m_hLargeImage ? S_OK : E_FAIL;
}
