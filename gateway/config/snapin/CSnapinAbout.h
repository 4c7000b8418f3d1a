// gateway/config/snapin/CSnapinAbout.h - the about object the console asks for the snap-in's texts
//
// Description (string 2), provider (the version resource's LegalCopyright), version (its
// ProductVersion with ", " read as ".", or "Unknown"); no images (E_FAIL). Texts are
// CoTaskMemAlloc strings the console frees.
// Failures: E_FAIL for a null out pointer or a missing image, E_OUTOFMEMORY.
#pragma once

#include "platform/ui/ui_console_snapin.h"

#include <atomic>

class CSnapinAbout final : public ISnapinAbout {
public:
  CSnapinAbout();

  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetSnapinDescription)(LPOLESTR *description) override;
  STDMETHOD(GetProvider)(LPOLESTR *name) override;
  STDMETHOD(GetSnapinVersion)(LPOLESTR *version) override;
  STDMETHOD(GetSnapinImage)(HICON *appIcon) override;
  STDMETHOD(GetStaticFolderImage)(HBITMAP *smallImage, HBITMAP *smallImageOpen,
                                  HBITMAP *largeImage, COLORREF *mask) override;

private:
  ~CSnapinAbout();

  std::atomic<ULONG> m_cref{0};
  HBITMAP m_hSmallImage = nullptr;
  HBITMAP m_hSmallImageOpen = nullptr;
  HBITMAP m_hLargeImage = nullptr;
  HICON m_hAppIcon = nullptr;
};

// A CoTaskMemAlloc wide copy of `text` (UTF-8); E_OUTOFMEMORY when it cannot be made.
HRESULT AllocOleString(const std::string &text, LPOLESTR *out);
