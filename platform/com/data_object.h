// platform/com/data_object.h - IDataObject: data offered in named formats, and its media
//
// A data object hands its data to a caller in the formats it renders (clipboard format
// numbers from RegisterClipboardFormatA, platform/ui/ui_clipboard.h): GetData into a medium
// it allocates, GetDataHere into the caller's own medium (global memory of
// platform/base/global_memory.h for TYMED_HGLOBAL). ReleaseStgMedium frees a medium
// the way its pUnkForRelease asks.
// Failures: DV_E_FORMATETC for a format the object does not render, DV_E_TYMED for a
//   medium it cannot fill, DV_E_DVASPECT, STG_E_MEDIUMFULL when the caller's block is too
//   small, E_NOTIMPL for what an object does not offer (advise sinks, enumeration).
#pragma once

#include "platform/base/global_memory.h"
#include "platform/com/unknown.h"

using CLIPFORMAT = WORD;

struct DVTARGETDEVICE; // no target devices here: always null
struct IEnumFORMATETC;
struct IAdviseSink;
struct IEnumSTATDATA;
struct IStream;

enum tagDVASPECT : DWORD {
  DVASPECT_CONTENT = 1,
  DVASPECT_THUMBNAIL = 2,
  DVASPECT_ICON = 4,
  DVASPECT_DOCPRINT = 8,
};

enum tagTYMED : DWORD {
  TYMED_NULL = 0,
  TYMED_HGLOBAL = 1,
  TYMED_FILE = 2,
  TYMED_ISTREAM = 4,
};

struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE *ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
using LPFORMATETC = FORMATETC *;

struct STGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    LPOLESTR lpszFileName;
    IStream *pstm;
  };
  IUnknown *pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM *;

#define DV_E_FORMATETC (static_cast<HRESULT>(0x80040064L))
#define DV_E_DVTARGETDEVICE (static_cast<HRESULT>(0x80040065L))
#define DV_E_LINDEX (static_cast<HRESULT>(0x80040068L))
#define DV_E_TYMED (static_cast<HRESULT>(0x80040069L))
#define DV_E_DVASPECT (static_cast<HRESULT>(0x8004006BL))
#define STG_E_MEDIUMFULL (static_cast<HRESULT>(0x80030070L))

DEFINE_GUID(IID_IDataObject, 0x0000010E, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

struct IDataObject : public IUnknown {
  PLIM_INTERFACE(IDataObject, IUnknown, IID_IDataObject)
  STDMETHOD(GetData)(FORMATETC *format, STGMEDIUM *medium) = 0;
  STDMETHOD(GetDataHere)(FORMATETC *format, STGMEDIUM *medium) = 0;
  STDMETHOD(QueryGetData)(FORMATETC *format) = 0;
  STDMETHOD(GetCanonicalFormatEtc)(FORMATETC *in, FORMATETC *out) = 0;
  STDMETHOD(SetData)(FORMATETC *format, STGMEDIUM *medium, BOOL release) = 0;
  STDMETHOD(EnumFormatEtc)(DWORD direction, IEnumFORMATETC **formats) = 0;
  STDMETHOD(DAdvise)(FORMATETC *format, DWORD flags, IAdviseSink *sink, DWORD *connection) = 0;
  STDMETHOD(DUnadvise)(DWORD connection) = 0;
  STDMETHOD(EnumDAdvise)(IEnumSTATDATA **advises) = 0;
};
using LPDATAOBJECT = IDataObject *;

// Frees the medium's contents: through pUnkForRelease when set (its Release), else
// by the medium's kind (GlobalFree, the file name's CoTaskMemFree, the stream's
// Release); the medium is left TYMED_NULL.
void ReleaseStgMedium(STGMEDIUM *medium);
