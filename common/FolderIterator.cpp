// common/FolderIterator.cpp - the store, folder, message and attachment walks
//
// Divisions: construction and settings; the store walks (IterateStores, the public
// store, mailboxes); the folder walk and its scope tests; messages and attachments;
// the server folder list; the home server of a public folder.

#include "common/FolderIterator.h"

#include "common/ExchangeProperty.h"
#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"
#include "common/FolderDlistIterator.h"
#include "common/StoreLookup.h"
#include "common/TraceTimer.h"

#include "platform/base/string_util.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/win/file_stream.h"
#include "platform/win/profile.h"

#include <algorithm>
#include <cstring>

using platform::com::ComPtr;

namespace {

// The low word of a tag is its MAPI type: 0102 is binary, 001E an 8-bit string, 0003 a 32-bit
// integer. It has to fit the property object the tag is bound to below, so a tag ending in 0102
// goes with an ExchangeEntryIdProperty and one ending in 001E with an ExchangeStringProperty.
constexpr ULONG kOwnerEntryIdTag = 0x661B0102u;     // PR_MAILBOX_OWNER_ENTRYID
constexpr ULONG kIpmSubtreeTag = 0x35E00102u;       // PR_IPM_SUBTREE_ENTRYID
constexpr ULONG kOwnerNameTag = 0x661C001Eu;        // PR_MAILBOX_OWNER_NAME
constexpr ULONG kOutboxTag = 0x35E20102u;           // PR_IPM_OUTBOX_ENTRYID
constexpr ULONG kEntryIdTag = 0x0FFF0102u;          // PR_ENTRYID
constexpr ULONG kDisplayNameTag = 0x3001001Eu;      // PR_DISPLAY_NAME
constexpr ULONG kAddressBookEntryTag = 0x663B0102u; // PR_ADDRESS_BOOK_ENTRYID
constexpr ULONG kEmptyColumnTag = 1u;               // PR_NULL
constexpr ULONG kEmailAddressTag = 0x3003001Eu;     // PR_EMAIL_ADDRESS
constexpr ULONG kReplicaListTag = 0x66980102u;      // PR_REPLICA_LIST
constexpr ULONG kReplicaServerTag = 0x6644001Eu;    // PR_REPLICA_SERVER
constexpr ULONG kHomeMtaTag = 0x8007001Eu;          // PR_EMS_AB_HOME_MTA
constexpr ULONG kSupportMaskTag = 0x340D0003u;      // PR_STORE_SUPPORT_MASK
constexpr ULONG kAttachNumTag = 0x0E210003u;        // PR_ATTACH_NUM
constexpr LONG kPublicFoldersSupportBit = 0x4000;   // STORE_PUBLIC_FOLDERS
// Splits a server DN in two: the text before the marker is the site DN, and the text after it, up
// to the next slash, is the server name. It is kept in upper case because Vosk_GetHomeServer also
// searches for it in upper-cased text.
constexpr const char *kServersMarker = "/CN=CONFIGURATION/CN=SERVERS/CN=";

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Folds ASCII letters only, so the result does not depend on the locale. The keys of mailboxList
// and serverFolderList are stored in this form, and a lookup has to fold its text the same way or
// it misses the entry.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return text;
}

// The extended error of a failed call, at level 3.
void traceExtendedError(IMAPIProp *object, HRESULT hr) {
  // GetLastError may succeed and still hand back no MAPIERROR, and either string inside one may be
  // null. That is why the buffer is tested after the call and each string before it is printed.
  platform::mapi::MapiBuffer<MAPIERROR> error;
  if (!object || FAILED(object->GetLastError(hr, 0, error.put())) || !error) {
    Trace(3, "No Extended error message");
    return;
  }
  Trace(3, "Extended error component: %s", error->lpszComponent ? error->lpszComponent : "");
  Trace(3, "Extended error string: %s", error->lpszError ? error->lpszError : "");
  Trace(3, "Extended error low level code: 0x%x", error->ulLowLevelError);
  Trace(3, "Extended error context: 0x%x", error->ulContext);
}

// The NUL-separated entries of a replica list.
std::vector<std::string> ParseReplicaList(const ExchangeEntryId &list) {
  // Empty entries are dropped and the last one needs no terminator. The four bytes 'A', NUL, NUL,
  // 'B' give "A" at offset 0, nothing at offset 2 and "B" at offset 3; the step to end + 1 then
  // passes the size and ends the loop.
  std::vector<std::string> entries;
  const char *bytes = reinterpret_cast<const char *>(list.GetBytes());
  size_t size = list.GetSize();
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && bytes[end] != '\0')
      ++end;
    if (end > at)
      entries.emplace_back(bytes + at, end - at);
    at = end + 1;
  }
  return entries;
}

// The release-time reference count of an interface, for the level-4 lines.
ULONG releaseCounted(IUnknown *object) { return object ? object->Release() : 0; }

} // namespace

// The walk's address book: opened when none is held, released at the end of the scope
// that opened it.
class FolderIterator::AddressBookHold {
public:
  explicit AddressBookHold(FolderIterator &walk) : walk_(walk) {}
  // Only the hold that opened the book releases it. ProcessSelectedMailboxes makes its own hold
  // inside the one of IterateStores; the inner one finds a book already there, leaves opened_
  // false and so does not take the book away from the outer walk.
  ~AddressBookHold() {
    if (opened_ && walk_.addressBook) {
      walk_.addressBook->Release();
      walk_.addressBook = nullptr;
    }
  }
  AddressBookHold(const AddressBookHold &) = delete;
  AddressBookHold &operator=(const AddressBookHold &) = delete;

  // Needs the walk's session to be set first, which is why IterateStores and IterateFromFolder
  // store it before they make a hold. A book already held counts as success and is not opened
  // again.
  HRESULT openBook() {
    if (walk_.addressBook)
      return S_OK;
    if (!walk_.session)
      return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = walk_.session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &walk_.addressBook);
    if (FAILED(hr)) {
      // Cleared on failure so that the destructors and a later openBook do not take a leftover
      // value for an open book.
      walk_.addressBook = nullptr;
      return hr;
    }
    opened_ = true;
    return S_OK;
  }

private:
  FolderIterator &walk_;
  bool opened_ = false;
};

// ---- construction and settings ---------------------------------------------------

FolderIterator::FolderIterator() { Initialise(); }

FolderIterator::FolderIterator(const std::atomic<bool> *abortFlag) : abortFlag_(abortFlag) {
  Initialise();
}

