// platform/hosts/webmail_host/webmail_host_mailbox.cpp - a user's own mailbox, as the web-mail pages read it

#include "platform/hosts/webmail_host/webmail_host_mailbox.h"

#include "common/CompDec.h"
#include "common/ExchangeProfile.h"
#include "common/ProductTags.h"

#include "platform/base/time.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace webmail_host {

namespace {

using platform::com::ComPtr;
using platform::fail;

// Opens one user's mailbox through MAPI with a temporary profile and serves its folders, messages,
// attachments and drafts. Message ids travel as hex text, and each one coming back is decoded and
// opened in one place, which refuses messages outside the three known folders. Attachments leave
// as a stream, as an open file without a name, or as archive bytes that extractArchive must still
// inflate. Drafts are created empty, filled by saving their fields, and sent only after the same
// save has succeeded. MAPI results are copied into plain strings before their buffers are freed.
std::string hrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// Built from pointer and length because an entry id may contain zero bytes. The property's type is
// not checked, so the caller must pass a binary one.
std::string binaryOf(const SPropValue& prop) {
  return std::string(reinterpret_cast<const char*>(prop.Value.bin.lpb), prop.Value.bin.cb);
}

// The whole tag is compared, type included. MAPI returns a property it cannot give under the same
// id with type PT_ERROR, so that one does not match and the text stays empty.
std::string textOf(const SPropValue* props, ULONG count, ULONG tag) {
  for (ULONG i = 0; i < count; ++i)
    if (props[i].ulPropTag == tag && props[i].Value.lpszA)
      return props[i].Value.lpszA;
  return {};
}

// The pointer leads into the given array and is valid only as long as that array is.
const SPropValue* propOf(const SPropValue* props, ULONG count, ULONG tag) {
  for (ULONG i = 0; i < count; ++i)
    if (props[i].ulPropTag == tag)
      return &props[i];
  return nullptr;
}

// The time stays in UTC, as FILETIME holds it. Each part is zero-padded and the largest unit comes
// first, so comparing two texts compares the times; messages() sorts by that.
std::string timeText(const FILETIME& time) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&time, &st))
    return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute);
  return text;
}

// Frees the rows and their property arrays on every way out of a function, so pointers from propOf
// must not outlive it.
class RowSet {
public:
  ~RowSet() {
    if (rows)
      FreeProws(rows);
  }
  LPSRowSet rows = nullptr;
};

// A file of the private folder, opened and then unlinked: the caller holds only the fd.
platform::Result<AttachmentData> unnamedFile(const std::string& path, const std::string& name) {
  AttachmentData data;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  data.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (data.file.get() < 0)
    return fail(E_FAIL, "cannot open the attachment's work file");
  ::unlink(path.c_str());
  // Seeking to the end gives the size; the second seek puts the offset back so that reading starts
  // at the first byte.
  off_t size = ::lseek(data.file.get(), 0, SEEK_END);
  if (size < 0 || ::lseek(data.file.get(), 0, SEEK_SET) != 0)
    return fail(E_FAIL, "cannot read the attachment's work file");
  data.size = static_cast<std::uint64_t>(size);
  data.name = name;
  return data;
}

} // namespace

std::string hexOfBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned, since a negative char shifted right would index before the
  // digits. Byte 0x3F gives "3F".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// An empty result means the text was not valid hex; both digit cases are accepted.
