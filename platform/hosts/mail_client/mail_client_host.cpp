// platform/hosts/mail_client/mail_client_host.cpp - contexts, Install, and the client's roads

#include "platform/hosts/mail_client/mail_client_host.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/win/temp.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::hosts::mail_client {

using com::ComPtr;

namespace {

// Streams are copied in pieces of this size.
constexpr ULONG kCopyPiece = 64 * 1024;

// Eight hex digits plus "0x" and the terminator take 11 of the 16 bytes.
std::string hresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// Both separators count, because paths may be in Windows or POSIX form: "C:\a/b.txt" gives
// "b.txt". A path that ends in a separator gives an empty string, which callers that build file
// names have to handle.
std::string baseName(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A null pointer, a property of another type and a null string all come back as an empty string,
// so callers can pass the result of a row lookup straight in.
std::string stringProp(const SPropValue *value) {
  if (!value || PROP_TYPE(value->ulPropTag) != PT_STRING8 || !value->Value.lpszA)
    return {};
  return value->Value.lpszA;
}

// Every row of a table with `columns`; an empty set on failure.
struct Rows {
  // Owned by this object and freed in the destructor. Copying is disabled because two owners would
  // free the same rows twice.
  LPSRowSet rows = nullptr;
  Rows() = default;
  Rows(const Rows &) = delete;
  Rows &operator=(const Rows &) = delete;
  ~Rows() { FreeProws(rows); }
  ULONG count() const { return rows ? rows->cRows : 0; }
  // Gives null when the row has no such property. MAPI marks a missing column by changing the type
  // in its tag to PT_ERROR, so the full tag no longer matches. The row index isn't checked, so
  // callers must stay below count().
  const SPropValue *find(ULONG row, ULONG tag) const {
    return PpropFindProp(rows->aRow[row].lpProps, rows->aRow[row].cValues, tag);
  }
};

// SPropTagArray ends in a variable-length array, so it is built in a byte buffer sized for the
// number of columns. The buffer is needed only during the query; the rows that come back belong to
// `out`.
HRESULT queryRows(IMAPITable *table, std::initializer_list<ULONG> columns, Rows *out) {
  std::vector<BYTE> buffer(CbNewSPropTagArray(columns.size()));
  auto *tags = reinterpret_cast<SPropTagArray *>(buffer.data());
  tags->cValues = static_cast<ULONG>(columns.size());
  std::copy(columns.begin(), columns.end(), tags->aulPropTag);
  return HrQueryAllRows(table, tags, nullptr, nullptr, 0, &out->rows);
}

// Works in two steps: the store property named by `tag` holds the folder's entry id, and that id
// is then opened. The property is a MAPI allocation and is freed once OpenEntry has used it,
// whether or not the open succeeded.
HRESULT openFolderByTag(IMsgStore *store, ULONG tag, ComPtr<IMAPIFolder> *folder) {
  LPSPropValue value = nullptr;
  HRESULT hr = HrGetOneProp(store, tag, &value);
  if (FAILED(hr))
    return hr;
  ULONG type = 0;
  hr = store->OpenEntry(value->Value.bin.cb, reinterpret_cast<LPENTRYID>(value->Value.bin.lpb),
                        nullptr, MAPI_BEST_ACCESS, &type,
                        reinterpret_cast<LPUNKNOWN *>(folder->put()));
  MAPIFreeBuffer(value);
  return hr;
}

// The inbox is found through HrMAPIFindInbox and not through a store property as in
// openFolderByTag. The returned id is a MAPI allocation that has to be freed here.
HRESULT openInboxOf(IMsgStore *store, ComPtr<IMAPIFolder> *folder) {
  ULONG size = 0;
  LPENTRYID id = nullptr;
  HRESULT hr = HrMAPIFindInbox(store, &size, &id);
  if (FAILED(hr))
    return hr;
  ULONG type = 0;
  hr = store->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type,
                        reinterpret_cast<LPUNKNOWN *>(folder->put()));
  MAPIFreeBuffer(id);
  return hr;
}

// The entry ids of the folder's messages, oldest first (table order).
HRESULT messageIds(IMAPIFolder *folder, std::vector<std::string> *ids) {
  ComPtr<IMAPITable> table;
  HRESULT hr = folder->GetContentsTable(0, table.put());
  if (FAILED(hr))
    return hr;
  Rows rows;
  if (FAILED(hr = queryRows(table.get(), {PR_ENTRYID}, &rows)))
    return hr;
  // Entry ids are binary and may contain zero bytes, so the strings are built with an explicit
  // length and must not be handled as C text. Rows without an id are left out, so positions in
  // `ids` need not match table rows.
  for (ULONG i = 0; i < rows.count(); ++i)
    if (const SPropValue *id = rows.find(i, PR_ENTRYID))
      ids->push_back(std::string(reinterpret_cast<const char *>(id->Value.bin.lpb), id->Value.bin.cb));
  return S_OK;
}

// Takes the id in the byte-string form that messageIds and openInbox produce. The const_cast only
// satisfies the MAPI signature, as OpenEntry takes the id as input.
HRESULT openMessage(IMsgStore *store, const std::string &id, ComPtr<IMessage> *message) {
  ULONG type = 0;
  return store->OpenEntry(static_cast<ULONG>(id.size()),
                          reinterpret_cast<LPENTRYID>(const_cast<char *>(id.data())), nullptr,
                          MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN *>(message->put()));
}

HRESULT copyFileIntoStream(const std::string &path, IStream *stream) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return MAPI_E_NOT_FOUND;
  std::vector<char> piece(kCopyPiece);
  // A last short read sets the stream's fail state but still delivers bytes, so the count is what
  // decides. A 100,000-byte file gives pieces of 65,536 and 34,464 bytes, then the loop ends. An
  // empty file writes nothing and is still committed.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    ULONG got = static_cast<ULONG>(in.gcount());
    if (got == 0)
      break;
    ULONG written = 0;
    if (HRESULT hr = stream->Write(piece.data(), got, &written); FAILED(hr))
      return hr;
  }
  return stream->Commit(0);
}