// The delegated constructor runs Initialise, which sets ldapPort to its default and
// selectedMailboxes to null. The body must therefore assign them afterwards; set any earlier, they
// would be lost.
FolderIterator::FolderIterator(const FolderIteratorParameters &parameters)
    : FolderIterator(parameters.processingScope, parameters.serverName, parameters.siteDN,
                     parameters.optionMask, parameters.mailboxScope, false,
                     parameters.settingsFolder, parameters.ldapServer, parameters.ldapPort) {
  abortFlag_ = parameters.abortFlag;
  ldapPort = parameters.ldapPort;
  selectedMailboxes = parameters.selectedMailboxes;
}

FolderIterator::FolderIterator(int processingScope, const SString &serverName,
                               const SString &siteDN, int optionMask, int mailboxScope,
                               bool directoryDiscovery, const SString &settingsFolder,
                               const SString &ldapServer, int discoveryLdapPort)
    : FolderIteratorDirectory(processingScope, serverName, siteDN, mailboxScope, directoryDiscovery,
                              settingsFolder, ldapServer, discoveryLdapPort),
      optionMask(optionMask) {
  Initialise();
}

FolderIterator::~FolderIterator() {
  if (addressBook)
    addressBook->Release();
}

// Runs from each constructor, after the base class and the member initialisers. It relies on
// processingScope, serverName and directoryDiscovery being set by then, and it leaves abortFlag_
// alone, so a flag given in an initialiser list survives.
void FolderIterator::Initialise() {
  session = nullptr;
  if (addressBook)
    addressBook->Release();
  addressBook = nullptr;
  allPublic = false;
  allPrivate = false;
  selectedMailboxes = nullptr;
  softDeletedPass = false;
  deletedItemsMode = kDeletedItemsNormalOnly;
  mailboxFailures = 0;
  folderFailures = 0;
  storeFailures = 0;
  // The folder list is wanted only for scopes 0 to 2, the ones IsReported tests. At this point
  // true means "may be used once loaded"; GetFolderList turns it to false when the list cannot be
  // completed.
  folderListValid = processingScope >= 0 && processingScope <= 2;
  ldapPort = kDefaultLdapPort;
  if (!serverName.empty() && !directoryDiscovery) {
    LoadDirectorySettings();
    LoadMailboxList();
  } else if (processingScope != kProcessingScopeNone) {
    // Discovery mode runs where nobody can answer a box: the line is only traced there.
    Trace(directoryDiscovery ? 1 : 0, "Integrity failure in FolderIterator::Initialise!!");
  }
  inPublicPhase = true;
  countingAll = false;
  publicFoldersFound = 0;
  publicFoldersListed = 0;
  mailboxIndex = 0;
  mailboxTotal = 0;
  storeIndex = 0;
  storeTotal = 0;
}

// Fills two containers: the map finds an entry by its upper-cased address, and the order vector
// keeps the sequence of the file, which ProcessSelectedMailboxes follows. A file that cannot be
// opened leaves both empty.
void FolderIterator::LoadMailboxList() {
  mailboxList.clear();
  mailboxListOrder.clear();
  platform::win::FileStream file;
  if (!file.open(mailboxListFile, platform::win::FileStream::Mode::Read))
    return;
  std::string sectionLine;
  // The first line is a section heading, not a mailbox, so it is read and dropped before the
  // entries are parsed.
  if (!file.readLine(sectionLine, kUserIdMaxFileLine + 2))
    return;
  // Bounded by the file: every round consumes at least one line.
  for (;;) {
    auto entry = std::make_unique<ExtendedUserId>();
    if (!entry->ReadFromFile(file))
      break;
    // When an address occurs twice, the later entry replaces the earlier one but keeps its place
    // in the order. Addresses a, b, A give the order A, B, with the third entry's data under A.
    // The count test has to precede the assignment, which creates the key.
    std::string key = upper(entry->Address);
    if (!mailboxList.count(key))
      mailboxListOrder.push_back(key);
    mailboxList[key] = std::move(entry);
  }
}

// The list is kept as a plain pointer, so the caller must keep it alive until the walk is over.
// Entry ids resolved during the walk are written into the caller's own entries. Null makes
// ProcessSelectedMailboxes use the mailbox list file instead.
void FolderIterator::SetProcessRange(
    bool allPublic, bool allPrivate, const ExchangeEntryId &rootFolderId, const SString &rootPath,
    std::vector<std::unique_ptr<ExtendedUserId>> *selectedMailboxes) {
  this->allPublic = allPublic;
  this->allPrivate = allPrivate;
  this->rootFolderId = rootFolderId;
  this->rootPath = rootPath;
  this->selectedMailboxes = selectedMailboxes;
  Trace(1,
        "FolderIterator::SetProcessRange all_public=%d all_private=%d root_id.size=%d "
        "root_path=%s ids=0x%x",
        allPublic ? 1 : 0, allPrivate ? 1 : 0, static_cast<int>(rootFolderId.GetSize()),
        rootPath.c_str(),
        static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(selectedMailboxes) & 0xFFFFFFFFu));
}

bool FolderIterator::CheckStoreOptions() {
  // A zero mask selects no mailbox. Otherwise one shared bit is enough: with mask 4, options 6
  // give 6 & 4 = 4 and pass, while options 3 give 0 and fail. The answer concerns currentMailbox,
  // which ProcessOneMailbox sets before it calls PreFoundMailbox, so the test can already be made
  // there.
  if (optionMask == 0)
    return false;
  auto found = mailboxList.find(upper(currentMailbox));
  int options = found == mailboxList.end() ? kUnlistedMailboxOptions : found->second->Options;
  return (options & optionMask) != 0;
}

// ---- the base callbacks ----------------------------------------------------------

bool FolderIterator::FoundStore(LPMDB store, const SString &name, bool isPublic, const SString *) {
  // The walks call this four-argument form. It drops the user object DN and passes the rest on, so
  // a derived class may override whichever of the two forms it needs.
  return FoundStore(store, name, isPublic);
}
// The defaults accept what they are given, so a derived class overrides only what interests it.
// False from FoundStore skips the folders of that store; false from FoundFolder ends the folder
// walk of the store, while the walk over the mailboxes goes on.
bool FolderIterator::FoundStore(LPMDB, const SString &, bool) { return true; }
bool FolderIterator::FoundFolder(LPMAPIFOLDER, const SString &, const SString &) { return true; }
bool FolderIterator::FoundMessage(LPSPropValue, ULONG, LPMAPIFOLDER) { return true; }
bool FolderIterator::FoundMessage(LPMESSAGE, LPMAPIFOLDER) { return true; }
bool FolderIterator::FoundAttachment(LPSPropValue, ULONG, LPMESSAGE) { return true; }
bool FolderIterator::FoundAttachment(LPATTACH, LPMESSAGE) { return true; }
bool FolderIterator::WantsWriteAccess() { return false; }
// Without a flag the walk cannot be aborted through this base version. The loops poll it between
// rows and between mailboxes, so an abort takes effect after the current callback has returned.
bool FolderIterator::ShouldIteratorAbort() { return abortFlag_ && abortFlag_->load(); }
bool FolderIterator::PreFoundMailbox() { return true; }