std::string bytesOfHex(const std::string& hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  // An odd length cannot be whole bytes, and 1024 digits bound the result to 512 bytes.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 1024)
    return {};
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return {};
    // For "3F" the digits are 3 and 15, so the byte is 3 * 16 + 15 = 63.
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

platform::Result<std::unique_ptr<UserMailbox>> UserMailbox::open(const std::string& profilePrefix,
                                                                  const std::string& server,
                                                                  const std::string& alias,
                                                                  const std::string& legacyDn) {
  std::unique_ptr<UserMailbox> box(new UserMailbox());
  std::string profile = CreateTempProfileName(profilePrefix);
  // The directory name when the directory gives one, else the alias for the store's
  // own lookup (an unresolved name without "=").
  HRESULT hr = VoskCommon::CreateExchangeProfile(profile, server, "", alias,
                                                 legacyDn.empty() ? alias : legacyDn);
  if (FAILED(hr))
    return fail(hr, "the user's profile could not be made (" + hrText(hr) + ")");
  // Set only once the profile exists. From here on the destructor removes it, also when a later
  // step fails and box is dropped.
  box->profile_ = profile;
  // MAPI_NEW_SESSION keeps this logon apart from a session the process may already share, and
  // MAPI_EXPLICIT_PROFILE binds it to the profile just made.
  hr = MAPILogonEx(0, box->profile_.data(), nullptr,
                   MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL | MAPI_EXPLICIT_PROFILE,
                   box->session_.put());
  // Each step runs only if the one before succeeded, so hr ends up holding the first failure.
  if (SUCCEEDED(hr))
    hr = HrOpenExchangePrivateStore(box->session_.get(), box->store_.put());
  if (SUCCEEDED(hr))
    hr = box->session_->OpenAddressBook(0, nullptr, 0, box->addressBook_.put());
  if (FAILED(hr))
    return fail(hr, "the user's mailbox could not be opened (" + hrText(hr) + ")");
  return box;
}

// The order matters: the objects opened through the session go first, then the session is logged
// off and released, and only then is its profile removed.
UserMailbox::~UserMailbox() {
  addressBook_ = nullptr;
  store_ = nullptr;
  if (session_)
    session_->Logoff(0, 0, 0);
  session_ = nullptr;
  if (!profile_.empty())
    Vosk_RemoveProfile(profile_);
}

platform::Result<ComPtr<IMAPIFolder>> UserMailbox::folder(const std::string& name) {
  // Only the three known names pass, so a name taken from a request cannot reach another folder of
  // the mailbox.
  if (name != kFolderInbox && name != kFolderDrafts && name != kFolderSent)
    return fail(MAPI_E_NOT_FOUND, "no such folder");
  LPSPropValue subtree = nullptr;
  // The IPM subtree is the top of the folders a user sees; the store's own root lies above it.
  HRESULT hr = HrGetOneProp(store_.get(), PR_IPM_SUBTREE_ENTRYID, &subtree);
  if (FAILED(hr))
    return fail(hr, "the mailbox has no top folder");
  ULONG type = 0;
  ComPtr<IMAPIFolder> top;
  hr = store_->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                         nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(top.put()));
  // Freed before the result is checked, so the failing path does not leak it; the id of the found
  // folder is handled the same way below.
  MAPIFreeBuffer(subtree);
  if (FAILED(hr))
    return fail(hr, "the top folder did not open");
  ULONG size = 0;
  LPENTRYID id = nullptr;
  // Searches by display name among the direct children of the top folder. It allocates the id,
  // which has to be freed here.
  hr = HrMAPIFindFolder(top.get(), const_cast<LPTSTR>(name.c_str()), &size, &id);
  if (FAILED(hr))
    return fail(hr, "the folder " + name + " is missing");
  ComPtr<IMAPIFolder> found;
  hr = store_->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type,
                         reinterpret_cast<LPUNKNOWN*>(found.put()));
  MAPIFreeBuffer(id);
  if (FAILED(hr))
    return fail(hr, "the folder " + name + " did not open");
  return found;
}

