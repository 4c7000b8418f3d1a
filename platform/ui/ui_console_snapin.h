// platform/ui/ui_console_snapin.h - what the management console asks of a snap-in extension
//
// The console loads extensions of its nodes as in-process servers named in its registry
// and talks to them through these interfaces: a property-sheet extension adds pages to a
// node's sheet through the console's IPropertySheetCallback, reading what the node is
// from the data object the console hands it; the about object describes the snap-in.
// The registry layout (HKLM\SOFTWARE\Microsoft\MMC): SnapIns\{clsid} with NameString and
// About (the about object's class, braced); NodeTypes\{node type}\Extensions\PropertySheet
// holding one value per extension, named by its braced class id.
// Failures: HRESULTs of the implementer (S_FALSE from CreatePropertyPages: no pages).
#pragma once

#include "platform/com/data_object.h"
#include "platform/com/unknown.h"
#include "platform/ui/ui_bitmap.h"
#include "platform/ui/ui_clipboard.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_property_sheet.h"

struct HPALETTE__;
using HPALETTE = HPALETTE__ *;

inline constexpr const char kConsoleSnapInsKey[] = "SOFTWARE\\Microsoft\\MMC\\SnapIns";
inline constexpr const char kConsoleNodeTypesKey[] = "SOFTWARE\\Microsoft\\MMC\\NodeTypes";
inline constexpr const char kConsolePropertySheetExtensions[] = "\\Extensions\\PropertySheet";
inline constexpr const char kConsoleNameStringValue[] = "NameString";
inline constexpr const char kConsoleAboutValue[] = "About";

DEFINE_GUID(IID_IPropertySheetCallback, 0x85DE64DD, 0xEF21, 0x11CF, 0xA2, 0x85, 0x00, 0xC0, 0x4F,
            0xD8, 0xDB, 0xE6);
DEFINE_GUID(IID_IExtendPropertySheet, 0x85DE64DC, 0xEF21, 0x11CF, 0xA2, 0x85, 0x00, 0xC0, 0x4F,
            0xD8, 0xDB, 0xE6);
DEFINE_GUID(IID_IExtendPropertySheet2, 0xB7A87232, 0x4A51, 0x11D1, 0xA7, 0xEA, 0x00, 0xC0, 0x4F,
            0xD9, 0x09, 0xDD);
DEFINE_GUID(IID_ISnapinAbout, 0x1245208C, 0xA151, 0x11D0, 0xA7, 0xD7, 0x00, 0xC0, 0x4F, 0xD9,
            0x09, 0xDD);

// The console's side of a sheet being made: an extension hands it its pages.
struct IPropertySheetCallback : public IUnknown {
  PLIM_INTERFACE(IPropertySheetCallback, IUnknown, IID_IPropertySheetCallback)
  // The console owns the page from this call on, whatever it answers.
  STDMETHOD(AddPage)(HPROPSHEETPAGE page) = 0;
  STDMETHOD(RemovePage)(HPROPSHEETPAGE page) = 0;
};
using LPPROPERTYSHEETCALLBACK = IPropertySheetCallback *;

struct IExtendPropertySheet : public IUnknown {
  PLIM_INTERFACE(IExtendPropertySheet, IUnknown, IID_IExtendPropertySheet)
  STDMETHOD(CreatePropertyPages)(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle,
                                 LPDATAOBJECT data) = 0;
  STDMETHOD(QueryPagesFor)(LPDATAOBJECT data) = 0;
};

struct IExtendPropertySheet2 : public IExtendPropertySheet {
  PLIM_INTERFACE(IExtendPropertySheet2, IExtendPropertySheet, IID_IExtendPropertySheet2)
  STDMETHOD(GetWatermarks)(LPDATAOBJECT data, HBITMAP *watermark, HBITMAP *header,
                           HPALETTE *palette, BOOL *stretch) = 0;
};

// Texts are CoTaskMemAlloc strings the console frees.
struct ISnapinAbout : public IUnknown {
  PLIM_INTERFACE(ISnapinAbout, IUnknown, IID_ISnapinAbout)
  STDMETHOD(GetSnapinDescription)(LPOLESTR *description) = 0;
  STDMETHOD(GetProvider)(LPOLESTR *name) = 0;
  STDMETHOD(GetSnapinVersion)(LPOLESTR *version) = 0;
  STDMETHOD(GetSnapinImage)(HICON *appIcon) = 0;
  STDMETHOD(GetStaticFolderImage)(HBITMAP *smallImage, HBITMAP *smallImageOpen,
                                  HBITMAP *largeImage, COLORREF *mask) = 0;
};
