// platform/mapi/exchext.h - the mail client's extension interfaces, contexts and flags
//
// The interfaces a client extension library implements (IExchExt and the event,
// command and property-sheet interfaces it hands out) and the callback the client
// passes to it (IExchExtCallback), with Windows' method order and IIDs (the family
// {00020D1x-0000-0000-C000-000000000046}); the context codes Install receives, the
// flags of each call, and the entry-point types a library exports (by name
// "ExchEntryPoint", "ExchEntryPoint1"). IOutlookExtCallback is the callback's second
// face: its GetObject gives the client's automation object, whose property
// "Application" gives an object with the property "Version" (text such as
// "11.0.0.8217"). Our mail-client host (platform/hosts/mail_client) implements the
// callback; windows, menus and toolbars are opaque handles until the UI layer exists.
// Failures: the HRESULTs of each method, as the client documents them: S_OK, S_FALSE
//   (the client does its default), E_ABORT (stop the save or send), E_NOTIMPL,
//   E_INVALIDARG, MAPI errors.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

#define DEFINE_EXCHEXTGUID(name, low)                                                              \
  DEFINE_GUID(name, 0x00020D00 | (low), 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)

DEFINE_EXCHEXTGUID(IID_IExchExtCallback, 0x10);
DEFINE_EXCHEXTGUID(IID_IExchExt, 0x11);
DEFINE_EXCHEXTGUID(IID_IExchExtCommands, 0x12);
DEFINE_EXCHEXTGUID(IID_IExchExtUserEvents, 0x13);
DEFINE_EXCHEXTGUID(IID_IExchExtSessionEvents, 0x14);
DEFINE_EXCHEXTGUID(IID_IExchExtMessageEvents, 0x15);
DEFINE_EXCHEXTGUID(IID_IExchExtAttachedFileEvents, 0x16);
DEFINE_EXCHEXTGUID(IID_IExchExtPropertySheets, 0x17);
DEFINE_EXCHEXTGUID(IID_IExchExtAdvancedCriteria, 0x18);
DEFINE_EXCHEXTGUID(IID_IExchExtModeless, 0x19);
DEFINE_EXCHEXTGUID(IID_IExchExtModelessCallback, 0x1A);
DEFINE_GUID(IID_IOutlookExtCallback, 0x0006720D, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

// Menus, toolbar buttons, property-sheet pages and the compose site are the UI layer's;
// until it exists they pass through as opaque pointers.
using HMENU = void *;
struct _TBBUTTON;
using LPTBBUTTON = _TBBUTTON *;
struct _PROPSHEETPAGEA;
using LPPROPSHEETPAGE = _PROPSHEETPAGEA *;
struct IPersistMessage;
using LPPERSISTMESSAGE = IPersistMessage *;
struct IMAPIMessageSite;
using LPMAPIMESSAGESITE = IMAPIMessageSite *;
struct IMAPIViewContext;
using LPMAPIVIEWCONTEXT = IMAPIViewContext *;
struct IExchExtModeless;
using LPEXCHEXTMODELESS = IExchExtModeless *;

// Contexts of IExchExt::Install.
#define EECONTEXT_SESSION 0x00000001u
#define EECONTEXT_VIEWER 0x00000002u
#define EECONTEXT_REMOTEVIEWER 0x00000003u
#define EECONTEXT_SEARCHVIEWER 0x00000004u
#define EECONTEXT_ADDRBOOK 0x00000005u
#define EECONTEXT_SENDNOTEMESSAGE 0x00000006u
#define EECONTEXT_READNOTEMESSAGE 0x00000007u
#define EECONTEXT_SENDPOSTMESSAGE 0x00000008u
#define EECONTEXT_READPOSTMESSAGE 0x00000009u
#define EECONTEXT_READREPORTMESSAGE 0x0000000Au
#define EECONTEXT_SENDRESENDMESSAGE 0x0000000Bu
#define EECONTEXT_PROPERTYSHEETS 0x0000000Cu
#define EECONTEXT_ADVANCEDCRITERIA 0x0000000Du
#define EECONTEXT_TASK 0x0000000Eu

// Flags of Install.
#define EE_MODAL 0x00000001u

// IExchExtCallback::GetVersion: which version, and the build version's parts.
#define EECBGV_GETBUILDVERSION 0x00000001u
#define EECBGV_GETACTUALVERSION 0x00000002u
#define EECBGV_GETVIRTUALVERSION 0x00000004u
#define EECBGV_BUILDVERSION_MAJOR 0x000D0000u
#define EECBGV_BUILDVERSION_MAJOR_MASK 0xFFFF0000u
#define EECBGV_BUILDVERSION_MINOR_MASK 0x0000FFFFu

// IExchExtCallback::GetMenuPos flags.
#define EECBGMP_RANGE 0x00000001u

// IExchExtCommands: toolbars and help-text kinds.
#define EETBID_STANDARD 0x00000001u
#define EECQHT_STATUS 0x00000001u
#define EECQHT_TOOLTIP 0x00000002u

// IExchExtMessageEvents: OnReadComplete, OnWriteComplete, OnCheckNamesComplete and
// OnSubmitComplete report an earlier failure with these flags.
#define EEME_FAILED 0x00000001u
#define EEME_COMPLETE_FAILED 0x00000002u

// IExchExtPropertySheets: which sheet.
#define EEPS_MESSAGE 0x00000001u
#define EEPS_FOLDER 0x00000002u
#define EEPS_STORE 0x00000003u
#define EEPS_TOOLSOPTIONS 0x00000004u

// A toolbar the client offers to InstallCommands.
struct TBENTRY {
  HWND hwnd;
  ULONG tbid;
  ULONG ulFlags;
  UINT itbbBase;
};
using LPTBENTRY = TBENTRY *;

struct IExchExtCallback : public IUnknown {
  PLIM_INTERFACE(IExchExtCallback, IUnknown, IID_IExchExtCallback)
  STDMETHOD(GetVersion)(ULONG *lpulVersion, ULONG ulFlags) = 0;
  STDMETHOD(GetWindow)(HWND *lphwnd) = 0;
  STDMETHOD(GetMenu)(HMENU *lphmenu) = 0;
  STDMETHOD(GetToolbar)(ULONG tbid, HWND *lphwndTb) = 0;
  // Each out pointer carries a reference for the caller (either may be null).
  STDMETHOD(GetSession)(LPMAPISESSION *lppses, LPADRBOOK *lppab) = 0;
  // The store and the object of the context (a message, a folder); references for the
  // caller.
  STDMETHOD(GetObject)(LPMDB *lppmdb, LPMAPIPROP *lppmp) = 0;
  STDMETHOD(GetSelectionCount)(ULONG *lpceid) = 0;
  STDMETHOD(GetSelectionItem)
  (ULONG ieid, ULONG *lpcbEid, LPENTRYID *lppeid, ULONG *lpulType, LPTSTR lpszMsgClass,
   ULONG cbMsgClass, ULONG *lpulMsgFlags, ULONG ulFlags) = 0;
  STDMETHOD(GetMenuPos)
  (ULONG cmdid, HMENU *lphmenu, ULONG *lpmposMin, ULONG *lpmposMax, ULONG ulFlags) = 0;
  STDMETHOD(GetSharedExtsDir)(LPTSTR lpszDir, ULONG cchDir, ULONG ulFlags) = 0;
  STDMETHOD(GetRecipients)(LPADRLIST *lppal) = 0;
  STDMETHOD(SetRecipients)(LPADRLIST lpal) = 0;
  STDMETHOD(GetNewMessageSite)
  (ULONG fComposeInFolder, LPMAPIFOLDER pfldFocus, LPPERSISTMESSAGE ppermsg,
   LPMAPIMESSAGESITE *ppmms, LPMAPIVIEWCONTEXT *ppmvc, ULONG ulFlags) = 0;
  STDMETHOD(RegisterModeless)(LPEXCHEXTMODELESS peem) = 0;
  STDMETHOD(ChooseFolder)
  (LPMDB *lppmdb, LPMAPIFOLDER *lppfld, LPTSTR lpszCaption, LPTSTR lpszLabel, LPTSTR lpszHelpFile,
   ULONG ulHelpID, ULONG ulFlags) = 0;
};
using LPEXCHEXTCALLBACK = IExchExtCallback *;

struct IExchExt : public IUnknown {
  PLIM_INTERFACE(IExchExt, IUnknown, IID_IExchExt)
  // S_OK: the extension takes part in the context; S_FALSE: it stays out.
  STDMETHOD(Install)(LPEXCHEXTCALLBACK lpeecb, ULONG mecontext, ULONG ulFlags) = 0;
};
using LPEXCHEXT = IExchExt *;

struct IExchExtCommands : public IUnknown {
  PLIM_INTERFACE(IExchExtCommands, IUnknown, IID_IExchExtCommands)
  STDMETHOD(InstallCommands)
  (LPEXCHEXTCALLBACK lpeecb, HWND hwnd, HMENU hmenu, UINT *lpcmdidBase, LPTBENTRY lptbeArray,
   UINT ctbe, ULONG ulFlags) = 0;
  STDMETHOD_(void, InitMenu)(LPEXCHEXTCALLBACK lpeecb) = 0;
  STDMETHOD(DoCommand)(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) = 0;
  STDMETHOD(Help)(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) = 0;
  STDMETHOD(QueryHelpText)(UINT cmdid, ULONG ulFlags, LPTSTR lpsz, UINT cch) = 0;
  STDMETHOD(QueryButtonInfo)
  (ULONG tbid, UINT itbb, LPTBBUTTON ptbb, LPTSTR lpsz, UINT cch, ULONG ulFlags) = 0;
  STDMETHOD(ResetToolbar)(ULONG tbid, ULONG ulFlags) = 0;
};
using LPEXCHEXTCOMMANDS = IExchExtCommands *;

struct IExchExtSessionEvents : public IUnknown {
  PLIM_INTERFACE(IExchExtSessionEvents, IUnknown, IID_IExchExtSessionEvents)
  // New mail was delivered; GetObject gives the message. The result is not used.
  STDMETHOD(OnDelivery)(LPEXCHEXTCALLBACK lpeecb) = 0;
};
using LPEXCHEXTSESSIONEVENTS = IExchExtSessionEvents *;

struct IExchExtMessageEvents : public IUnknown {
  PLIM_INTERFACE(IExchExtMessageEvents, IUnknown, IID_IExchExtMessageEvents)
  STDMETHOD(OnRead)(LPEXCHEXTCALLBACK lpeecb) = 0;
  STDMETHOD(OnReadComplete)(LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags) = 0;
  // S_FALSE: the client writes the message itself.
  STDMETHOD(OnWrite)(LPEXCHEXTCALLBACK lpeecb) = 0;
  // E_ABORT: the client abandons the save or send.
  STDMETHOD(OnWriteComplete)(LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags) = 0;
  STDMETHOD(OnCheckNames)(LPEXCHEXTCALLBACK lpeecb) = 0;
  STDMETHOD(OnCheckNamesComplete)(LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags) = 0;
  STDMETHOD(OnSubmit)(LPEXCHEXTCALLBACK lpeecb) = 0;
  STDMETHOD_(void, OnSubmitComplete)(LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags) = 0;
};
using LPEXCHEXTMESSAGEEVENTS = IExchExtMessageEvents *;

struct IExchExtAttachedFileEvents : public IUnknown {
  PLIM_INTERFACE(IExchExtAttachedFileEvents, IUnknown, IID_IExchExtAttachedFileEvents)
  // S_OK: the extension filled (or deliberately left empty) the attachment's data;
  // S_FALSE: the client reads the file into it.
  STDMETHOD(OnReadPattFromSzFile)(LPATTACH lpatt, LPTSTR lpszFile, ULONG ulFlags) = 0;
  // S_OK: the extension wrote the file; S_FALSE: the client writes the data itself.
  STDMETHOD(OnWritePattToSzFile)(LPATTACH lpatt, LPTSTR lpszFile, ULONG ulFlags) = 0;
  // S_OK: the client must not open the attachment.
  STDMETHOD(QueryDisallowOpenPatt)(LPATTACH lpatt) = 0;
  // S_FALSE: the client opens the attachment.
  STDMETHOD(OnOpenPatt)(LPATTACH lpatt) = 0;
  // S_FALSE: the client opens the file; S_OK: it does not.
  STDMETHOD(OnOpenSzFile)(LPTSTR lpszFile, ULONG ulFlags) = 0;
};
using LPEXCHEXTATTACHEDFILEEVENTS = IExchExtAttachedFileEvents *;

struct IExchExtPropertySheets : public IUnknown {
  PLIM_INTERFACE(IExchExtPropertySheets, IUnknown, IID_IExchExtPropertySheets)
  STDMETHOD_(ULONG, GetMaxPageCount)(ULONG ulFlags) = 0;
  STDMETHOD(GetPages)
  (LPEXCHEXTCALLBACK lpeecb, ULONG ulFlags, LPPROPSHEETPAGE lppsp, ULONG *lpcpsp) = 0;
  STDMETHOD_(void, FreePages)(LPPROPSHEETPAGE lppsp, ULONG ulFlags, ULONG cpsp) = 0;
};
using LPEXCHEXTPROPERTYSHEETS = IExchExtPropertySheets *;

struct IOutlookExtCallback : public IUnknown {
  PLIM_INTERFACE(IOutlookExtCallback, IUnknown, IID_IOutlookExtCallback)
  // The client's automation object (an IDispatch), with a reference for the caller.
  STDMETHOD(GetObject)(IUnknown **ppunk) = 0;
  STDMETHOD(GetOfficeCharacter)(void **ppmsotfc) = 0;
};
using LPOUTLOOKEXTCALLBACK = IOutlookExtCallback *;

// The exports of an extension library: each returns a new extension object carrying
// one reference for the client, or null.
using LPFNEXCHEXTENTRY = LPEXCHEXT (*)();

// The client's registry entry of an extension names its entry point by ordinal (the
// third field of "4.0;<library>;<ordinal>;<contexts>;<interfaces>"). A shared object has
// no export ordinals, so a library lists them, as a module-definition file would, in
// the exported table below (ended by a row with ordinal 0); the client looks the
// ordinal up there and then the name. A library without the table can be named by its
// entry point's name in that field.
struct EXCHEXT_EXPORT_ORDINAL {
  WORD ordinal;
  const char *name;
};
inline constexpr const char *kExchExtOrdinalTable = "ExchExtExportOrdinals";