platform::Result<std::vector<MessageSummary>> UserMailbox::messages(const std::string& name) {
  auto opened = folder(name);
  if (!opened)
    return opened.failure();
  ComPtr<IMAPITable> contents;
  HRESULT hr = opened.value()->GetContentsTable(0, contents.put());
  if (FAILED(hr))
    return fail(hr, "the folder's contents did not open");
  // The leading 6 is the count MAPI reads and must match the number of tags, as must the array
  // size.
  SizedSPropTagArray(6, columns) = {6,
                                    {PR_ENTRYID, PR_SUBJECT, PR_SENDER_NAME,
                                     PR_MESSAGE_DELIVERY_TIME, PR_HASATTACH,
                                     PR_CLIENT_SUBMIT_TIME}};
  RowSet rows;
  // A row limit of 0 means no limit, so the whole folder is read into memory at once.
  hr = HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                      nullptr, 0, &rows.rows);
  if (FAILED(hr))
    return fail(hr, "the folder's contents could not be read");
  std::vector<MessageSummary> list;
  for (ULONG i = 0; rows.rows && i < rows.rows->cRows; ++i) {
    const SPropValue* props = rows.rows->aRow[i].lpProps;
    ULONG count = rows.rows->aRow[i].cValues;
    const SPropValue* id = propOf(props, count, PR_ENTRYID);
    // A row without an id could not be opened from the page, so it is left out.
    if (!id)
      continue;
    MessageSummary summary;
    // This hex text is the id that openMessage later decodes.
    summary.id = hexOfBytes(binaryOf(*id));
    summary.subject = textOf(props, count, PR_SUBJECT);
    summary.from = textOf(props, count, PR_SENDER_NAME);
    // A message that was never delivered, such as a draft, has no delivery time; its submit time
    // is used if there is one, else the text stays empty.
    if (const SPropValue* time = propOf(props, count, PR_MESSAGE_DELIVERY_TIME))
      summary.received = timeText(time->Value.ft);
    else if (const SPropValue* sent = propOf(props, count, PR_CLIENT_SUBMIT_TIME))
      summary.received = timeText(sent->Value.ft);
    if (const SPropValue* has = propOf(props, count, PR_HASATTACH))
      summary.hasAttachments = has->Value.b != 0;
    list.push_back(std::move(summary));
  }
  // Newest first, as mail is read.
  std::stable_sort(list.begin(), list.end(), [](const MessageSummary& a, const MessageSummary& b) {
    // Compares texts: "2024-03-02 09:15" comes before "2024-02-28 17:40". Messages of the same
    // minute keep the table's order, and those without a time come last.
    return a.received > b.received;
  });
  return list;
}

// Gives the name of the known folder that directly holds the message, or an empty string for a
// message elsewhere, including one in a subfolder. Callers rely on the empty result to refuse
// access.
std::string UserMailbox::folderOf(IMessage* message) {
  LPSPropValue parent = nullptr;
  if (FAILED(HrGetOneProp(message, PR_PARENT_ENTRYID, &parent)))
    return {};
  // Copied out so that the MAPI buffer can be freed before the loop with its several exits.
  std::string parentId = binaryOf(*parent);
  MAPIFreeBuffer(parent);
  for (const char* name : {kFolderInbox, kFolderDrafts, kFolderSent}) {
    // A folder's id never changes: each is looked up once.
    auto known = folderIds_.find(name);
    if (known == folderIds_.end()) {
      // A folder that does not open is passed over and not remembered, so the next call tries it
      // again.
      auto opened = folder(name);
      if (!opened)
        continue;
      LPSPropValue own = nullptr;
      if (FAILED(HrGetOneProp(opened.value().get(), PR_ENTRYID, &own)))
        continue;
      // The id is kept as raw bytes, the same form as parentId, so the two can be compared
      // directly.
      known = folderIds_.emplace(name, binaryOf(*own)).first;
      MAPIFreeBuffer(own);
    }
    if (known->second == parentId)
      return name;
  }
  return {};
}

// The common gate for ids from outside. The store would open other entries just as well, so the
// type and the folder are checked after opening, and a refusal reads the same as a missing
// message.
platform::Result<ComPtr<IMessage>> UserMailbox::openMessage(const std::string& id) {
  std::string bytes = bytesOfHex(id);
  if (bytes.empty())
    return fail(MAPI_E_INVALID_ENTRYID, "not a message id");
  ULONG type = 0;
  ComPtr<IMessage> message;
  HRESULT hr = store_->OpenEntry(static_cast<ULONG>(bytes.size()),
                                 reinterpret_cast<LPENTRYID>(bytes.data()), &IID_IMessage,
                                 MAPI_BEST_ACCESS, &type,
                                 reinterpret_cast<LPUNKNOWN*>(message.put()));
  if (FAILED(hr))
    return fail(hr, "no such message");
  // The type is tested first; only then is the object treated as a message whose parent can be
  // asked for.
  if (type != MAPI_MESSAGE || folderOf(message.get()).empty())
    return fail(MAPI_E_NOT_FOUND, "no such message");
  return message;
}