// ---- the store walks -------------------------------------------------------------

bool FolderIterator::IterateStores(LPMAPISESSION session) {
  this->session = session;
  // Held for the whole walk: the scope tests of public folders and the expansion of selected
  // mailboxes both use this address book.
  AddressBookHold book(*this);
  if (HRESULT hr = book.openBook(); FAILED(hr)) {
    Trace(1, "IterateStores:OpenAddressBook failed %x", hex(hr));
    return false;
  }
  ULONG size = 0;
  platform::mapi::MapiBuffer<ENTRYID> defaultId;
  if (HRESULT hr = HrMAPIFindDefaultMsgStore(session, &size, defaultId.put()); FAILED(hr)) {
    Trace(1, "FolderIterator::Iterate Stores unable to find default message store %x", hex(hr));
    ++storeFailures;
    return false; // no logon store: not one mailbox can be walked
  }
  inPublicPhase = true;
  // The result is deliberately not tested. A public store that fails or is not wanted does not
  // keep the mailboxes from being walked; failures show up in storeFailures and folderFailures.
  ProcessPublicStore();

  ComPtr<IMsgStore> logonStore;
  if (HRESULT hr = session->OpenMsgStore(0, size, defaultId.get(), nullptr,
                                         MDB_NO_DIALOG | MAPI_BEST_ACCESS, logonStore.put());
      FAILED(hr)) {
    Trace(1, "FolderIterator::IterateStores Unable to open default message store %x", hex(hr));
    ++storeFailures;
    return false;
  }
  inPublicPhase = false;
  bool walked = false;
  if (allPrivate) {
    // Set before the walk starts, so that callbacks see whether it covers all mailboxes or only a
    // selection.
    countingAll = true;
    walked = ProcessAllMailboxes(logonStore.get());
  } else {
    countingAll = false;
    walked = ProcessSelectedMailboxes(logonStore.get());
  }
  if (!walked)
    return false;
  // detach gives up the pointer's reference and releaseCounted releases it, which yields the
  // remaining count for the trace. On the early returns the ComPtr does the release itself.
  Trace(4, "FolderIterator Releasing default message store %d",
        static_cast<int>(releaseCounted(logonStore.detach())));
  return true;
}

bool FolderIterator::ProcessPublicStore() {
  Trace(1, "FolderIterator::ProcessPublicStore");
  // Steers the shared folder walk: scope tests, the folder list filter and the path rules in
  // IterateFolders all depend on it. ProcessOneMailbox switches it off again.
  publicStore = true;
  if (!allPublic && rootFolderId.GetSize() == 0) {
    Trace(1, "FolderIterator::ProcessPublicStore processing from folders but no folder defined "
             "so aborting");
    return false;
  }
  ComPtr<IMsgStore> store;
  if (HRESULT hr = SecureOpenPublicStore(session, store.put()); FAILED(hr)) {
    Trace(1, "FolderIterator::ProcessPublicStore failed to open the public store 0x%x", hex(hr));
    ++storeFailures;
    return false;
  }
  ComPtr<IMAPIFolder> root;
  if (allPublic) {
    Trace(1, "FolderIterator::ProcessPublicStore scan_all_public = TRUE");
    if (HRESULT hr = HrOpenExchangePublicFolders(store.get(), root.put()); FAILED(hr)) {
      Trace(1, "FolderIterator::ProcessPublicStore:HrOpenExchangePublicFolders Failed %x", hex(hr));
      ++storeFailures;
      return false;
    }
  } else {
    Trace(1, "FolderIterator::ProcessPublicStore scan_all_public = FALSE");
    ULONG type = 0;
    ComPtr<IUnknown> opened;
    HRESULT hr = store->OpenEntry(rootFolderId.GetSize(), rootFolderId.GetEntryId(), nullptr,
                                  MAPI_BEST_ACCESS, &type, opened.put());
    // OpenEntry opens whatever object the id names, so the type is checked before the object is
    // treated as a folder. A wrong type is turned into an error code and takes the common failure
    // path below.
    if (SUCCEEDED(hr) && type != MAPI_FOLDER)
      hr = MAPI_E_INVALID_ENTRYID;
    if (SUCCEEDED(hr))
      hr = opened->QueryInterface(IID_IMAPIFolder, root.putVoid());
    if (FAILED(hr)) {
      Trace(1, "FolderIterator::ProcessPublicStore Failed to open sub root %x", hex(hr));
      ++folderFailures;
      return false;
    }
  }
  if (folderListValid) {
    // The list is loaded once and reused while it has entries. Loading can clear folderListValid,
    // which is why the flag is tested again before the totals are taken from the list.
    if (serverFolderList.empty()) {
      Trace(1, "FolderIterator Getting folder List");
      GetFolderList(store.get());
    }
    if (folderListValid && allPublic) {
      // The totals are set only when the whole public tree is walked with a usable list. A walk
      // from a sub root reaches just part of the listed folders.
      countingAll = true;
      publicFoldersListed = static_cast<int>(serverFolderList.size());
      publicFoldersFound = 0;
    }
  }
  if (FoundStore(store.get(), kPublicFoldersStoreName, true, nullptr)) {
    SString parentPath;
    // IterateFolders expects the path of the parent, without the folder's own name. A rootPath of
    // "\A\B" gives "\A", "\A" gives "\", and a path without a backslash leaves the parent path
    // empty.
    size_t slash = rootPath.rfind('\\');
    if (slash == 0)
      parentPath = "\\";
    else if (slash != std::string::npos)
      parentPath = rootPath.substr(0, slash);
    // A public store is walked without an outbox id; the empty id switches off both outbox tests.
    IterateFolders(root.get(), parentPath, ExchangeEntryId(), false);
  } else {
    Trace(1, "FolderIterator found store returned false");
  }
  Trace(4, "FolderIterator release public root ref count %d",
        static_cast<int>(releaseCounted(root.detach())));
  Trace(4, "FolderIterator release public store ref count %d",
        static_cast<int>(releaseCounted(store.detach())));
  return true;
}