// Calls `call` with the message events of every extension of a context, in order.
template <typename List, typename Call> void forEachMessageEvents(List &installed, Call call) {
  // Extensions whose message interface is null are passed over. Whatever `call` returns is
  // dropped, so this suits notifications but not events whose answer decides something.
  for (auto &one : installed)
    if (one.message)
      call(one.message.get());
}

} // namespace

// Everything one logged-on profile holds. The contexts are declared after the MAPI objects they
// use, and since members are destroyed in reverse order, a session dropped halfway through logon
// still releases its contexts before the inbox, the store and the MAPI session. A composed or read
// message and its window go together: the methods test the message pointer and then use the window
// without a test of its own.
struct MailClientHost::Session {
  std::string profile;
  ComPtr<IMAPISession> mapi;
  ComPtr<IAddrBook> addressBook;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> inbox;
  // Holds entry ids. logon fills it with what is already in the Inbox, and deliverNewMail adds to
  // it, so a message is announced at most once per session.
  std::set<std::string> knownInbox; // messages this session has seen arrive
  // Runs parallel to listedLines, and message numbers given to read() are positions in it counted
  // from 1. It changes only when openInbox runs, so numbers keep their meaning when new mail
  // arrives.
  std::vector<std::string> listed;  // the Inbox as last shown
  std::vector<ListedMessage> listedLines;
  std::unique_ptr<Context> sessionContext;
  std::unique_ptr<Context> viewer;
  ComPtr<IMessage> composing;
  std::unique_ptr<Context> composeWindow;
  ComPtr<IMessage> reading;
  std::unique_ptr<Context> readWindow;
};

MailClientHost::MailClientHost(HostOptions options, std::ostream &report)
    : options_(std::move(options)), report_(report) {
  // Paired with the MAPIUninitialize in the destructor, which must come after the last MAPI object
  // has been released.
  MAPIInitialize(nullptr);
}

MailClientHost::~MailClientHost() {
  // logoff() acts on the current session and removes it from the list, so choosing the last one
  // each time ends the sessions in reverse order of logon and lets the loop finish.
  while (!sessions_.empty()) {
    current_ = sessions_.back().get();
    logoff();
  }
  MAPIUninitialize();
}

std::string MailClientHost::nameOf(const Installed &installed) const {
  return installed.extension->entry.valueName;
}

// Linked extensions are only picked up when loadExtensions() first runs, which logon() triggers.
// One added after that has no effect.
void MailClientHost::addLinkedExtension(LoadedExtension extension) {
  linked_.push_back(std::move(extension));
}

void MailClientHost::loadExtensions() {
  // Loading happens once per host. Installed objects keep pointers into extensions_, so that
  // vector must not grow or be rebuilt while a context exists.
  if (loaded_)
    return;
  loaded_ = true;
  std::vector<std::string> problems;
  extensions_ = mail_client::loadExtensions(&problems);
  // Linked extensions are placed after the registered ones, so in each context they are installed,
  // and asked, last.
  extensions_.insert(extensions_.end(), linked_.begin(), linked_.end());
  for (const std::string &problem : problems)
    report_ << "extension refused: " << problem << "\n";
  for (const LoadedExtension &extension : extensions_)
    report_ << "extension loaded: " << extension.entry.valueName << "\n";
}

// Creates one callback for the context and offers it to each extension that takes this context
// code. The order of context->installed follows extensions_ and decides who is asked first
// wherever the first S_OK wins. The result is non-null even when no extension installs.
std::unique_ptr<MailClientHost::Context> MailClientHost::openContext(Session &session, ULONG code,
                                                                     ComPtr<IMAPIProp> object) {
  auto context = std::make_unique<Context>();
  context->code = code;
  // The read window is the one context that may go without a store; the option decides whether its
  // callback receives one.
  const bool withStore = code != EECONTEXT_READNOTEMESSAGE || options_.storeInReadWindow;
  CallbackSetup setup{options_.buildVersion,
                      options_.clientVersion,
                      session.mapi,
                      session.addressBook,
                      withStore ? session.store : ComPtr<IMsgStore>(),
                      std::move(object),
                      clientWindow_,
                      clientMenus_};
  context->callback = com::makeObject<MailClientCallback>(std::move(setup));
  for (const LoadedExtension &extension : extensions_) {
    if (!extension.entry.takesContext(code))
      continue;
    Installed installed{&extension, {}, {}, {}, {}, {}, {}};
    // attach() is used because the entry function hands over a new object together with its
    // reference, which the smart pointer then releases.
    installed.object.attach(extension.create());
    if (!installed.object) {
      report_ << "  " << extension.entry.valueName << ": no extension object\n";
      continue;
    }
    HRESULT hr = installed.object->Install(context->callback.get(), code, 0);
    report_ << "  install " << extension.entry.valueName << " context " << code << ": "
            << (hr == S_OK ? "S_OK" : hr == S_FALSE ? "S_FALSE" : hresultText(hr)) << "\n";
    // Only S_OK keeps the extension. S_FALSE is the extension's way of declining this context, and
    // the object is then released as `installed` goes out of scope.
    if (hr != S_OK)
      continue;
    // An interface is queried only if the entry's digit allows it. Otherwise its pointer stays
    // null, and the event loops take null as "not interested", so a '0' digit silences an
    // interface even if the object implements it.
    const ExtensionEntry &entry = extension.entry;
    if (entry.offers(ExtensionInterface::Commands))
      installed.object.as(installed.commands);
    if (entry.offers(ExtensionInterface::SessionEvents))
      installed.object.as(installed.session);
    if (entry.offers(ExtensionInterface::MessageEvents))
      installed.object.as(installed.message);
    if (entry.offers(ExtensionInterface::AttachedFileEvents))
      installed.object.as(installed.attachments);
    if (entry.offers(ExtensionInterface::PropertySheets))
      installed.object.as(installed.sheets);
    context->installed.push_back(std::move(installed));
  }
  return context;
}