platform::Result<void> UserMailbox::readAttachments(IMessage* message,
                                                    std::vector<AttachmentSummary>* attachments) {
  HRESULT hr = S_OK;
  ComPtr<IMAPITable> table;
  hr = message->GetAttachmentTable(0, table.put());
  if (FAILED(hr))
    return fail(hr, "the message's attachments could not be listed");
  // The rows keep the order the table returns, and attachment() counts its index along that order.
  // Both functions therefore have to go through this one listing.
  SizedSPropTagArray(7, columns) = {7,
                                    {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME,
                                     PR_DISPLAY_NAME, PR_ATTACH_SIZE, PR_ATT_COMPRESSED,
                                     PR_ATT_REAL_NAME}};
  RowSet rows;
  hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                      0, &rows.rows);
  if (FAILED(hr))
    return fail(hr, "the message's attachments could not be read");
  for (ULONG i = 0; rows.rows && i < rows.rows->cRows; ++i) {
    const SPropValue* row = rows.rows->aRow[i].lpProps;
    ULONG n = rows.rows->aRow[i].cValues;
    AttachmentSummary attachment;
    if (const SPropValue* number = propOf(row, n, PR_ATTACH_NUM))
      attachment.number = number->Value.l;
    // The long file name is preferred, then the short one, then the display name; if none is set
    // the name stays empty.
    attachment.name = textOf(row, n, PR_ATTACH_LONG_FILENAME);
    if (attachment.name.empty())
      attachment.name = textOf(row, n, PR_ATTACH_FILENAME);
    if (attachment.name.empty())
      attachment.name = textOf(row, n, PR_DISPLAY_NAME);
    // The property is a signed 32-bit number; a negative one becomes 0 instead of a huge unsigned
    // size.
    if (const SPropValue* size = propOf(row, n, PR_ATTACH_SIZE))
      attachment.size = static_cast<std::uint64_t>(size->Value.l < 0 ? 0 : size->Value.l);
    // Only the value 1 marks a compressed attachment.
    if (const SPropValue* flag = propOf(row, n, PR_ATT_COMPRESSED))
      attachment.compressed = flag->Value.l == 1;
    attachment.realName = textOf(row, n, PR_ATT_REAL_NAME);
    attachments->push_back(std::move(attachment));
  }
  return {};
}

platform::Result<MessageView> UserMailbox::message(const std::string& id) {
  auto opened = openMessage(id);
  if (!opened)
    return opened.failure();
  // A borrowed pointer: opened keeps the message alive until the view is complete.
  IMessage* message = opened.value().get();
  MessageView view;
  view.id = id;
  view.folder = folderOf(message);
  SizedSPropTagArray(4, wanted) = {4, {PR_SUBJECT, PR_SENDER_NAME, PR_DISPLAY_TO, PR_BODY}};
  ULONG count = 0;
  platform::mapi::MapiBuffer<SPropValue> props;
  // GetProps succeeds with a warning when some properties are missing, so a message without a
  // subject or body still opens and shows those fields empty.
  HRESULT hr = message->GetProps(reinterpret_cast<LPSPropTagArray>(&wanted), 0, &count,
                                 props.put());
  if (FAILED(hr))
    return fail(hr, "the message's fields could not be read");
  view.subject = textOf(props.get(), count, PR_SUBJECT);
  view.from = textOf(props.get(), count, PR_SENDER_NAME);
  view.to = textOf(props.get(), count, PR_DISPLAY_TO);
  view.body = textOf(props.get(), count, PR_BODY);
  if (view.to.empty()) {
    // The store keeps no display line of a draft's recipients: the recipients' names.
    ComPtr<IMAPITable> recipients;
    SizedSPropTagArray(1, names) = {1, {PR_DISPLAY_NAME}};
    RowSet rows;
    // A failure here is not passed on: the view then simply has an empty recipient line.
    if (SUCCEEDED(message->GetRecipientTable(0, recipients.put())) &&
        SUCCEEDED(HrQueryAllRows(recipients.get(), reinterpret_cast<LPSPropTagArray>(&names),
                                 nullptr, nullptr, 0, &rows.rows)))
      for (ULONG i = 0; rows.rows && i < rows.rows->cRows; ++i) {
        // Names are joined as in "Ann; Bob", with no separator before the first, and recipients
        // without a name are skipped.
        std::string name =
            textOf(rows.rows->aRow[i].lpProps, rows.rows->aRow[i].cValues, PR_DISPLAY_NAME);
        if (!name.empty())
          view.to += (view.to.empty() ? "" : "; ") + name;
      }
  }
  // Unlike the recipients, attachments that cannot be listed make the whole view fail.
  if (auto listed = readAttachments(message, &view.attachments); !listed)
    return listed.failure();
  return view;
}

