// platform/hosts/automation_host/mapi_objects.cpp - sessions, messages and attachments by name

#include "platform/hosts/automation_host/mapi_objects.h"

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace automation_host {
namespace {

using platform::fail;
using platform::Result;
using platform::com::ComPtr;

// The prefix ends in its colon, so what follows strlen of it is the first field. The three
// prefixes are told apart by startsWith alone, and none is the start of another.
constexpr char kSessionWord[] = "mapi-session:";
constexpr char kMessageWord[] = "mapi-message:";
constexpr char kAttachmentWord[] = "mapi-attachment:";

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// The first `count` ":"-separated fields of `text`, then the rest as one more field.
bool splitFields(const std::string &text, size_t count, std::vector<std::string> *fields) {
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t colon = text.find(':', from);
    if (colon == std::string::npos)
      return false;
    fields->push_back(text.substr(from, colon - from));
    from = colon + 1;
  }
  fields->push_back(text.substr(from));
  return true;
}

// Walks down from the mailbox's root one name at a time, looking each name up in the folder
// reached so far. An empty path gives the root folder itself.
Result<ComPtr<IMAPIFolder>> openFolder(IMsgStore *store, const std::string &path) {
  ULONG type = 0;
  ComPtr<IUnknown> opened;
  // An entry ID of no bytes asks the store for its root folder.
  HRESULT hr = store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, opened.put());
  ComPtr<IMAPIFolder> folder;
  if (SUCCEEDED(hr))
    hr = opened.as(folder);
  if (FAILED(hr))
    return fail(hr, "automation_host: the mailbox's root folder cannot be opened");
  size_t from = 0;
  while (from < path.size()) {
    size_t slash = path.find('/', from);
    std::string name =
        path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // For "Top of Information Store/Inbox" the slash is at 24, so the first name is those 24
    // characters and the next search starts at 25. Without a further slash `from` becomes the
    // path's size, which ends the loop.
    from = slash == std::string::npos ? path.size() : slash + 1;
    // Leading, doubled and trailing slashes give empty names, which are skipped.
    if (name.empty())
      continue;
    ULONG size = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    hr = HrMAPIFindFolder(folder.get(), name.c_str(), &size, id.put());
    ComPtr<IUnknown> child;
    if (SUCCEEDED(hr))
      hr = folder->OpenEntry(size, id.get(), nullptr, MAPI_BEST_ACCESS, &type, child.put());
    ComPtr<IMAPIFolder> next;
    if (SUCCEEDED(hr))
      hr = child.as(next);
    if (FAILED(hr))
      return fail(hr, "automation_host: no folder '" + name + "' in " + path);
    folder = next;
  }
  return folder;
}

} // namespace

// The maps are cleared here by hand because members are destroyed only after this body has run,
// and by then MAPIUninitialize would already have been called with objects still held.
MapiObjects::~MapiObjects() {
  attachments_.clear();
  messages_.clear();
  sessions_.clear();
  if (started_)
    MAPIUninitialize();
}

bool MapiObjects::isObjectWord(const std::string &word) {
  return startsWith(word, kSessionWord) || startsWith(word, kMessageWord) ||
         startsWith(word, kAttachmentWord);
}

// One logon for each profile, shared by every later word that names it. A failed logon is not
// remembered, so the next word with that profile tries again.
Result<ComPtr<IMAPISession>> MapiObjects::session(const std::string &profile) {
  if (auto found = sessions_.find(profile); found != sessions_.end())
    return found->second;
  if (!started_) {
    if (HRESULT hr = MAPIInitialize(nullptr); FAILED(hr))
      return fail(hr, "automation_host: MAPIInitialize failed");
    // Set before the logon, so that the destructor balances MAPIInitialize even when no session
    // could be opened.
    started_ = true;
  }
  ComPtr<IMAPISession> opened;
  HRESULT hr = MAPILogonEx(0, const_cast<LPSTR>(profile.c_str()), nullptr,
                           MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, opened.put());
  if (FAILED(hr))
    return fail(hr, "automation_host: logon to profile '" + profile + "' failed");
  sessions_[profile] = opened;
  return opened;
}