// Reports the missing session as well as returning null. Methods that should stay silent without a
// session read current_ directly.
MailClientHost::Session *MailClientHost::current() {
  if (!current_)
    report_ << "  no session: log on first\n";
  return current_;
}

// The session is built as a local object and joins sessions_ only at the end, so a failed logon
// leaves the list and the current session untouched. Extensions are loaded first because the
// contexts opened below need them.
HRESULT MailClientHost::logon(const std::string &profile) {
  loadExtensions();
  auto session = std::make_unique<Session>();
  session->profile = profile;
  // MAPI_NEW_SESSION asks for a session of its own and not a shared one, which lets several
  // profiles be logged on side by side.
  HRESULT hr = MAPILogonEx(0, const_cast<LPSTR>(profile.c_str()), nullptr,
                           MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session->mapi.put());
  if (FAILED(hr)) {
    report_ << "logon " << profile << ": failed " << hresultText(hr) << "\n";
    return hr;
  }
  session->mapi->OpenAddressBook(0, nullptr, 0, session->addressBook.put());
  if (FAILED(hr = HrOpenExchangePrivateStore(session->mapi.get(), session->store.put())) ||
      FAILED(hr = openInboxOf(session->store.get(), &session->inbox))) {
    report_ << "logon " << profile << ": no mailbox " << hresultText(hr) << "\n";
    return hr;
  }
  std::vector<std::string> ids;
  messageIds(session->inbox.get(), &ids);
  // Mail already present counts as known, so extensions hear only of messages that arrive after
  // logon.
  session->knownInbox.insert(ids.begin(), ids.end());
  report_ << "logon " << profile << "\n";
  // The session context opens before the viewer, and logoff closes them in the opposite order.
  session->sessionContext = openContext(*session, EECONTEXT_SESSION, nullptr);
  session->viewer = openContext(*session, EECONTEXT_VIEWER,
                                ComPtr<IMAPIProp>(static_cast<IMAPIProp *>(session->inbox.get())));
  // One counter is passed by address to every extension in turn, so each can move it past the
  // command ids it took. If the first takes 1000 to 1002 and sets it to 1003, the next starts at
  // 1003.
  UINT commandBase = 1000;
  for (Installed &installed : session->viewer->installed)
    if (installed.commands)
      installed.commands->InstallCommands(session->viewer->callback.get(), clientWindow_,
                                          clientMenus_.bar, &commandBase, nullptr, 0, 0);
  sessions_.push_back(std::move(session));
  // The new session becomes the current one, even if another profile was in use.
  current_ = sessions_.back().get();
  return S_OK;
}

// The property sheet context lives only for this call. The providers hold plain pointers into it,
// so `show` must finish with them before it returns and must not store them. It is called even
// when no extension offers sheets, with an empty list.
HRESULT MailClientHost::withOptionsContext(
    const std::function<void(const std::vector<OptionsProvider> &)> &show) {
  Session *session = current();
  if (!session)
    return E_UNEXPECTED;
  report_ << "options\n";
  std::unique_ptr<Context> context = openContext(*session, EECONTEXT_PROPERTYSHEETS, nullptr);
  std::vector<OptionsProvider> providers;
  for (Installed &installed : context->installed)
    if (installed.sheets)
      providers.push_back({installed.sheets.get(), context->callback.get()});
  show(providers);
  return S_OK;
}

// Offers the command to the viewer's extensions in install order and stops at the first S_OK.
// False means none took it, or there is no session, and the caller may handle the command itself.
bool MailClientHost::runViewerCommand(UINT command) {
  Session *session = current_;
  if (!session || !session->viewer)
    return false;
  for (Installed &installed : session->viewer->installed)
    if (installed.commands &&
        installed.commands->DoCommand(session->viewer->callback.get(), command) == S_OK) {
      report_ << "command " << command << ": " << nameOf(installed) << "\n";
      return true;
    }
  return false;
}

void MailClientHost::initViewerMenu() {
  Session *session = current_;
  if (!session || !session->viewer)
    return;
  // Each extension with commands is told, and no answer stops the round, because each of them may
  // have menu items to update.
  for (Installed &installed : session->viewer->installed)
    if (installed.commands)
      installed.commands->InitMenu(session->viewer->callback.get());
}

std::string MailClientHost::viewerCommandStatusText(UINT command) {
  Session *session = current_;
  if (!session || !session->viewer)
    return {};
  for (Installed &installed : session->viewer->installed) {
    // Declared inside the loop so that each extension starts with a zeroed buffer and sees nothing
    // left by the one before. strnlen bounds the result should an extension fill all 256 bytes
    // without a terminator.
    char text[256] = {};
    if (installed.commands &&
        installed.commands->QueryHelpText(command, EECQHT_STATUS, text, sizeof text) == S_OK)
      return std::string(text, strnlen(text, sizeof text));
  }
  return {};
}

bool MailClientHost::viewerCommandHelp(UINT command) {
  Session *session = current_;
  if (!session || !session->viewer)
    return false;
  // As with running a command, the first extension that answers S_OK ends the search, but nothing
  // is reported.
  for (Installed &installed : session->viewer->installed)
    if (installed.commands &&
        installed.commands->Help(session->viewer->callback.get(), command) == S_OK)
      return true;
  return false;
}