platform::Result<AttachmentData> UserMailbox::attachment(const std::string& id, int index,
                                                         bool asStored) {
  auto opened = openMessage(id);
  if (!opened)
    return opened.failure();
  std::vector<AttachmentSummary> attachments;
  if (auto listed = readAttachments(opened.value().get(), &attachments); !listed)
    return listed.failure();
  // The index counts from 1. The test for values below 1 comes first, so the cast never sees a
  // negative number.
  if (index < 1 || static_cast<size_t>(index) > attachments.size())
    return fail(MAPI_E_NOT_FOUND, "no such attachment");
  // The position picks the row and the row's own number opens the attachment. The two can differ:
  // index 2 is attachments[1], whose number may be 5 if others were deleted.
  const AttachmentSummary& summary = attachments[static_cast<size_t>(index - 1)];
  ComPtr<IAttach> attach;
  HRESULT hr = opened.value()->OpenAttach(static_cast<ULONG>(summary.number), nullptr, 0,
                                          attach.put());
  ComPtr<IStream> stream;
  if (SUCCEEDED(hr))
    hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                              reinterpret_cast<LPUNKNOWN*>(stream.put()));
  if (FAILED(hr))
    return fail(hr, "the attachment's data did not open");
  STATSTG stat{};
  // STATFLAG_NONAME leaves the name out, so there is no string to free afterwards.
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr))
    return fail(hr, "the attachment's data could not be read");
  if (!summary.compressed || asStored) {
    // The stored bytes, read in place as they go out: what the user sent, or the
    // archive the system made of it.
    AttachmentData data;
    data.stream = std::move(stream);
    // The stream's length, not summary.size: PR_ATTACH_SIZE counts the attachment's other
    // properties too and would not match the bytes sent.
    data.size = stat.cbSize.QuadPart;
    data.name = summary.name;
    return data;
  }
  // Extracted data goes out under the name from before compression. The stored form above keeps
  // the attachment's own name.
  const std::string realName = summary.realName.empty() ? summary.name : summary.realName;
  if (stat.cbSize.QuadPart <= kExtractInMemoryBytes) {
    // Read whole in one call; extractArchive inflates it once the caller let go of the
    // lock, with no work files.
    AttachmentData data;
    data.archive.resize(static_cast<size_t>(stat.cbSize.QuadPart));
    // A stream may return fewer bytes than asked for, so reading goes on until the buffer is full.
    // Zero bytes before that point is an error, as the loop would otherwise never end.
    for (size_t have = 0; have < data.archive.size();) {
      ULONG got = 0;
      hr = stream->Read(data.archive.data() + have, static_cast<ULONG>(data.archive.size() - have),
                        &got);
      if (FAILED(hr) || got == 0)
        return fail(FAILED(hr) ? hr : E_FAIL, "the compressed attachment could not be read");
      have += got;
    }
    // Marks the result as unfinished: data.size is not set on this path, and extractArchive has to
    // run before the content can be sent.
    data.extract = true;
    data.name = realName;
    return data;
  }
  // Larger archives are extracted right here, through a file in a private folder, so neither the
  // archive nor its content has to be held in memory by this function.
  auto work = platform::win::TempDirectory::create({}, "webdl");
  if (!work)
    return work.failure();
  const std::string target = work->path() + "/data";
  CompressionDecompression decompression;
  decompression.SetTempDirectory(work->path().c_str());
  if (!decompression.DecompressStreamToFile(stream.get(), target.c_str()))
    return fail(E_FAIL, "the compressed attachment could not be extracted");
  // The file is opened and unlinked while work still exists, since locals are destroyed only after
  // the return value is made; the open descriptor then keeps the data readable.
  return unnamedFile(target, realName);
}