// Finds the entry id of a mailbox known only by its addresses: it logs on, reads the id of the
// mailbox owner and stores it in the entry itself. ConsiderMailbox is then given an entry that has
// an id.
bool FolderIterator::ResolveSelectedOwner(LPMDB logonStore, ExtendedUserId &entry) {
  TraceTimer timer;
  ComPtr<IMsgStore> mailbox;
  HRESULT hr = HrMailboxLogon(session, logonStore, const_cast<LPSTR>(entry.StoreDN.c_str()),
                              const_cast<LPSTR>(entry.Address.c_str()), mailbox.put());
  Trace(4, "TIME_TRACING:FolderIterator ProcessSelectedMailboxes time to Perform HrMailboxLogon=%s",
        timer.GetElapsedText().c_str());
  if (FAILED(hr)) {
    Trace(1, "FolderIterator::ProcessSelectedMailboxes failed to logon to mailbox '%s': error 0x%x",
          entry.Address.c_str(), hex(hr));
    return false;
  }
  ExchangePropertyArray props;
  // The property object is bound to the entry's own id, so Get writes straight into the entry and
  // nothing has to be copied afterwards.
  ExchangeEntryIdProperty owner(props, kOwnerEntryIdTag, entry.GetEntryId());
  bool read = props.Get(mailbox.get());
  // The mailbox is logged off before the result is judged, so success and failure share the same
  // clean-up. detach is needed because HrMailboxLogoff takes over the release.
  LPMDB raw = mailbox.detach();
  HrMailboxLogoff(&raw);
  if (!read || entry.GetEntryId().GetSize() == 0) {
    Trace(1, "FolderIterator::ProcessSelectedMailboxes failed to get entryid for mailbox '%s'",
          entry.Address.c_str());
    return false;
  }
  return true;
}

bool FolderIterator::ProcessSelectedMailboxes(LPMDB logonStore) {
  AddressBookHold book(*this);
  if (HRESULT hr = book.openBook(); FAILED(hr)) {
    Trace(1, "ProcessSelectedMailboxes:OpenAddressBook failed %x", hex(hr));
    return false;
  }
  // Hands each mailbox it finds back to this walk: its FoundMailbox calls ProcessOneMailbox.
  // Through it a distribution list in the selection becomes one call per member.
  FolderDlistIterator dlist(addressBook, logonStore, this);
  Trace(1, "FolderIterator Processing selected mailboxes");

  // Without a list from the caller the walk takes the mailbox list file's entries: the
  // walk was told to process the listed mailboxes.
  std::vector<std::unique_ptr<ExtendedUserId>> fromFile;
  std::vector<std::unique_ptr<ExtendedUserId>> *list = selectedMailboxes;
  if (!list) {
    // Entries are copied, so ids resolved below go into the copies and leave mailboxList as it was
    // read. fromFile must live as long as list points to it.
    for (const std::string &key : mailboxListOrder)
      fromFile.push_back(std::make_unique<ExtendedUserId>(*mailboxList[key]));
    list = &fromFile;
  }
  // An empty selection counts as failure, and IterateStores then returns false even if the public
  // store was walked.
  if (list->empty()) {
    Trace(1, "FolderIterator::ProcessSelectedMailboxes : no mailboxes to process");
    return false;
  }
  mailboxIndex = 0;
  // Counts the entries of the selection before distribution lists are expanded, whereas
  // mailboxIndex moves on with each mailbox handed to ProcessOneMailbox.
  mailboxTotal = static_cast<int>(list->size());
  for (auto &held : *list) {
    if (ShouldIteratorAbort())
      break;
    if (!held)
      continue;
    ExtendedUserId &entry = *held;
    // An entry known only by its addresses is found through its mailbox's owner.
    if (entry.GetEntryId().GetSize() == 0 && !ResolveSelectedOwner(logonStore, entry)) {
      ++mailboxFailures; // one stale entry never ends the walk of the rest
      continue;
    }
    // False is a failure only if the expansion was not stopped by an abort. A failed logon is not
    // counted twice: ProcessOneMailbox counts it itself, and FoundMailbox still returns true.
    if (!dlist.ConsiderMailbox(entry) && !dlist.WasStopped())
      ++mailboxFailures;
  }
  return true;
}

bool FolderIterator::ProcessAllMailboxes(LPMDB logonStore) {
  // The base class walk reports mailboxes through ProcessDirectoryMailbox, which has no parameter
  // for the logon store. The member carries it across that call and is cleared afterwards, so it
  // is valid only while the walk runs.
  directoryLogonStore_ = logonStore;
  bool walked = FolderIteratorDirectory::ProcessAllMailboxes();
  directoryLogonStore_ = nullptr;
  return walked;
}

bool FolderIterator::ProcessDirectoryMailbox(const SString &storeDN, const SString &mailboxDN,
                                             const SString &userObjectDN) {
  return ProcessOneMailbox(directoryLogonStore_, storeDN, mailboxDN, &userObjectDN);
}

bool FolderIterator::ProcessOneMailbox(LPMDB logonStore, const SString &storeDN,
                                       const SString &mailboxDN, const SString *userObjectDN) {
  Trace(1, "ProcessOneMailbox processing mailbox %d out of %d - '%s'", mailboxIndex, mailboxTotal,
        mailboxDN.c_str());
  // Both members describe the current mailbox to the callbacks and must be set before
  // PreFoundMailbox, the first of them. If it returns false, the mailbox is passed over without a
  // logon and without counting a failure.
  publicStore = false;
  currentMailbox = mailboxDN;
  if (PreFoundMailbox()) {
    TraceTimer timer;
    LPMDB mailbox = nullptr;
    HRESULT hr = HrMailboxLogon(session, logonStore, const_cast<LPSTR>(storeDN.c_str()),
                                const_cast<LPSTR>(mailboxDN.c_str()), &mailbox);
    Trace(4, "TIME_TRACING:FolderIterator time to perform HrMailboxLogon=%s",
          timer.GetElapsedText().c_str());
    if (FAILED(hr)) {
      Trace(1, "FolderIterator::ProcessOneMailbox failed to logon to mailbox: 0x%x", hex(hr));
      ++mailboxFailures;
    } else {
      ExchangeEntryId subtree;
      SString owner;
      ExchangePropertyArray props;
      ExchangeEntryIdProperty subtreeProp(props, kIpmSubtreeTag, subtree);
      ExchangeStringProperty ownerProp(props, kOwnerNameTag, owner);
      if (!props.Get(mailbox)) {
        Trace(1, "FolderIterator::ProcessOneMailbox failed to get mbox props");
        ++mailboxFailures;
      } else {
        // The outbox is read in a second request because a store may lack one. In the same array
        // as the subtree and owner, its absence would make the whole Get fail and the mailbox
        // count as failed.
        ExchangeEntryId outbox;
        ExchangePropertyArray outboxProps;
        ExchangeEntryIdProperty outboxProp(outboxProps, kOutboxTag, outbox);
        if (!outboxProps.Get(mailbox)) {
          Trace(4, "Above EEIP error for prop 35e20102 was expected - no outbox on store");
          // An empty id makes IterateFolders leave out its outbox tests, so the folders of such a
          // store are walked without an exception.
          outbox = ExchangeEntryId();
        }
        if (FoundStore(mailbox, owner, false, userObjectDN)) {
          ULONG type = 0;
          ComPtr<IUnknown> opened;
          ComPtr<IMAPIFolder> root;
          hr = mailbox->OpenEntry(subtree.GetSize(), subtree.GetEntryId(), nullptr,
                                  MAPI_BEST_ACCESS, &type, opened.put());
          if (SUCCEEDED(hr))
            hr = opened->QueryInterface(IID_IMAPIFolder, root.putVoid());
          if (FAILED(hr)) {
            Trace(1, "FolderIterator::ProcessOneMailbox:OpenEntry for root folder failed %x",
                  hex(hr));
            ++mailboxFailures;
          } else {
            // opened and root refer to the same folder. Dropping the first leaves root as the only
            // reference held here during the walk, and the count traced afterwards does not
            // include it.
            opened.reset();
            IterateFolders(root.get(), SString(), outbox, false);
            Trace(4, "FolderIterator release root folder ref count %d",
                  static_cast<int>(releaseCounted(root.detach())));
          }
        }
      }
      // Comes after the block that holds the root folder, so the folder is released before the
      // mailbox it belongs to is logged off.
      HrMailboxLogoff(&mailbox);
    }
  }
  ++mailboxIndex;
  // Failures are reported through mailboxFailures, not through the result, so one bad mailbox does
  // not stop the walk of the others.
  return true;
}