// Profiles are compared exactly. If one profile is logged on twice, the session that logged on
// first is chosen. An unknown name leaves the current session as it was.
HRESULT MailClientHost::use(const std::string &profile) {
  for (auto &session : sessions_) {
    if (session->profile == profile) {
      current_ = session.get();
      report_ << "use " << profile << "\n";
      return S_OK;
    }
  }
  report_ << "use " << profile << ": not logged on\n";
  return E_INVALIDARG;
}

HRESULT MailClientHost::logoff() {
  Session *session = current();
  if (!session)
    return E_INVALIDARG;
  report_ << "logoff " << session->profile << "\n";
  // The windows close first, the session last, as the client ends.
  session->readWindow.reset();
  // The message is let go only after its window, whose callback and extension objects may still
  // refer to it. The same order holds for the composed message below.
  session->reading = nullptr;
  session->composeWindow.reset();
  session->composing = nullptr;
  session->viewer.reset();
  session->sessionContext.reset();
  // The inbox, store and address book were opened through the MAPI session, so they are released
  // before it is logged off.
  session->inbox = nullptr;
  session->store = nullptr;
  session->addressBook = nullptr;
  if (session->mapi)
    session->mapi->Logoff(0, 0, 0);
  // Erasing destroys the Session, so `session` must not be used after this loop.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->get() == session) {
      sessions_.erase(it);
      break;
    }
  }
  // The session logged on most recently among those left becomes current, which need not be the
  // one used before. With none left the pointer becomes null, and current() relies on that.
  current_ = sessions_.empty() ? nullptr : sessions_.back().get();
  return S_OK;
}

HRESULT MailClientHost::compose(const std::string &subject) {
  Session *session = current();
  if (!session)
    return E_INVALIDARG;
  ComPtr<IMAPIFolder> outbox;
  // The message is created in the Outbox, whose entry id the store keeps as a property.
  HRESULT hr = openFolderByTag(session->store.get(), PR_IPM_OUTBOX_ENTRYID, &outbox);
  if (SUCCEEDED(hr))
    hr = outbox->CreateMessage(nullptr, 0, session->composing.put());
  if (FAILED(hr)) {
    report_ << "compose: cannot make a message " << hresultText(hr) << "\n";
    return hr;
  }
  SPropValue props[3]{};
  props[0].ulPropTag = PR_SUBJECT;
  props[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
  props[1].ulPropTag = PR_MESSAGE_CLASS;
  props[1].Value.lpszA = const_cast<LPSTR>("IPM.Note");
  // MAPI lets the flags be set only until the message is first saved, so the unsent mark goes on
  // right after creation.
  props[2].ulPropTag = PR_MESSAGE_FLAGS;
  props[2].Value.l = MSGFLAG_UNSENT;
  session->composing->SetProps(3, props, nullptr);
  report_ << "compose \"" << subject << "\"\n";
  // Opened after the properties are set, so that extensions find the subject and message class in
  // place when Install runs.
  session->composeWindow =
      openContext(*session, EECONTEXT_SENDNOTEMESSAGE,
                  ComPtr<IMAPIProp>(static_cast<IMAPIProp *>(session->composing.get())));
  return S_OK;
}

HRESULT MailClientHost::addRecipient(const std::string &who) {
  Session *session = current();
  if (!session || !session->composing) {
    report_ << "to: no message being composed\n";
    return E_INVALIDARG;
  }
  LPADRLIST list = nullptr;
  MAPIAllocateBuffer(CbNewADRLIST(1), reinterpret_cast<LPVOID *>(&list));
  LPSPropValue props = nullptr;
  // The properties are allocated apart from the list because ResolveName may replace an entry's
  // array with a larger one and frees the old one on its own.
  MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<LPVOID *>(&props));
  if (!list || !props) {
    MAPIFreeBuffer(list);
    MAPIFreeBuffer(props);
    return E_OUTOFMEMORY;
  }
  std::memset(props, 0, 2 * sizeof(SPropValue));
  props[0].ulPropTag = PR_DISPLAY_NAME;
  // Chained to `props`, so the name is freed along with that array. The extra byte holds the
  // terminator.
  MAPIAllocateMore(static_cast<ULONG>(who.size() + 1), props,
                   reinterpret_cast<LPVOID *>(&props[0].Value.lpszA));
  std::memcpy(props[0].Value.lpszA, who.c_str(), who.size() + 1);
  props[1].ulPropTag = PR_RECIPIENT_TYPE;
  props[1].Value.l = MAPI_TO;
  list->cEntries = 1;
  list->aEntries[0].ulReserved1 = 0;
  list->aEntries[0].cValues = 2;
  list->aEntries[0].rgPropVals = props;
  // Turns the bare display name into a full recipient with an address. Only a resolved list is
  // added to the message.
  HRESULT hr = session->addressBook->ResolveName(0, 0, nullptr, list);
  if (SUCCEEDED(hr))
    hr = session->composing->ModifyRecipients(MODRECIP_ADD, list);
  // Frees each entry's properties as well as the list, on success and failure alike.
  FreePadrlist(list);
  report_ << "to " << who << (FAILED(hr) ? ": cannot be resolved " + hresultText(hr) : "") << "\n";
  return hr;
}

HRESULT MailClientHost::setBody(const std::string &text) {
  Session *session = current();
  if (!session || !session->composing)
    return E_INVALIDARG;
  SPropValue body{};
  body.ulPropTag = PR_BODY;
  body.Value.lpszA = const_cast<LPSTR>(text.c_str());
  // The body goes straight onto the message without being saved; write() or send() does that.
  return HrSetOneProp(session->composing.get(), &body);
}