namespace {

// Receives the extracted pieces one by one; user points to the descriptor that extractArchive
// passes.
int writeToFile(void* user, const BYTE* data, DWORD size) {
  const int fd = *static_cast<const int*>(user);
  while (size > 0) {
    // A write may take only part of the piece, so the pointer and the remaining size advance by
    // what was taken. An interrupted write is repeated, while any other error or zero bytes stops
    // the extraction.
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return platform::zipkit::kStreamFailed;
    data += put;
    size -= static_cast<DWORD>(put);
  }
  return platform::zipkit::kStreamMore;
}

} // namespace

// Each step runs only while code is still kKitOk, so the first error skips the rest and reaches
// the message at the end. On success data holds either bytes or file, together with its size.
platform::Result<void> extractArchive(AttachmentData* data) {
  namespace zipkit = platform::zipkit;
  // Data that needs no extraction passes through unchanged, so the caller need not tell the forms
  // apart.
  if (!data->extract)
    return {};
  // Moved into a local so the compressed bytes are released on return and not kept while the
  // content is sent. It is declared before the archive that reads it and therefore outlives it.
  const std::vector<BYTE> archiveBytes = std::move(data->archive);
  data->archive.clear();
  data->extract = false;
  zipkit::MemoryArchive archive;
  zipkit::MemberInfo info;
  int count = 0;
  int code = archive.open(archiveBytes);
  if (code == zipkit::kKitOk)
    code = archive.count(&count);
  // Only a one-member archive is the system's, as for DecompressStreamToFile.
  if (code == zipkit::kKitOk && count != 1)
    code = zipkit::kKitUnsupported;
  if (code == zipkit::kKitOk)
    code = archive.memberInfo(0, &info);
  zipkit::ExtractOptions options;
  // The same limit as CompressionDecompression uses, applied to both ways of extracting below.
  options.maxSize = CompressionDecompression().GetDecompressionLimit();
  // The size the archive states only chooses between memory and file; the size reported to the
  // caller comes from what was really extracted.
  if (code == zipkit::kKitOk && info.size <= kExtractInMemoryBytes) {
    auto bytes = std::make_shared<std::vector<BYTE>>();
    code = archive.extractToMemory(0, bytes.get(), options);
    if (code == zipkit::kKitOk) {
      data->size = bytes->size();
      data->bytes = std::move(bytes);
      return {};
    }
  } else if (code == zipkit::kKitOk) {
    // A large member: streamed into a work file of a private folder, unnamed at once.
    auto work = platform::win::TempDirectory::create({}, "webdl");
    if (!work)
      return work.failure();
    const std::string path = work->path() + "/data";
    // O_EXCL insists on creating the file, and mode 0600 keeps it to this account. Until it is
    // moved into data, file closes the descriptor on each failing path.
    platform::UniqueFd file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
      return fail(E_FAIL, "cannot make the attachment's work file");
    ::unlink(path.c_str());
    int fd = file.get();
    code = archive.extractToCallback(0, &writeToFile, &fd, options);
    // The end offset is the number of bytes written. A failed extraction gives -1 and so falls
    // through to the error below.
    off_t size = code == zipkit::kKitOk ? ::lseek(fd, 0, SEEK_END) : -1;
    if (size >= 0) {
      data->size = static_cast<std::uint64_t>(size);
      data->file = std::move(file);
      return {};
    }
  }
  return fail(E_FAIL, std::string("the compressed attachment could not be extracted (") +
                          zipkit::kitErrorText(code) + ")");
}