bool FolderIterator::IterateFromFolder(LPMAPISESSION session, LPMAPIFOLDER folder,
                                       const SString &parentPath, LPMDB store) {
  // Public is assumed until the support mask says otherwise; if the mask cannot be read, the
  // assumption stands. A mask of 0x4002 keeps it, since 0x4002 & 0x4000 is not zero, while 0x0002
  // makes the folder a mailbox folder.
  publicStore = true;
  ExchangeEntryId outbox;
  LONG mask = 0;
  ExchangePropertyArray maskProps;
  ExchangeLongProperty maskProp(maskProps, kSupportMaskTag, mask);
  if (!maskProps.Get(folder)) {
    Trace(1, "IterateFromFolder get support mask failed");
  } else if (!(mask & kPublicFoldersSupportBit)) {
    publicStore = false;
    // The store is needed only to find the outbox of a mailbox. Without it the walk goes on, but
    // no folder is recognised as the outbox.
    if (!store) {
      Trace(1, "IterateFromFolder given NULL mdb");
    } else {
      ExchangePropertyArray outboxProps;
      ExchangeEntryIdProperty outboxProp(outboxProps, kOutboxTag, outbox);
      if (!outboxProps.Get(store)) {
        Trace(1, "IterateFromFolder get optbox entryid failed");
        outbox = ExchangeEntryId();
      }
    }
  }
  this->session = session;
  AddressBookHold book(*this);
  if (HRESULT hr = book.openBook(); FAILED(hr)) {
    Trace(1, "IterateFromFolder:OpenAddressBook failed %x", hex(hr));
    return false;
  }
  if (folderListValid && serverFolderList.empty()) {
    ComPtr<IMsgStore> publicStoreObject;
    if (HRESULT hr = SecureOpenPublicStore(session, publicStoreObject.put()); FAILED(hr)) {
      Trace(1, "IterateFromFolder:HrOpenExchangePublicStore failed %x", hex(hr));
      ++storeFailures;
      return false;
    }
    // The result needs no test: on failure GetFolderList clears folderListValid, and
    // IterateFolders then walks without the list filter.
    GetFolderList(publicStoreObject.get());
  }
  countingAll = false;
  return IterateFolders(folder, parentPath, outbox, false);
}

// ---- the folder walk -------------------------------------------------------------

bool FolderIterator::IsReported(LPMAPIFOLDER folder, const SString &name) {
  // Decides only whether FoundFolder is called. The children of a folder that is not reported are
  // still visited, because each has a home and replicas of its own. Mailbox folders are outside
  // the scope test.
  if (!publicStore)
    return true;
  if (processingScope < 0 || processingScope > 2)
    return true;
  // Scope 2 accepts a folder with a replica in the site, wherever it is homed. Scopes 0 and 1 go
  // by its home: 0 compares the home server, 1 the home site, both ignoring case.
  if (processingScope == 2) {
    if (FolderHasReplicaInSite(folder, siteDN))
      return true;
    Trace(1, "IterateFolders:Skipping folder '%s' due to not replicated to this site",
          name.c_str());
    return false;
  }
  SString homeServer;
  SString homeSite;
  if (!Vosk_GetHomeServer(addressBook, folder, homeServer, homeSite, exchange2000)) {
    Trace(1, "IterateFolders:Skipping folder '%s' due to Vosk_GetHomeServer failed", name.c_str());
    return false;
  }
  if (processingScope == 0) {
    if (platform::iequals(homeServer, serverName))
      return true;
    Trace(1, "IterateFolders:Skipping folder '%s' due to being homed on server '%s'", name.c_str(),
          homeServer.c_str());
    return false;
  }
  if (platform::iequals(homeSite, siteDN))
    return true;
  Trace(1, "IterateFolders:Skipping folder '%s' due to being homed on site '%s'", name.c_str(),
        homeSite.c_str());
  return false;
}

// Whether a public folder's directory entry is in the server folder list. False when
// the entry or its address cannot be read.
bool FolderIterator::IsListedPublicFolder(LPSPropValue addressBookEntry, const SString &name,
                                          bool *listed) {
  ULONG type = 0;
  ComPtr<IUnknown> entry;
  HRESULT hr =
      addressBook
          ? addressBook->OpenEntry(addressBookEntry->Value.bin.cb,
                                   reinterpret_cast<LPENTRYID>(addressBookEntry->Value.bin.lpb),
                                   nullptr, 0, &type, entry.put())
          : MAPI_E_INVALID_PARAMETER;
  ComPtr<IMAPIProp> props;
  if (SUCCEEDED(hr))
    hr = entry->QueryInterface(IID_IMAPIProp, props.putVoid());
  if (FAILED(hr)) {
    Trace(1, "IterateFolders:OpenEntry for addressbook entry returned %x", hex(hr));
    return false;
  }
  // The address is the link between the folder tree and the list: GetFolderList stores the same
  // property, upper-cased, for each folder a server reports. A folder that cannot be looked up
  // returns false, which is different from one looked up and not listed.
  SString address;
  ExchangePropertyArray array;
  ExchangeStringProperty addressProp(array, kEmailAddressTag, address);
  if (!array.Get(props.get())) {
    Trace(1, "IterateFolders:Get for email addr failed");
    return false;
  }
  *listed = serverFolderList.count(upper(address)) != 0;
  if (*listed)
    ++publicFoldersFound;
  else
    Trace(1, "IterateFolders:NOT found folder '%s' in server list - skip", name.c_str());
  return true;
}

