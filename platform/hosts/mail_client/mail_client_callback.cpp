// platform/hosts/mail_client/mail_client_callback.cpp - the extension callback and automation objects

#include "platform/hosts/mail_client/mail_client_callback.h"

#include "platform/com/bstr.h"

namespace platform::hosts::mail_client {
namespace {

// Answers an extension's questions about its context from the CallbackSetup held in setup_, and
// builds the automation objects that lead to the client's version text. Calls with an answer copy
// it out of setup_; the others return a fixed code. The IUnknown form of GetObject makes a
// ClientItem, its Application makes a ClientApplication, and that one's Version makes a string.
// Each step passes on its own copy of the text, so these objects do not depend on the callback's
// lifetime.
class ClientApplication;
using ApplicationDispatch = com::Dispatch<IMailClientApplication>;
// Ties the name and the dispatch number 1 to the getter, for callers that come through IDispatch.
// ClientItem uses 1 too, which is no clash as numbers count per object.
inline constexpr ApplicationDispatch::Member kApplicationMembers[] = {
    ApplicationDispatch::get<&IMailClientApplication::get_Version>("Version", 1),
};

class ClientApplication
    : public com::ComObject<ClientApplication,
                            com::DispatchImpl<IMailClientApplication, kApplicationMembers>> {
public:
  explicit ClientApplication(std::string version) : version_(std::move(version)) {}
  STDMETHODIMP get_Version(BSTR *version) override {
    // The UTF-8 text is widened into a temporary that lives until the end of this statement, long
    // enough for SysAllocString to copy it. The caller owns the string and frees it with
    // SysFreeString.
    if (!version)
      return E_POINTER;
    *version = SysAllocString(reinterpret_cast<const OLECHAR *>(com::utf8ToWide(version_).c_str()));
    return *version ? S_OK : E_OUTOFMEMORY;
  }

private:
  std::string version_;
};

using ItemDispatch = com::Dispatch<IMailClientItem>;
inline constexpr ItemDispatch::Member kItemMembers[] = {
    ItemDispatch::get<&IMailClientItem::get_Application>("Application", 1),
};

class ClientItem
    : public com::ComObject<ClientItem, com::DispatchImpl<IMailClientItem, kItemMembers>> {
public:
  explicit ClientItem(std::string version) : version_(std::move(version)) {}
  // Makes a new application object at each call, so two reads give two objects with the same
  // version. The out pointer is null on failure.
  STDMETHODIMP get_Application(IDispatch **application) override {
    if (!application)
      return E_POINTER;
    *application = nullptr;
    auto made = com::makeObject<ClientApplication, IMailClientApplication>(version_);
    if (!made)
      return E_OUTOFMEMORY;
    *application = made.detach();
    return S_OK;
  }

private:
  std::string version_;
};

} // namespace

// The result is null when the object cannot be made, so callers check it before use.
com::ComPtr<IMailClientItem> makeClientItem(const std::string &version) {
  return com::makeObject<ClientItem, IMailClientItem>(version);
}

HRESULT MailClientCallback::GetVersion(ULONG *version, ULONG flags) {
  if (!version)
    return E_POINTER;
  // The build version stands for every kind the client is asked for.
  (void)flags;
  *version = setup_.buildVersion;
  return S_OK;
}

HRESULT MailClientCallback::GetWindow(HWND *window) {
  if (!window)
    return E_POINTER;
  *window = setup_.window;
  return S_OK;
}

// Without a menu bar the caller gets both a null menu and E_NOTIMPL.
HRESULT MailClientCallback::GetMenu(HMENU *menu) {
  if (!menu)
    return E_POINTER;
  *menu = setup_.menus.bar;
  return setup_.menus.bar ? S_OK : E_NOTIMPL;
}

HRESULT MailClientCallback::GetToolbar(ULONG, HWND *window) {
  if (window)
    *window = nullptr;
  return E_NOTIMPL;
}

// Either pointer may be null when the caller wants just the other. The result depends on the
// session alone: a missing address book is not reported.
HRESULT MailClientCallback::GetSession(LPMAPISESSION *session, LPADRBOOK *addressBook) {
  if (session)
    setup_.session.copyTo(session);
  if (addressBook)
    setup_.addressBook.copyTo(addressBook);
  return setup_.session ? S_OK : E_FAIL;
}

// Succeeds whatever the context holds, so S_OK does not promise a store or an object. The object
// is the one last given to setObject.
HRESULT MailClientCallback::GetObject(LPMDB *store, LPMAPIPROP *object) {
  if (store)
    setup_.store.copyTo(store);
  if (object)
    setup_.object.copyTo(object);
  return S_OK;
}

// Succeeds with 0, so an extension that loops over the selection never gets to GetSelectionItem,
// which has nothing to give.
HRESULT MailClientCallback::GetSelectionCount(ULONG *count) {
  if (!count)
    return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT MailClientCallback::GetSelectionItem(ULONG, ULONG *, LPENTRYID *, ULONG *, LPTSTR, ULONG,
                                             ULONG *, ULONG) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT MailClientCallback::GetMenuPos(ULONG command, HMENU *menu, ULONG *first, ULONG *last,
                                       ULONG) {
  if (!menu)
    return E_POINTER;
  *menu = nullptr;
  // find is tested as well as the bar, because calling an empty std::function throws, and an
  // exception must not leave a COM method.
  if (!setup_.menus.bar || !setup_.menus.find)
    return E_NOTIMPL;
  ULONG position = 0;
  // Found at position 3, a command gives first = 3 and last = 3. When it is not found, first and
  // last are left as they were.
  if (!setup_.menus.find(command, menu, &position))
    return E_FAIL;
  // The command stands alone: its range is its own place.
  if (first)
    *first = position;
  if (last)
    *last = position;
  return S_OK;
}

HRESULT MailClientCallback::GetSharedExtsDir(LPTSTR directory, ULONG size, ULONG) {
  // The size is tested too, since even the empty string needs room for its null.
  if (directory && size)
    directory[0] = '\0';
  return MAPI_E_NO_SUPPORT;
}

HRESULT MailClientCallback::GetRecipients(LPADRLIST *list) {
  if (list)
    *list = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT MailClientCallback::SetRecipients(LPADRLIST) { return MAPI_E_NO_SUPPORT; }

HRESULT MailClientCallback::GetNewMessageSite(ULONG, LPMAPIFOLDER, LPPERSISTMESSAGE,
                                              LPMAPIMESSAGESITE *, LPMAPIVIEWCONTEXT *, ULONG) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT MailClientCallback::RegisterModeless(LPEXCHEXTMODELESS) { return MAPI_E_NO_SUPPORT; }

HRESULT MailClientCallback::ChooseFolder(LPMDB *, LPMAPIFOLDER *, LPTSTR, LPTSTR, LPTSTR, ULONG,
                                         ULONG) {
  return MAPI_E_NO_SUPPORT;
}

// The IOutlookExtCallback form, told from the one above by its parameters. It builds a new item at
// each call, and the caller releases it.
HRESULT MailClientCallback::GetObject(IUnknown **object) {
  if (!object)
    return E_POINTER;
  *object = nullptr;
  auto item = makeClientItem(setup_.clientVersion);
  if (!item)
    return E_OUTOFMEMORY;
  *object = item.detach();
  return S_OK;
}

HRESULT MailClientCallback::GetOfficeCharacter(void **character) {
  if (character)
    *character = nullptr;
  return E_NOTIMPL;
}

} // namespace platform::hosts::mail_client