// Creates the attachment, describes it, then lets the first willing extension supply the data, and
// reads the file itself only if none does. The attachment becomes part of the message through its
// SaveChanges, so the early returns before that leave it uncommitted.
HRESULT MailClientHost::insertFile(const std::string &path) {
  Session *session = current();
  if (!session || !session->composing) {
    report_ << "insert: no message being composed\n";
    return E_INVALIDARG;
  }
  ComPtr<IAttach> attachment;
  ULONG number = 0;
  HRESULT hr = session->composing->CreateAttach(nullptr, 0, &number, attachment.put());
  if (FAILED(hr))
    return hr;
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  // The extension keeps its dot: "notes.tar.gz" gives ".gz", and a name without a dot gives an
  // empty string.
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  SPropValue props[7]{};
  const ULONG textTags[] = {PR_ATTACH_FILENAME, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME,
                            PR_ATTACH_PATHNAME};
  for (int i = 0; i < 4; ++i) {
    props[i].ulPropTag = textTags[i];
    // The fourth tag, the path name, gets the full path; the three before it get the bare file
    // name.
    props[i].Value.lpszA = const_cast<LPSTR>(i == 3 ? path.c_str() : name.c_str());
  }
  props[4].ulPropTag = PR_ATTACH_EXTENSION;
  props[4].Value.lpszA = const_cast<LPSTR>(extension.c_str());
  props[5].ulPropTag = PR_ATTACH_METHOD;
  props[5].Value.l = ATTACH_BY_VALUE;
  props[6].ulPropTag = PR_RENDERING_POSITION;
  // In MAPI, -1 means the attachment has no position within the message text.
  props[6].Value.l = -1;
  // Done before the extensions are asked, so that they can already read the name and path from the
  // attachment.
  if (FAILED(hr = attachment->SetProps(7, props, nullptr)))
    return hr;
  std::string by;
  for (Installed &installed : session->composeWindow->installed) {
    if (!installed.attachments)
      continue;
    if (installed.attachments->OnReadPattFromSzFile(attachment.get(),
                                                    const_cast<LPTSTR>(path.c_str()), 0) == S_OK) {
      by = nameOf(installed);
      break;
    }
  }
  if (by.empty()) {
    // MAPI_CREATE makes the data property, which a new attachment doesn't have yet. The bytes go
    // through a stream so that the file need not be held in memory whole.
    ComPtr<IStream> stream;
    hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                  MAPI_CREATE | MAPI_MODIFY,
                                  reinterpret_cast<LPUNKNOWN *>(stream.put()));
    if (SUCCEEDED(hr))
      hr = copyFileIntoStream(path, stream.get());
    if (FAILED(hr)) {
      report_ << "insert " << path << ": cannot be read " << hresultText(hr) << "\n";
      return hr;
    }
  }
  // KEEP_OPEN_READWRITE leaves the attachment object usable after the save. The message itself
  // still has to be saved for the attachment to persist.
  hr = attachment->SaveChanges(KEEP_OPEN_READWRITE);
  report_ << "insert " << name << ": "
          << (by.empty() ? std::string("data read by the client") : "data left to " + by) << "\n";
  return hr;
}

// Shared by write() and send(), which check beforehand that a message is being composed. OnWrite
// is offered until one extension answers S_OK, then OnWriteComplete goes round until one fails.
// The message is saved only if none failed. `submitting` affects only the wording of the report.
HRESULT MailClientHost::writeMessage(bool submitting) {
  Session &session = *current_;
  Context &window = *session.composeWindow;
  // Points the callback at the composed message again, so that extensions asking for the object
  // during the write events get this one.
  window.callback->setObject(ComPtr<IMAPIProp>(static_cast<IMAPIProp *>(session.composing.get())));
  bool written = false;
  for (Installed &installed : window.installed)
    if (installed.message && installed.message->OnWrite(window.callback.get()) == S_OK) {
      written = true;
      break;
    }
  (void)written; // the form's fields are already on the message: nothing else to write
  HRESULT outcome = S_OK;
  for (Installed &installed : window.installed) {
    if (!installed.message)
      continue;
    HRESULT hr = installed.message->OnWriteComplete(window.callback.get(), 0);
    if (FAILED(hr)) {
      report_ << "  " << nameOf(installed) << " refused the " << (submitting ? "send" : "write")
              << " " << hresultText(hr) << "\n";
      // The first failure ends the round: later extensions aren't told, nothing is saved, and the
      // caller gets this code.
      outcome = hr;
      break;
    }
  }
  if (FAILED(outcome))
    return outcome;
  return session.composing->SaveChanges(KEEP_OPEN_READWRITE);
}

HRESULT MailClientHost::write() {
  Session *session = current();
  if (!session || !session->composing)
    return E_INVALIDARG;
  HRESULT hr = writeMessage(false);
  report_ << "write: " << (SUCCEEDED(hr) ? "saved" : "not saved " + hresultText(hr)) << "\n";
  return hr;
}