bool FolderIterator::IterateFolders(LPMAPIFOLDER folder, const SString &parentPath,
                                    const ExchangeEntryId &outboxId, bool skipThis) {
  SString name;
  {
    ExchangePropertyArray props;
    ExchangeStringProperty nameProp(props, kDisplayNameTag, name);
    if (!props.Get(folder)) {
      Trace(1, "IterateFolders:Get for folder name failed");
      // True means "go on with the siblings"; only false ends the walk. A folder whose name or
      // child table cannot be read therefore costs its own branch and nothing more.
      return true;
    }
  }
  if (!skipThis && IsReported(folder, name)) {
    TraceTimer timer;
    bool goOn = FoundFolder(folder, name, parentPath);
    Trace(4, "TIME_TRACING:IterateFolders time to call FoundFolder=%s",
          timer.GetElapsedText().c_str());
    if (!goOn)
      return false;
  }

  // Builds the path handed to the children. Parent "\" and name "A" give "\A"; parent "\A" and
  // name "B" give "\A\B". The root of a mailbox, which comes with an empty parent path, yields
  // just "\", so its own name does not appear in the paths.
  SString childPath = parentPath;
  if (!publicStore && childPath.empty())
    childPath = "\\";
  else if (childPath.size() == 1)
    childPath += name;
  else
    childPath += "\\" + name;

  ComPtr<IMAPITable> table;
  if (HRESULT hr = folder->GetHierarchyTable(0, table.put()); FAILED(hr)) {
    Trace(1, "IterateFolders:GetHierarchyTable returned %x - not treating as critical error",
          hex(hr));
    traceExtendedError(folder, hr);
    return true;
  }
  // PR_NULL fills the second column for mailboxes, so a row has two values in both cases and the
  // row test below holds for both. The order matters: the entry id is read as values[0], the
  // directory entry as values[1].
  SizedSPropTagArray(2, columns) = {
      2, {kEntryIdTag, publicStore ? kAddressBookEntryTag : kEmptyColumnTag}};
  if (HRESULT hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0); FAILED(hr)) {
    Trace(1, "IterateFolders:SetColumns returned %x", hex(hr));
    return true;
  }

  const ULONG openFlags = WantsWriteAccess() ? MAPI_BEST_ACCESS : 0;
  ExchangeTableAccess rows(table.get());
  while (!ShouldIteratorAbort() && rows.LoadNextRows()) {
    for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
      if (ShouldIteratorAbort())
        return true;
      LPSPropValue values = rows.GetProps(row);
      // When a value cannot be supplied, MAPI returns the column with an error type in its tag.
      // Checking for PT_BINARY keeps such a row from being read as an entry id.
      if (!values || rows.GetPropCount(row) < 2 || PROP_TYPE(values[0].ulPropTag) != PT_BINARY)
        continue;
      ExchangeEntryId childId(values[0].Value.bin.cb, values[0].Value.bin.lpb);

      bool skipChild = false;
      // The full tag is compared for the same reason: a folder without a directory entry carries
      // another tag here, misses the list filter and is opened as usual.
      if (publicStore && values[1].ulPropTag == kAddressBookEntryTag && folderListValid) {
        bool listed = false;
        if (!IsListedPublicFolder(&values[1], name, &listed)) {
          // Its scope cannot be told; the siblings after it still can.
          ++folderFailures;
          continue;
        }
        // Being unlisted suppresses only the report of this child. It is still opened and walked,
        // since folders below it may be on the list.
        skipChild = !listed;
      }
      if (outboxId.GetSize() && childId.IsEqual(outboxId)) {
        Trace(1, "IterateFolders:Skipping outbox folder");
        continue;
      }
      ULONG type = 0;
      ComPtr<IUnknown> opened;
      ComPtr<IMAPIFolder> child;
      HRESULT hr = folder->OpenEntry(childId.GetSize(), childId.GetEntryId(), nullptr, openFlags,
                                     &type, opened.put());
      if (SUCCEEDED(hr))
        hr = opened->QueryInterface(IID_IMAPIFolder, child.putVoid());
      if (FAILED(hr)) {
        if (hr == MAPI_E_NO_ACCESS)
          Trace(1, "IterateFolders:OpenEntry failed to open folder - skipping it");
        else
          Trace(1, "IterateFolders:OpenEntry returned %x", hex(hr));
        ++folderFailures;
        continue;
      }
      opened.reset();
      // One object can have entry ids that differ byte for byte, so the comparison with the
      // table's id may miss the outbox. The id read from the opened folder is therefore checked
      // again with IsSameObject.
      if (outboxId.GetSize()) {
        ExchangeEntryId openedId;
        ExchangePropertyArray idProps;
        ExchangeEntryIdProperty idProp(idProps, kEntryIdTag, openedId);
        if (idProps.Get(child.get()) && openedId.IsSameObject(outboxId)) {
          Trace(1, "IterateFolders:Outbox found so skiping!");
          continue;
        }
      }
      // False comes from a FoundFolder callback and is passed up through each level, which ends
      // the walk. An abort returns true instead and ends the walk because each level polls the
      // flag again.
      if (!IterateFolders(child.get(), childPath, outboxId, skipChild))
        return false;
    }
  }
  return true;
}

// ---- messages and attachments ----------------------------------------------------

bool FolderIterator::IterateFolderContents(LPMAPIFOLDER folder, bool openEach) {
  // Soft-deleted messages come first when both kinds are wanted. Normal-only mode runs just the
  // second pass, soft-only just the first, and another mode runs both. A pass that returns false
  // prevents the next.
  if (deletedItemsMode != kDeletedItemsNormalOnly && !IterateMessages(folder, openEach, true))
    return false;
  if (deletedItemsMode != kDeletedItemsSoftOnly && !IterateMessages(folder, openEach, false))
    return false;
  return true;
}