platform::Result<std::string> UserMailbox::createDraft() {
  auto drafts = folder(kFolderDrafts);
  if (!drafts)
    return drafts.failure();
  ComPtr<IMessage> draft;
  HRESULT hr = drafts.value()->CreateMessage(nullptr, 0, draft.put());
  if (FAILED(hr))
    return fail(hr, "no draft could be made");
  SPropValue props[2]{};
  props[0].ulPropTag = PR_MESSAGE_CLASS;
  props[0].Value.lpszA = const_cast<LPSTR>("IPM.Note");
  props[1].ulPropTag = PR_MESSAGE_FLAGS;
  // MAPI lets the unsent flag be set only before a message is first saved, so it goes in with the
  // class ahead of SaveChanges.
  props[1].Value.l = MSGFLAG_UNSENT;
  hr = draft->SetProps(2, props, nullptr);
  if (SUCCEEDED(hr))
    hr = draft->SaveChanges(KEEP_OPEN_READWRITE);
  LPSPropValue id = nullptr;
  // The id is read after the save, because a new message has no lasting entry id before it.
  if (SUCCEEDED(hr))
    hr = HrGetOneProp(draft.get(), PR_ENTRYID, &id);
  if (FAILED(hr))
    return fail(hr, "the draft could not be saved");
  std::string hex = hexOfBytes(binaryOf(*id));
  MAPIFreeBuffer(id);
  return hex;
}

// A bad id, a message that does not open and one in another folder all give false.
bool UserMailbox::isDraft(const std::string& id) {
  auto opened = openMessage(id);
  return opened && folderOf(opened.value().get()) == kFolderDrafts;
}

namespace {

// The recipients of a To line: aliases, names or addresses separated by ";" or ",".
std::vector<std::string> recipientsOf(const std::string& to) {
  std::vector<std::string> names;
  std::string current;
  // The added ";" ends the last name, so it needs no handling after the loop. " ann ; bob,," gives
  // "ann" and "bob".
  for (char c : to + ";") {
    if (c == ';' || c == ',') {
      size_t first = current.find_first_not_of(" \t");
      size_t last = current.find_last_not_of(" \t");
      // A piece of nothing but blanks is dropped, so doubled or trailing separators add no empty
      // recipient.
      if (first != std::string::npos)
        names.push_back(current.substr(first, last - first + 1));
      current.clear();
    } else {
      current += c;
    }
  }
  return names;
}

} // namespace

platform::Result<void> UserMailbox::saveFields(const std::string& id, const std::string& to,
                                               const std::string& subject,
                                               const std::string& body) {
  auto opened = openMessage(id);
  if (!opened)
    return opened.failure();
  IMessage* draft = opened.value().get();
  // openMessage also accepts the inbox and sent folders, so this check is what keeps their
  // messages from being changed.
  if (folderOf(draft) != kFolderDrafts)
    return fail(MAPI_E_NOT_FOUND, "not a draft");
  return saveFields(draft, to, subject, body);
}

