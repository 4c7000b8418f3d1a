// platform/hosts/mail_client/mail_client_host.h - the mail client's roads, played on our stores
//
// MailClientHost behaves as the desktop mail client does toward its extensions, on the
// MAPI stores of the current machine, with no windows: it loads the registered
// extensions, and for every context it opens (a logged-on session with its main
// viewer, a compose window, a read window) makes one extension object per extension
// that takes the context, calls Install, and asks the objects that said S_OK for
// their event interfaces. Then it plays the roads:
// - compose with inserted files: OnReadPattFromSzFile; S_FALSE means the host reads the
//   file into the attachment itself;
// - write: OnWrite (S_FALSE: the host writes the message), OnWriteComplete (E_ABORT from
//   any extension abandons the write), then the host commits the message;
// - send: OnCheckNames(Complete), OnSubmit, the write, SubmitMessage, OnSubmitComplete;
//   the store delivers at once, and every other logged-on session whose Inbox gained
//   a message gets OnDelivery for it;
// - read: OnRead and OnReadComplete, then the attachment list as the client shows it;
// - save an attachment: OnWritePattToSzFile; S_FALSE means the host writes the data;
// - open an attachment: QueryDisallowOpenPatt (S_OK: not opened in place), OnOpenPatt,
//   the save into a private temp folder, OnOpenSzFile (S_OK: not opened); nothing is
//   launched.
// Extensions are called in the list's order; for the events that do the work instead
// of the client, the first S_OK ends the round. Everything runs on the calling thread
// (the client's one UI thread). Each step writes what happened to the report stream.
// Failures: each step returns an HRESULT (E_ABORT for an abandoned write or send,
//   MAPI errors from the store, E_INVALIDARG for a step out of place) and reports why.
#pragma once

#include "platform/hosts/mail_client/mail_client_callback.h"
#include "platform/hosts/mail_client/mail_client_extensions.h"

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace platform::hosts::mail_client {

struct HostOptions {
  ULONG buildVersion = EECBGV_BUILDVERSION_MAJOR | 8217;
  std::string clientVersion = "11.0.0.8217";
  // false: the read window's callback gives no store with the message, as some clients'
  // do (an extension then opens the store through the session).
  bool storeInReadWindow = true;
};

class MailClientHost {
public:
  MailClientHost(HostOptions options, std::ostream &report);
  MailClientHost(const MailClientHost &) = delete;
  MailClientHost &operator=(const MailClientHost &) = delete;
  ~MailClientHost(); // closes every context and logs every session off

  // An extension whose code is linked into the calling program (tests that drive an
  // extension's objects in their own process); it is taken after the registered ones.
  // Call before the first logon.
  void addLinkedExtension(LoadedExtension extension);
  // Loads the registered extensions (once); problems are reported, not fatal.
  void loadExtensions();
  size_t extensionCount() const { return extensions_.size(); }

  HRESULT logon(const std::string &profile);
  HRESULT use(const std::string &profile);
  HRESULT logoff();
  HRESULT compose(const std::string &subject);
  HRESULT addRecipient(const std::string &who);
  HRESULT setBody(const std::string &text);
  HRESULT insertFile(const std::string &path);
  HRESULT write();
  HRESULT send();
  HRESULT openInbox();
  HRESULT read(size_t number);
  // `path` a folder: into it, under the attachment's file name (as the Save Attachment
  // dialog proposes it).
  HRESULT saveAttachment(size_t number, const std::string &path);
  HRESULT openAttachment(size_t number);
  HRESULT closeMessage();

  // What the host's windows show and set (mail_client_windows.h).
  struct ListedMessage {
    std::string subject;
    std::string sender;
    bool attachments = false;
  };
  struct OpenMessage {
    std::string subject;
    std::string sender;
    std::string body;
    std::vector<std::string> attachments; // file names, in the message's order
  };
  // The current session's Inbox as openInbox last listed it (empty without a session).
  std::vector<ListedMessage> listedMessages() const;
  // The message open in the read window.
  HRESULT describeOpenMessage(OpenMessage *view);
  HRESULT setSubject(const std::string &subject);
  // The window that the contexts opened from now on report as theirs (GetWindow).
  void setClientWindow(HWND window) { clientWindow_ = window; }
  // The menus of that window (GetMenu, GetMenuPos, the commands' InstallCommands).
  void setClientMenus(ClientMenus menus) { clientMenus_ = std::move(menus); }

  // The main window's menu events for the current session's viewer extensions:
  // a command goes to each extension's DoCommand until one takes it (true); a popup
  // about to show calls InitMenu; the status text of a command is the first
  // QueryHelpText (EECQHT_STATUS) answer, "" when none gives one; Help goes to each
  // extension until one takes it (true).
  bool runViewerCommand(UINT command);
  void initViewerMenu();
  std::string viewerCommandStatusText(UINT command);
  bool viewerCommandHelp(UINT command);

  // Tools/Options: opens a property-sheet context (EECONTEXT_PROPERTYSHEETS) on the
  // current session and hands `show` the property-sheet objects of the extensions that
  // took part, with the context's callback; the context closes after `show`.
  struct OptionsProvider {
    IExchExtPropertySheets *sheets;
    IExchExtCallback *callback;
  };
  HRESULT withOptionsContext(const std::function<void(const std::vector<OptionsProvider> &)> &show);

private:
  struct Installed {
    const LoadedExtension *extension;
    com::ComPtr<IExchExt> object;
    com::ComPtr<IExchExtCommands> commands;
    com::ComPtr<IExchExtSessionEvents> session;
    com::ComPtr<IExchExtMessageEvents> message;
    com::ComPtr<IExchExtAttachedFileEvents> attachments;
    com::ComPtr<IExchExtPropertySheets> sheets;
  };
  struct Context {
    ULONG code = 0;
    com::ComPtr<MailClientCallback> callback;
    std::vector<Installed> installed;
  };
  struct Session;

  std::unique_ptr<Context> openContext(Session &session, ULONG code, com::ComPtr<IMAPIProp> object);
  Session *current();
  HRESULT writeMessage(bool submitting);
  HRESULT deliverNewMail(Session &session);
  HRESULT attachmentAt(size_t number, com::ComPtr<IAttach> *attachment, std::string *name);
  HRESULT writeAttachmentData(IAttach *attachment, const std::string &path);
  std::string nameOf(const Installed &installed) const;

  HostOptions options_;
  std::ostream &report_;
  bool loaded_ = false;
  std::vector<LoadedExtension> extensions_;
  std::vector<LoadedExtension> linked_;
  std::vector<std::unique_ptr<Session>> sessions_;
  Session *current_ = nullptr;
  HWND clientWindow_ = nullptr;
  ClientMenus clientMenus_;
};

} // namespace platform::hosts::mail_client