// Name checking and OnSubmit come before the write, so that what extensions change there is saved
// with the message. The message is handed to MAPI only after the save succeeds. An extension that
// wants to stop the send has to fail OnWriteComplete, as the other events' results aren't looked
// at.
HRESULT MailClientHost::send() {
  Session *session = current();
  if (!session || !session->composing) {
    report_ << "send: no message being composed\n";
    return E_INVALIDARG;
  }
  Context &window = *session->composeWindow;
  forEachMessageEvents(window.installed,
                       [&](IExchExtMessageEvents *events) { events->OnCheckNames(window.callback.get()); });
  forEachMessageEvents(window.installed,
                       [&](IExchExtMessageEvents *events) { events->OnCheckNamesComplete(window.callback.get(), 0); });
  LPSPropValue sent = nullptr;
  if (SUCCEEDED(HrGetOneProp(session->store.get(), PR_IPM_SENTMAIL_ENTRYID, &sent))) {
    // The value read from the store is reused under the message's own tag, which tells MAPI which
    // folder to move the sent message to. If the store has no such folder property, the message
    // goes out without it.
    sent->ulPropTag = PR_SENTMAIL_ENTRYID;
    HrSetOneProp(session->composing.get(), sent);
    MAPIFreeBuffer(sent);
  }
  forEachMessageEvents(window.installed,
                       [&](IExchExtMessageEvents *events) { events->OnSubmit(window.callback.get()); });
  HRESULT hr = writeMessage(true);
  if (SUCCEEDED(hr))
    hr = session->composing->SubmitMessage(0);
  // Called after a failure too, with EEME_FAILED, so that extensions can undo what they prepared
  // in OnSubmit.
  forEachMessageEvents(window.installed,
                       [&](IExchExtMessageEvents *events) { events->OnSubmitComplete(window.callback.get(), FAILED(hr) ? EEME_FAILED : 0); });
  // On failure the message and its window stay open, so the user can change it and send again.
  if (FAILED(hr)) {
    report_ << "send: not sent " << hresultText(hr) << "\n";
    return hr;
  }
  report_ << "send: sent\n";
  // Ends the reference `window`, which must not be used below. The window goes before the message
  // it shows.
  session->composeWindow.reset();
  session->composing = nullptr;
  Session *sender = current_;
  // Every session is checked, the sender's included, since the message may be addressed to another
  // logged-on profile or to the sender. The current session is put back after each one.
  for (auto &other : sessions_) {
    deliverNewMail(*other);
    current_ = sender;
  }
  return S_OK;
}

HRESULT MailClientHost::deliverNewMail(Session &session) {
  std::vector<std::string> ids;
  HRESULT hr = messageIds(session.inbox.get(), &ids);
  if (FAILED(hr))
    return hr;
  for (const std::string &id : ids) {
    // insert() tests and records in one step. As the id is recorded before the message is opened,
    // one that can't be opened is skipped now and not tried again.
    if (!session.knownInbox.insert(id).second)
      continue;
    ComPtr<IMessage> message;
    if (FAILED(openMessage(session.store.get(), id, &message)))
      continue;
    report_ << "delivery to " << session.profile << "\n";
    Context &context = *session.sessionContext;
    // The session context has no object of its own, so its callback is lent the new message for
    // the length of the event. It is cleared afterwards so that the callback doesn't hold on to
    // the message.
    context.callback->setObject(ComPtr<IMAPIProp>(static_cast<IMAPIProp *>(message.get())));
    for (Installed &installed : context.installed)
      if (installed.session)
        installed.session->OnDelivery(context.callback.get());
    context.callback->setObject(nullptr);
  }
  return S_OK;
}

// Re-reads the Inbox and replaces both stored lists, which renumbers the messages for read(). If
// the table can't be read, the earlier lists are kept. It doesn't announce mail to the extensions;
// that is left to deliverNewMail.
HRESULT MailClientHost::openInbox() {
  Session *session = current();
  if (!session)
    return E_INVALIDARG;
  ComPtr<IMAPITable> table;
  HRESULT hr = session->inbox->GetContentsTable(0, table.put());
  Rows rows;
  if (SUCCEEDED(hr))
    hr = queryRows(table.get(), {PR_ENTRYID, PR_SUBJECT, PR_SENDER_NAME, PR_HASATTACH}, &rows);
  if (FAILED(hr)) {
    report_ << "inbox: cannot be read " << hresultText(hr) << "\n";
    return hr;
  }
  session->listed.clear();
  session->listedLines.clear();
  report_ << "inbox of " << session->profile << ": " << rows.count() << " message(s)\n";
  for (ULONG i = 0; i < rows.count(); ++i) {
    const SPropValue *id = rows.find(i, PR_ENTRYID);
    // A row without an id still gets an entry, so that the position in `listed` stays equal to the
    // number shown less one.
    session->listed.push_back(
        id ? std::string(reinterpret_cast<const char *>(id->Value.bin.lpb), id->Value.bin.cb) : "");
    const SPropValue *attached = rows.find(i, PR_HASATTACH);
    session->listedLines.push_back({stringProp(rows.find(i, PR_SUBJECT)),
                                    stringProp(rows.find(i, PR_SENDER_NAME)),
                                    attached && attached->Value.b});
    report_ << "  " << i + 1 << " \"" << stringProp(rows.find(i, PR_SUBJECT)) << "\" from "
            << stringProp(rows.find(i, PR_SENDER_NAME))
            << (attached && attached->Value.b ? " (attachments)" : "") << "\n";
  }
  return S_OK;
}

