// platform/hosts/mail_client/mail_client_callback.h - the callback the host gives extensions
//
// One MailClientCallback per open context (session, viewer, message window): it
// answers IExchExtCallback with the client's build version, the session and address
// book, and the context's store and object, and IOutlookExtCallback with the client's
// automation object, whose "Application" property gives an object whose "Version"
// property is the client's version text. GetWindow answers the context's window (none
// in script mode); GetMenu answers the window's menu bar and GetMenuPos the menu and
// position of one of its commands (the range is that one item), where the window has
// menus (E_NOTIMPL without, as in script mode; E_FAIL for a command no menu holds).
// There is no toolbar: GetToolbar answers E_NOTIMPL. The recipient, selection and
// folder-choice calls answer MAPI_E_NO_SUPPORT.
// Failures: E_POINTER for null out pointers; the codes above.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/mapi/exchext.h"

#include <functional>
#include <string>

namespace platform::hosts::mail_client {

DEFINE_GUID(IID_IMailClientApplication, 0x562D6F9A, 0x2734, 0x465A, 0xB7, 0xBD, 0xBC, 0x8A, 0xE0,
            0x8E, 0x80, 0x78);
DEFINE_GUID(IID_IMailClientItem, 0x904D4F09, 0x474C, 0x4FED, 0x81, 0x04, 0xAE, 0x83, 0x41, 0xD6,
            0xFB, 0x74);

// The client's application object (automation): property Version.
struct IMailClientApplication : public IDispatch {
  PLIM_INTERFACE(IMailClientApplication, IDispatch, IID_IMailClientApplication)
  STDMETHOD(get_Version)(BSTR *version) = 0;
};

// What IOutlookExtCallback::GetObject gives: property Application.
struct IMailClientItem : public IDispatch {
  PLIM_INTERFACE(IMailClientItem, IDispatch, IID_IMailClientItem)
  STDMETHOD(get_Application)(IDispatch **application) = 0;
};

// A new automation item for a client of `version` ("11.0.0.8217").
com::ComPtr<IMailClientItem> makeClientItem(const std::string &version);

// The client window's menus as the window layer has them (none in script mode).
struct ClientMenus {
  HMENU bar = nullptr;
  // The menu that holds `command` and its position there; false when none does.
  std::function<bool(ULONG command, HMENU *menu, ULONG *position)> find;
};

struct CallbackSetup {
  ULONG buildVersion = 0;
  std::string clientVersion;
  com::ComPtr<IMAPISession> session;
  com::ComPtr<IAddrBook> addressBook;
  com::ComPtr<IMsgStore> store;
  com::ComPtr<IMAPIProp> object; // the context's message or folder (may change)
  HWND window = nullptr;          // the client's window of the context, when it has one
  ClientMenus menus;
};

class MailClientCallback
    : public com::ComObject<MailClientCallback, IExchExtCallback, IOutlookExtCallback> {
public:
  explicit MailClientCallback(CallbackSetup setup) : setup_(std::move(setup)) {}

  // The object the next events are about (a message of the context, a delivered one).
  void setObject(com::ComPtr<IMAPIProp> object) { setup_.object = std::move(object); }

  STDMETHODIMP GetVersion(ULONG *version, ULONG flags) override;
  STDMETHODIMP GetWindow(HWND *window) override;
  STDMETHODIMP GetMenu(HMENU *menu) override;
  STDMETHODIMP GetToolbar(ULONG toolbar, HWND *window) override;
  STDMETHODIMP GetSession(LPMAPISESSION *session, LPADRBOOK *addressBook) override;
  STDMETHODIMP GetObject(LPMDB *store, LPMAPIPROP *object) override;
  STDMETHODIMP GetSelectionCount(ULONG *count) override;
  STDMETHODIMP GetSelectionItem(ULONG, ULONG *, LPENTRYID *, ULONG *, LPTSTR, ULONG, ULONG *,
                                ULONG) override;
  STDMETHODIMP GetMenuPos(ULONG, HMENU *, ULONG *, ULONG *, ULONG) override;
  STDMETHODIMP GetSharedExtsDir(LPTSTR, ULONG, ULONG) override;
  STDMETHODIMP GetRecipients(LPADRLIST *) override;
  STDMETHODIMP SetRecipients(LPADRLIST) override;
  STDMETHODIMP GetNewMessageSite(ULONG, LPMAPIFOLDER, LPPERSISTMESSAGE, LPMAPIMESSAGESITE *,
                                 LPMAPIVIEWCONTEXT *, ULONG) override;
  STDMETHODIMP RegisterModeless(LPEXCHEXTMODELESS) override;
  STDMETHODIMP ChooseFolder(LPMDB *, LPMAPIFOLDER *, LPTSTR, LPTSTR, LPTSTR, ULONG, ULONG) override;
  // IOutlookExtCallback
  STDMETHODIMP GetObject(IUnknown **object) override;
  STDMETHODIMP GetOfficeCharacter(void **character) override;

private:
  CallbackSetup setup_;
};

} // namespace platform::hosts::mail_client