bool FolderIterator::IterateMessages(LPMAPIFOLDER folder, bool openEach, bool softDeleted) {
  // Tells the FoundMessage callbacks which pass they are in. PassEnd clears the flag in its
  // destructor, so none of the returns below can leave it set.
  softDeletedPass = softDeleted;
  struct PassEnd {
    bool &flag;
    ~PassEnd() { flag = false; }
  } passEnd{softDeletedPass};

  ComPtr<IMAPITable> table;
  if (HRESULT hr = folder->GetContentsTable(softDeleted ? SHOW_SOFT_DELETES : 0, table.put());
      FAILED(hr)) {
    Trace(1, "IterateMessages:GetContentsTable failed 0x%x - not treating as critical error",
          hex(hr));
    traceExtendedError(folder, hr);
    return true;
  }
  // Soft-deleted messages need the flag twice: for the contents table to list them and again for
  // OpenEntry to open them.
  const ULONG openFlags = MAPI_BEST_ACCESS | (softDeleted ? SHOW_SOFT_DELETES : 0);
  ExchangeTableAccess rows(table.get());
  while (!ShouldIteratorAbort() && rows.LoadNextRows()) {
    for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
      if (ShouldIteratorAbort())
        return true;
      LPSPropValue values = rows.GetProps(row);
      ULONG count = rows.GetPropCount(row);
      // Without openEach the callback gets the row's properties and no message is opened, which
      // spares a server call per message.
      if (!openEach) {
        if (!FoundMessage(values, count, folder)) {
          Trace(4, "IterateMessages:FoundMessage with props returned FALSE");
          return false;
        }
        continue;
      }
      ExchangeEntryId id;
      rows.GetEntryId(row, id);
      ULONG type = 0;
      ComPtr<IUnknown> opened;
      ComPtr<IMessage> message;
      HRESULT hr =
          folder->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, openFlags, &type, opened.put());
      if (SUCCEEDED(hr))
        hr = opened->QueryInterface(IID_IMessage, message.putVoid());
      if (FAILED(hr)) {
        Trace(1, "IterateMessages:OpenEntry for message failed %x", hex(hr));
        // A message that cannot be opened ends the pass with false, whereas IterateFolders counts
        // a folder that fails to open and moves on to the next.
        return false;
      }
      opened.reset();
      if (!FoundMessage(message.get(), folder)) {
        Trace(4, "IterateMessages:FoundMessage with msg returned FALSE");
        return false;
      }
    }
  }
  return true;
}

bool FolderIterator::IterateAttachments(LPMESSAGE message, bool openEach) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = message->GetAttachmentTable(0, table.put()); FAILED(hr)) {
    Trace(1, "IterateAttachments:GetContentsTable failed %x", hex(hr));
    // A missing attachment table is a failure here, unlike the contents table in IterateMessages,
    // where the walk carries on.
    return false;
  }
  ExchangeTableAccess rows(table.get());
  while (!ShouldIteratorAbort() && rows.LoadNextRows()) {
    for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
      if (ShouldIteratorAbort())
        return true;
      LPSPropValue values = rows.GetProps(row);
      ULONG count = rows.GetPropCount(row);
      if (!openEach) {
        if (!FoundAttachment(values, count, message)) {
          Trace(1, "IterateAttachments:FoundAttachment with props returned FALSE");
          return false;
        }
        continue;
      }
      // No column set is chosen for this table, so the attachment number is searched by its tag
      // and not by position. A row without it becomes MAPI_E_NOT_FOUND and ends the walk like a
      // failed open.
      LPSPropValue number = nullptr;
      for (ULONG i = 0; i < count; ++i)
        if (values[i].ulPropTag == kAttachNumTag)
          number = &values[i];
      ComPtr<IAttach> attachment;
      HRESULT hr = number ? message->OpenAttach(static_cast<ULONG>(number->Value.l), nullptr,
                                                MAPI_BEST_ACCESS, attachment.put())
                          : MAPI_E_NOT_FOUND;
      if (FAILED(hr)) {
        Trace(1, "IterateAttachments:OpenAttach for message failed %x", hex(hr));
        return false;
      }
      if (!FoundAttachment(attachment.get(), message)) {
        Trace(1, "IterateAttachments:FoundAttachment with msg returned FALSE");
        return false;
      }
    }
  }
  return true;
}

// ---- the server folder list ------------------------------------------------------

bool FolderIterator::GetFolderList(LPMDB publicStoreObject) {
  ComPtr<IExchangeManageStore> manage;
  if (HRESULT hr = publicStoreObject->QueryInterface(IID_IExchangeManageStore, manage.putVoid());
      FAILED(hr)) {
    Trace(1, "GetFolderList:QueryInterface returned %x", hex(hr));
    // An invalid list switches the filter in IterateFolders off. Public folders are then judged by
    // the scope test alone, not dropped for being absent from a list that could not be built.
    folderListValid = false;
    return false;
  }
  std::vector<SString> servers;
  if (!GetFolderListServers(servers)) {
    folderListValid = false;
    return false;
  }
  int processed = 0;
  for (const SString &server : servers) {
    ComPtr<IMAPITable> table;
    HRESULT hr =
        manage->GetPublicFolderTable(const_cast<LPSTR>(server.c_str()), table.put(), MDB_IPM);
    if (FAILED(hr)) {
      Trace(1, "GetFolderList:GetPublicFolderTable returned %x - skipping server", hex(hr));
      // One unreadable server spoils the whole list: folders found only there would look unlisted
      // and go unreported. Reading stops, and the entries already collected are ignored because
      // the flag is false.
      folderListValid = false;
      break;
    }
    SizedSPropTagArray(1, columns) = {1, {kEmailAddressTag}};
    if (FAILED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0))) {
      Trace(1, "GetFolderList:SetColumns failed - skipping server");
      folderListValid = false;
      break;
    }
    int onServer = 0;
    ExchangeTableAccess rows(table.get());
    bool complete = false;
    while (!complete && rows.LoadNextRows()) {
      for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
        LPSPropValue values = rows.GetProps(row);
        if (!values || rows.GetPropCount(row) < 1 || values[0].ulPropTag != kEmailAddressTag) {
          Trace(1, "GetFolderList:PR_EMAIL_ADDRESS not present");
          complete = true;
          break;
        }
        Trace(4, "GetFolderList:folder=%s", values[0].Value.lpszA);
        // A folder replicated to several servers is reported by each of them, and the set keeps it
        // once. Two servers with three folders each, two of them shared, give onServer 3 and 3 but
        // four entries in the list.
        serverFolderList.insert(upper(values[0].Value.lpszA));
        ++onServer;
      }
    }
    ++processed;
    Trace(3, "GetFolderList:Got %d folders on this server, %d unique folders so far", onServer,
          static_cast<int>(serverFolderList.size()));
  }
  Trace(2, "Done GetFolderList - processed %d servers, list is %s", processed,
        folderListValid ? "valid" : "invalid");
  return folderListValid;
}