HRESULT MailClientHost::read(size_t number) {
  Session *session = current();
  if (!session)
    return E_INVALIDARG;
  // Valid numbers run from 1 to the size of the last listing, so before openInbox has run no
  // number is accepted. Excluding 0 also keeps `number - 1` from wrapping.
  if (number == 0 || number > session->listed.size()) {
    report_ << "read " << number << ": no such message in the Inbox as shown\n";
    return E_INVALIDARG;
  }
  // One message is open for reading at a time. The old window closes before the new message is
  // opened, so if that open fails no message is left open.
  closeMessage();
  HRESULT hr = openMessage(session->store.get(), session->listed[number - 1], &session->reading);
  if (FAILED(hr))
    return hr;
  report_ << "read " << number << "\n";
  session->readWindow =
      openContext(*session, EECONTEXT_READNOTEMESSAGE,
                  ComPtr<IMAPIProp>(static_cast<IMAPIProp *>(session->reading.get())));
  Context &window = *session->readWindow;
  // Each extension sees OnRead before any sees OnReadComplete, because the two rounds are
  // separate.
  forEachMessageEvents(window.installed,
                       [&](IExchExtMessageEvents *events) { events->OnRead(window.callback.get()); });
  forEachMessageEvents(window.installed,
                       [&](IExchExtMessageEvents *events) { events->OnReadComplete(window.callback.get(), 0); });
  ComPtr<IMAPITable> table;
  Rows rows;
  // A failure here is returned, but the message and its window stay open.
  if (FAILED(hr = session->reading->GetAttachmentTable(0, table.put())) ||
      FAILED(hr = queryRows(table.get(), {PR_ATTACH_NUM, PR_DISPLAY_NAME, PR_ATTACH_SIZE}, &rows)))
    return hr;
  for (ULONG i = 0; i < rows.count(); ++i) {
    const SPropValue *size = rows.find(i, PR_ATTACH_SIZE);
    report_ << "  attachment " << i + 1 << " \"" << stringProp(rows.find(i, PR_DISPLAY_NAME))
            << "\" " << (size ? size->Value.l : 0) << " bytes\n";
  }
  return S_OK;
}

// Returns a copy, so the caller's list isn't affected by a later openInbox or logoff. Without a
// session it is empty, and nothing is reported.
std::vector<MailClientHost::ListedMessage> MailClientHost::listedMessages() const {
  return current_ ? current_->listedLines : std::vector<ListedMessage>{};
}

HRESULT MailClientHost::describeOpenMessage(OpenMessage *view) {
  Session *session = current();
  if (!session || !session->reading)
    return E_INVALIDARG;
  IMessage *message = session->reading.get();
  LPSPropValue value = nullptr;
  // A property that is missing or isn't 8-bit text gives an empty string, so a message without a
  // subject, say, doesn't fail the whole description.
  auto text = [&](ULONG tag) {
    std::string result;
    if (SUCCEEDED(HrGetOneProp(message, tag, &value))) {
      result = stringProp(value);
      MAPIFreeBuffer(value);
      value = nullptr;
    }
    return result;
  };
  view->subject = text(PR_SUBJECT);
  view->sender = text(PR_SENDER_NAME);
  view->body = text(PR_BODY);
  view->attachments.clear();
  ComPtr<IMAPITable> table;
  Rows rows;
  HRESULT hr = message->GetAttachmentTable(0, table.put());
  if (SUCCEEDED(hr))
    hr = queryRows(table.get(), {PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME, PR_DISPLAY_NAME},
                   &rows);
  if (FAILED(hr))
    return hr;
  for (ULONG i = 0; i < rows.count(); ++i) {
    // The long file name is preferred, then the short one, then the display name. If all three are
    // missing an empty name is still added, so the list keeps one entry per attachment.
    std::string name = stringProp(rows.find(i, PR_ATTACH_LONG_FILENAME));
    for (ULONG tag : {PR_ATTACH_FILENAME, PR_DISPLAY_NAME})
      if (name.empty())
        name = stringProp(rows.find(i, tag));
    view->attachments.push_back(name);
  }
  return S_OK;
}

HRESULT MailClientHost::setSubject(const std::string &subject) {
  Session *session = current();
  if (!session || !session->composing) {
    report_ << "subject: no message being composed\n";
    return E_INVALIDARG;
  }
  SPropValue prop{};
  prop.ulPropTag = PR_SUBJECT;
  prop.Value.lpszA = const_cast<LPSTR>(subject.c_str());
  return session->composing->SetProps(1, &prop, nullptr);
}

// Finds an attachment of the open message by its place in the attachment table, counted from 1 as
// read() prints it. Returns the opened object and its file name; the name may be empty and is
// taken from the message as it stands, so callers must reduce it before building a path.
HRESULT MailClientHost::attachmentAt(size_t number, ComPtr<IAttach> *attachment, std::string *name) {
  Session *session = current();
  if (!session || !session->reading) {
    report_ << "  no message open\n";
    return E_INVALIDARG;
  }
  ComPtr<IMAPITable> table;
  Rows rows;
  HRESULT hr = session->reading->GetAttachmentTable(0, table.put());
  if (SUCCEEDED(hr))
    hr = queryRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME}, &rows);
  if (FAILED(hr))
    return hr;
  if (number == 0 || number > rows.count()) {
    report_ << "  no attachment " << number << "\n";
    return E_INVALIDARG;
  }
  // OpenAttach wants the attachment's own number and not its row. The two can differ: the second
  // row may carry number 4.
  const SPropValue *num = rows.find(static_cast<ULONG>(number - 1), PR_ATTACH_NUM);
  if (!num)
    return MAPI_E_NOT_FOUND;
  *name = stringProp(rows.find(static_cast<ULONG>(number - 1), PR_ATTACH_LONG_FILENAME));
  if (name->empty())
    *name = stringProp(rows.find(static_cast<ULONG>(number - 1), PR_ATTACH_FILENAME));
  return session->reading->OpenAttach(static_cast<ULONG>(num->Value.l), nullptr, MAPI_BEST_ACCESS,
                                      attachment->put());
}

HRESULT MailClientHost::writeAttachmentData(IAttach *attachment, const std::string &path) {
  ComPtr<IStream> stream;
  HRESULT hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                                        reinterpret_cast<LPUNKNOWN *>(stream.put()));
  if (FAILED(hr))
    return hr;
  // Opened only after the attachment's data stream, so an attachment without data doesn't truncate
  // an existing file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return MAPI_E_NO_ACCESS;
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    ULONG got = 0;
    if (FAILED(hr = stream->Read(piece.data(), kCopyPiece, &got)))
      return hr;
    // A read of zero bytes marks the end of the stream; shorter pieces before that are normal.
    if (got == 0)
      break;
    out.write(piece.data(), got);
  }
  // Closing flushes the last bytes, so the state is tested afterwards. A failed write leaves the
  // stream in a failed state, so this one test covers the pieces written in the loop too.
  out.close();
  return out ? S_OK : MAPI_E_DISK_ERROR;
}