// Finds the message by reading the folder's whole contents table and comparing subjects exactly.
// The result is kept under profile, folder and subject, so an attachment's parent and a message
// word for the same message share one object and its unsaved changes.
Result<ComPtr<IMessage>> MapiObjects::message(const std::string &profile,
                                              const std::string &folderPath,
                                              const std::string &subject) {
  // save() reaches this entry through messageOfAttachment_, so object() must build its key in this
  // same form.
  std::string key = profile + ":" + folderPath + ":" + subject;
  if (auto found = messages_.find(key); found != messages_.end())
    return found->second;
  auto logon = session(profile);
  if (!logon)
    return logon.failure();
  ComPtr<IMsgStore> store;
  if (HRESULT hr = HrOpenExchangePrivateStore(logon->get(), store.put()); FAILED(hr))
    return fail(hr, "automation_host: the mailbox of profile '" + profile + "' cannot be opened");
  auto folder = openFolder(store.get(), folderPath);
  if (!folder)
    return folder.failure();
  ComPtr<IMAPITable> table;
  if (HRESULT hr = (*folder)->GetContentsTable(0, table.put()); FAILED(hr))
    return fail(hr, "automation_host: the contents of " + folderPath + " cannot be read");
  // The order matters: the loop below reads the subject from lpProps[0] and the entry ID from
  // lpProps[1].
  SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT, PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  if (HRESULT hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                  nullptr, 0, &rows);
      FAILED(hr))
    return fail(hr, "automation_host: the contents of " + folderPath + " cannot be read");
  // Stays the answer when no row matches, an empty folder included.
  HRESULT hr = MAPI_E_NOT_FOUND;
  ComPtr<IMessage> opened;
  for (ULONG i = 0; i < rows->cRows && !opened; ++i) {
    const SRow &row = rows->aRow[i];
    // A property that a row lacks comes back with an error type in its tag, so comparing the full
    // tags keeps the union from being read as the wrong kind.
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_SUBJECT ||
        row.lpProps[1].ulPropTag != PR_ENTRYID || subject != row.lpProps[0].Value.lpszA)
      continue;
    ULONG type = 0;
    ComPtr<IUnknown> entry;
    const SBinary &id = row.lpProps[1].Value.bin;
    // When a matching message can't be opened, `opened` stays null and the search goes on with the
    // next row. The last failure is reported if nothing later succeeds.
    hr = store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_BEST_ACCESS,
                          &type, entry.put());
    if (SUCCEEDED(hr))
      hr = entry.as(opened);
  }
  // `id` points into these rows, so they are freed only after the loop.
  FreeProws(rows);
  if (FAILED(hr))
    return fail(hr, "automation_host: no message '" + subject + "' in " + folderPath);
  messages_[key] = opened;
  return opened;
}

// Returns the object as IUnknown, while the maps hold it under its own interface for the rest of
// the run.
Result<ComPtr<IUnknown>> MapiObjects::object(const std::string &word) {
  std::vector<std::string> fields;
  if (startsWith(word, kSessionWord)) {
    auto opened = session(word.substr(std::strlen(kSessionWord)));
    if (!opened)
      return opened.failure();
    return ComPtr<IUnknown>(opened->get());
  }
  if (startsWith(word, kMessageWord)) {
    if (!splitFields(word.substr(std::strlen(kMessageWord)), 2, &fields))
      return fail(E_INVALIDARG, "automation_host: not PROFILE:FOLDER:SUBJECT: " + word);
    auto opened = message(fields[0], fields[1], fields[2]);
    if (!opened)
      return opened.failure();
    return ComPtr<IUnknown>(opened->get());
  }
  // Three fields are split off here, so "p:0:Inbox:Hi" gives profile "p", number "0", folder
  // "Inbox" and subject "Hi".
  if (!startsWith(word, kAttachmentWord) ||
      !splitFields(word.substr(std::strlen(kAttachmentWord)), 3, &fields))
    return fail(E_INVALIDARG, "automation_host: not PROFILE:N:FOLDER:SUBJECT: " + word);
  // Keyed by the whole word, so a repeated word gets the same attachment with its unsaved changes.
  if (auto found = attachments_.find(word); found != attachments_.end())
    return ComPtr<IUnknown>(found->second.get());
  char *end = nullptr;
  unsigned long number = std::strtoul(fields[1].c_str(), &end, 10);
  if (fields[1].empty() || *end != 0)
    return fail(E_INVALIDARG, "automation_host: not an attachment number: " + fields[1]);
  auto parent = message(fields[0], fields[2], fields[3]);
  if (!parent)
    return parent.failure();
  ComPtr<IAttach> attachment;
  if (HRESULT hr = (*parent)->OpenAttach(static_cast<ULONG>(number), nullptr, MAPI_BEST_ACCESS,
                                         attachment.put());
      FAILED(hr))
    return fail(hr, "automation_host: no attachment " + fields[1] + " of '" + fields[3] + "'");
  attachments_[word] = attachment;
  // Leaves out the attachment number, which gives exactly the key message() stored the parent
  // under.
  messageOfAttachment_[word] = fields[0] + ":" + fields[2] + ":" + fields[3];
  return ComPtr<IUnknown>(attachment.get());
}

// A session has nothing to save and is refused. A word not used before is opened first, then
// saved.
HRESULT MapiObjects::save(const std::string &word) {
  if (!startsWith(word, kMessageWord) && !startsWith(word, kAttachmentWord))
    return E_INVALIDARG;
  // Must come before the map lookups below: once it succeeds, the attachment, its message and the
  // link between them are all in the maps, so operator[] finds them and adds no null entry.
  auto opened = object(word);
  if (!opened)
    return opened.code();
  if (startsWith(word, kMessageWord)) {
    ComPtr<IMessage> message;
    HRESULT hr = opened->as(message);
    return FAILED(hr) ? hr : message->SaveChanges(KEEP_OPEN_READWRITE);
  }
  if (HRESULT hr = attachments_[word]->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr))
    return hr;
  // An attachment's changes reach the store only when its message is saved too, so the message
  // comes second, and not at all if the attachment failed.
  return messages_[messageOfAttachment_[word]]->SaveChanges(KEEP_OPEN_READWRITE);
}

} // namespace automation_host