// ---- the home server of a public folder ------------------------------------------

bool FolderHasReplicaInSite(LPMAPIFOLDER folder, const SString &siteDN) {
  ExchangeEntryId replicas;
  ExchangePropertyArray props;
  ExchangeEntryIdProperty replicaProp(props, kReplicaListTag, replicas);
  if (!folder || !props.Get(folder))
    return false;
  // The character after the site DN must be a slash, so that one site name is not taken for the
  // start of another. Site "/O=Org/OU=Site" has 14 characters; "/O=Org/OU=Site/CN=X" has a slash
  // at index 14 and matches, "/O=Org/OU=Site2/CN=X" has a '2' and does not. The size test comes
  // first and keeps the index in range.
  for (const std::string &entry : ParseReplicaList(replicas)) {
    if (entry.size() > siteDN.size() && entry[siteDN.size()] == '/' &&
        _strnicmp(entry.c_str(), siteDN.c_str(), siteDN.size()) == 0)
      return true;
  }
  return false;
}

bool Vosk_GetHomeServer(LPADRBOOK addressBook, LPMAPIFOLDER folder, SString &server, SString &site,
                        int exchange2000) {
  // Cleared first, so a false return does not leave the result of an earlier folder behind. The
  // parse failures further down clear the server again for the same reason.
  server.clear();
  site.clear();
  if (exchange2000) {
    SString replicaServer;
    SString name;
    ExchangeEntryId list;
    ExchangePropertyArray props;
    ExchangeStringProperty serverProp(props, kReplicaServerTag, replicaServer);
    ExchangeStringProperty nameProp(props, kDisplayNameTag, name);
    ExchangeEntryIdProperty listProp(props, kReplicaListTag, list);
    if (!props.Get(folder))
      return false;
    std::vector<std::string> entries = ParseReplicaList(list);
    if (entries.empty())
      return false;
    // The first replica is taken as the home.
    // "/O=Org/OU=Site/CN=CONFIGURATION/CN=SERVERS/CN=SRV1/CN=X" gives server "SRV1" and site
    // "/O=Org/OU=Site". If no slash follows the server name, the rest of the entry is the name.
    const std::string &first = entries.front();
    if (size_t at = first.find(kServersMarker); at != std::string::npos) {
      size_t start = at + std::strlen(kServersMarker);
      size_t end = first.find('/', start);
      server = first.substr(start, end == std::string::npos ? std::string::npos : end - start);
      site = first.substr(0, at);
      return true;
    }
    // Reached when the first entry does not contain the marker in exactly this case. Both sides
    // are upper-cased for the search, but the site is cut from the original entry; that works
    // because upper does not change the length.
    std::string wanted = std::string(kServersMarker) + upper(replicaServer);
    for (const std::string &entry : entries) {
      std::string loud = upper(entry);
      if (size_t at = loud.find(wanted); at != std::string::npos) {
        server = replicaServer;
        site = entry.substr(0, at);
        break;
      }
    }
    // True even if no entry matched; server and site are then empty, and it is the comparison in
    // IsReported that decides about the folder.
    return true;
  }

  ExchangeEntryId abEntry;
  {
    ExchangePropertyArray props;
    ExchangeEntryIdProperty abProp(props, kAddressBookEntryTag, abEntry);
    if (!props.Get(folder)) {
      Trace(4, "Vosk_GetHomeServer:Get for addressbook entry failed");
      return false;
    }
  }
  ULONG type = 0;
  ComPtr<IUnknown> entry;
  HRESULT hr = addressBook ? addressBook->OpenEntry(abEntry.GetSize(), abEntry.GetEntryId(),
                                                    nullptr, 0, &type, entry.put())
                           : MAPI_E_INVALID_PARAMETER;
  ComPtr<IMAPIProp> entryProps;
  if (SUCCEEDED(hr))
    hr = entry->QueryInterface(IID_IMAPIProp, entryProps.putVoid());
  if (FAILED(hr)) {
    Trace(1, "Vosk_GetHomeServer:OpenEntry from addressbook failed 0x%x", hex(hr));
    return false;
  }
  SString homeMta;
  SString address;
  {
    ExchangePropertyArray props;
    ExchangeStringProperty mtaProp(props, kHomeMtaTag, homeMta, "");
    ExchangeStringProperty addressProp(props, kEmailAddressTag, address, "");
    // The result is ignored because one of the two properties is enough. Both have an empty
    // default, and the test that follows fails only when neither has text.
    props.Get(entryProps.get());
    if (homeMta.empty() && address.empty()) {
      Trace(1, "Vosk_GetHomeServer:Get for DN or e-mail addr from addressbook failed");
      return false;
    }
  }
  // The home MTA is preferred because it names the server. With only the address, the site can
  // still be derived but the server stays empty, so a test by home site works and one by home
  // server has no name to compare.
  const SString &dn = homeMta.empty() ? address : homeMta;
  if (!homeMta.empty()) {
    size_t slash = homeMta.rfind('/');
    if (slash == std::string::npos) {
      Trace(1, "Vosk_GetHomeServer parse failed 1");
      return false;
    }
    // The server is the component before the last one. For
    // "/O=Org/OU=Site/CN=CONFIGURATION/CN=SERVERS/CN=SRV1/CN=X", cutting at the last slash leaves
    // a text ending in "/CN=SRV1", and what follows its last '=' is "SRV1".
    std::string before = homeMta.substr(0, slash);
    size_t equals = before.rfind('=');
    if (equals == std::string::npos) {
      Trace(1, "Vosk_GetHomeServer parse failed 2");
      return false;
    }
    server = before.substr(equals + 1);
  }
  // The site DN is the first two components: the search passes two '=' signs and cuts at the next
  // slash. "/O=Org/OU=Site/CN=X" gives "/O=Org/OU=Site". A DN with no third component has no such
  // slash and is rejected.
  size_t first = dn.find('=');
  if (first == std::string::npos) {
    server.clear();
    Trace(1, "Vosk_GetHomeServer parse failed 3");
    return false;
  }
  size_t second = dn.find('=', first + 1);
  if (second == std::string::npos) {
    server.clear();
    Trace(1, "Vosk_GetHomeServer parse failed 4");
    return false;
  }
  size_t slash = dn.find('/', second + 1);
  if (slash == std::string::npos) {
    server.clear();
    Trace(1, "Vosk_GetHomeServer parse failed 5");
    return false;
  }
  site = dn.substr(0, slash);
  return true;
}
