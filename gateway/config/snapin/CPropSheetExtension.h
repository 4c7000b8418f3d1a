// gateway/config/snapin/CPropSheetExtension.h - the property-sheet extension and its page data
//
// The console hands the extension a data object naming the machine and the virtual
// server of the sheet; the extension checks that the gateway is bound there (its binding
// node), reads the settings its pages show and adds three pages, or four with the
// profile's ShowStatistics. The extension is the page data of its pages: each page
// holds a reference to it from the moment it is made until it is released (the page
// callback), so a page first shown after the console released the extension still
// finds its data.
// Failures: S_FALSE and no pages for an unbound server or an unreadable processing
//   node; the console callback's HRESULT when it refuses a page; E_FAIL for a null out
//   pointer in QueryInterface.
#pragma once

#include "platform/ui/ui_console_snapin.h"

#include <atomic>
#include <string>

// The text a data object renders in the named clipboard format (a wide string in a
// 1000-byte block, read up to its first NUL and no further than the block); empty when
// it renders nothing.
std::string GetDataObjectString(IDataObject *data, const char *formatName);

class CPropSheetExtension final : public IExtendPropertySheet2 {
public:
  CPropSheetExtension();

  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(CreatePropertyPages)(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                                 LPDATAOBJECT data) override;
  STDMETHOD(QueryPagesFor)(LPDATAOBJECT data) override;
  STDMETHOD(GetWatermarks)(LPDATAOBJECT data, HBITMAP *watermark, HBITMAP *header,
                           HPALETTE *palette, BOOL *stretch) override;

  // Page data (read by the pages while they are initialised).
  std::string m_machineName;
  std::string m_fullMetabasePath;
  std::string m_metabasePath;
  int m_inboundProcessing = 0;
  int m_outboundProcessing = 0;
  std::string m_inboundExtensions;
  std::string m_outboundExtensions;
  std::string m_inboundMinSize;
  std::string m_outboundMinSize;
  std::string m_internalDomains;
  std::string m_versionLine;

private:
  ~CPropSheetExtension();
  HRESULT createPages(LPPROPERTYSHEETCALLBACK provider, LPDATAOBJECT data);

  std::atomic<ULONG> m_cref{0};
};

// The extension of a page's description (its lParam), as the page procedures get it.
CPropSheetExtension *PageDataOf(LPARAM initParam);