// Recipients are resolved and set before the subject and body, and the save comes last. An unknown
// recipient therefore ends the call with nothing of the new text stored.
platform::Result<void> UserMailbox::saveFields(IMessage* draft, const std::string& to,
                                               const std::string& subject,
                                               const std::string& body) {
  std::vector<std::string> names = recipientsOf(to);
  LPADRLIST list = nullptr;
  if (FAILED(MAPIAllocateBuffer(CbNewADRLIST(names.size()), reinterpret_cast<LPVOID*>(&list))))
    return fail(E_OUTOFMEMORY, "out of memory");
  // FreePadrlist goes by this count, so it starts at 0 and grows only as entries are filled; a
  // list abandoned halfway frees just what it holds.
  list->cEntries = 0;
  HRESULT hr = S_OK;
  for (const std::string& name : names) {
    LPSPropValue props = nullptr;
    // Each entry gets a block of its own because FreePadrlist frees the property arrays one by
    // one, and ResolveName may replace them.
    hr = MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&props));
    if (FAILED(hr))
      break;
    std::memset(props, 0, 2 * sizeof(SPropValue));
    props[0].ulPropTag = PR_DISPLAY_NAME;
    MAPIAllocateMore(static_cast<ULONG>(name.size() + 1), props,
                     reinterpret_cast<LPVOID*>(&props[0].Value.lpszA));
    std::memcpy(props[0].Value.lpszA, name.c_str(), name.size() + 1);
    props[1].ulPropTag = PR_RECIPIENT_TYPE;
    props[1].Value.l = MAPI_TO;
    ADRENTRY& entry = list->aEntries[list->cEntries++];
    entry.ulReserved1 = 0;
    entry.cValues = 2;
    entry.rgPropVals = props;
  }
  // Resolves the names in place without a dialog, so an unknown or ambiguous one is a failure. An
  // empty list is skipped, since a draft may be saved with no recipients yet.
  if (SUCCEEDED(hr) && list->cEntries > 0)
    hr = addressBook_->ResolveName(0, 0, nullptr, list);
  if (FAILED(hr)) {
    FreePadrlist(list);
    return fail(hr, "a recipient is not known");
  }
  hr = draft->ModifyRecipients(0, list); // replaces the recipients the draft had
  // Freed before hr is looked at, so success and failure share this one call.
  FreePadrlist(list);
  SPropValue props[2]{};
  props[0].ulPropTag = PR_SUBJECT;
  // The cast only satisfies the structure's type; SetProps reads the text and does not change it.
  props[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
  props[1].ulPropTag = PR_BODY;
  props[1].Value.lpszA = const_cast<LPSTR>(body.c_str());
  if (SUCCEEDED(hr))
    hr = draft->SetProps(2, props, nullptr);
  if (SUCCEEDED(hr))
    hr = draft->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr))
    return fail(hr, "the draft was not saved (" + hrText(hr) + ")");
  return {};
}

platform::Result<void> UserMailbox::send(const std::string& id, const std::string& to,
                                         const std::string& subject, const std::string& body) {
  // Tested before anything is opened, so a To line such as " ; " leaves the draft untouched.
  if (recipientsOf(to).empty())
    return fail(MAPI_E_INVALID_PARAMETER, "no recipient");
  auto opened = openMessage(id);
  if (!opened)
    return opened.failure();
  IMessage* draft = opened.value().get();
  if (folderOf(draft) != kFolderDrafts)
    return fail(MAPI_E_NOT_FOUND, "not a draft");
  // Goes through the same save as an ordinary edit, so nothing is submitted unless its recipients
  // were resolved and its text stored.
  if (auto saved = saveFields(draft, to, subject, body); !saved)
    return saved;
  LPSPropValue sent = nullptr;
  if (SUCCEEDED(HrGetOneProp(store_.get(), PR_IPM_SENTMAIL_ENTRYID, &sent))) {
    // The store's sent-folder id has the value the message needs, so only the tag is changed
    // before it is set on the draft; it tells MAPI where to put the sent message.
    sent->ulPropTag = PR_SENTMAIL_ENTRYID;
    HrSetOneProp(draft, sent);
    MAPIFreeBuffer(sent);
  }
  SPropValue keep{};
  keep.ulPropTag = PR_DELETE_AFTER_SUBMIT;
  // Zero means the message is not deleted after submission, so a copy remains for the sent folder.
  keep.Value.b = 0;
  HRESULT hr = HrSetOneProp(draft, &keep);
  if (SUCCEEDED(hr))
    hr = draft->SaveChanges(KEEP_OPEN_READWRITE);
  // Reached only when the properties above were saved; an error from any of these steps is
  // reported as not sent.
  if (SUCCEEDED(hr))
    hr = draft->SubmitMessage(0);
  if (FAILED(hr))
    return fail(hr, "the message was not sent (" + hrText(hr) + ")");
  return {};
}

} // namespace webmail_host