// The target may be a folder or a full file name. The first extension that writes the file itself
// ends the save; otherwise the client copies the data.
HRESULT MailClientHost::saveAttachment(size_t number, const std::string &target) {
  ComPtr<IAttach> attachment;
  std::string name;
  HRESULT hr = attachmentAt(number, &attachment, &name);
  if (FAILED(hr))
    return hr;
  // Into a folder, under the name the Save Attachment dialog proposes.
  std::string path = target;
  DWORD attributes = GetFileAttributesA(target.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a path that doesn't exist
  // would pass for a folder.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // The name comes from the message, so any folder part is cut off: "../../x.txt" becomes
    // "x.txt". What is left empty, "." or ".." can't name a file and is replaced.
    std::string safe = baseName(name);
    if (safe.empty() || safe == "." || safe == "..")
      safe = "attachment";
    path = target + "/" + safe;
  }
  Context &window = *current_->readWindow;
  for (Installed &installed : window.installed) {
    if (installed.attachments &&
        installed.attachments->OnWritePattToSzFile(attachment.get(),
                                                   const_cast<LPTSTR>(path.c_str()), 0) == S_OK) {
      report_ << "save " << number << " " << path << ": written by " << nameOf(installed) << "\n";
      return S_OK;
    }
  }
  hr = writeAttachmentData(attachment.get(), path);
  report_ << "save " << number << " " << path << ": "
          << (SUCCEEDED(hr) ? "written by the client" : "failed " + hresultText(hr)) << "\n";
  return hr;
}

// Tries the in-place open first, unless an extension forbids it, and otherwise goes through a
// file: make a folder, fill the file, then offer it to OnOpenSzFile. S_OK covers each of these
// endings, and only the report tells which one happened. When no extension stops it, the path is
// reported and nothing is launched here.
HRESULT MailClientHost::openAttachment(size_t number) {
  ComPtr<IAttach> attachment;
  std::string name;
  HRESULT hr = attachmentAt(number, &attachment, &name);
  if (FAILED(hr))
    return hr;
  Context &window = *current_->readWindow;
  // An extension that disallows the in-place open leaves the client the open through a
  // file, which the extension may fill in its save event.
  bool inPlace = true;
  // A single S_OK from any extension rules out the in-place open for all of them, so this round
  // has to finish before OnOpenPatt is offered to anyone.
  for (Installed &installed : window.installed) {
    if (installed.attachments &&
        installed.attachments->QueryDisallowOpenPatt(attachment.get()) == S_OK) {
      report_ << "open " << number << ": not opened in place (" << nameOf(installed) << ")\n";
      inPlace = false;
      break;
    }
  }
  for (Installed &installed : window.installed) {
    if (inPlace && installed.attachments &&
        installed.attachments->OnOpenPatt(attachment.get()) == S_OK) {
      report_ << "open " << number << ": opened by " << nameOf(installed) << "\n";
      return S_OK;
    }
  }
  // The copy to open goes into a private folder of its own, under the attachment's name.
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  char unique[MAX_PATH] = {};
  // With 0 as its number argument GetTempFileName picks an unused name and creates that file, so
  // the folder takes the same name with ".d" added.
  if (GetTempFileNameA(temp, "Att", 0, unique) == 0)
    return HRESULT_FROM_WIN32(GetLastError());
  std::string folder = std::string(unique) + ".d";
  // Fails if the folder already exists, so the copy doesn't land among files left by an earlier
  // open.
  if (!CreateDirectoryA(folder.c_str(), nullptr))
    return HRESULT_FROM_WIN32(GetLastError());
  // The same reduction as in saveAttachment keeps the file inside the new folder whatever name the
  // message gives.
  std::string safe = baseName(name);
  if (safe.empty() || safe == "." || safe == "..")
    safe = "attachment";
  std::string path = folder + "/" + safe;
  bool written = false;
  for (Installed &installed : window.installed) {
    if (installed.attachments &&
        installed.attachments->OnWritePattToSzFile(attachment.get(),
                                                   const_cast<LPTSTR>(path.c_str()), 0) == S_OK) {
      written = true;
      break;
    }
  }
  // The client copies the data only if no extension has written the file, so an extension's
  // version, which may differ from the stored data, isn't overwritten.
  if (!written && FAILED(hr = writeAttachmentData(attachment.get(), path)))
    return hr;
  for (Installed &installed : window.installed) {
    // Asked once the file is complete, so an extension can inspect it. S_OK here means that the
    // client shouldn't go on with the open; the file stays where it is.
    if (installed.attachments &&
        installed.attachments->OnOpenSzFile(const_cast<LPTSTR>(path.c_str()), 0) == S_OK) {
      report_ << "open " << number << ": stopped by " << nameOf(installed) << "\n";
      return S_OK;
    }
  }
  report_ << "open " << number << ": " << path << "\n";
  return S_OK;
}

// Safe to call with nothing open, as read() does before each message: it then returns S_OK and
// reports nothing.
HRESULT MailClientHost::closeMessage() {
  Session *session = current_;
  if (!session || !session->readWindow)
    return S_OK;
  // The window goes first because its callback was given the message as its object.
  session->readWindow.reset();
  session->reading = nullptr;
  return S_OK;
}

} // namespace platform::hosts::mail_client
