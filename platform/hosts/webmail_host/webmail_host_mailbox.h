// platform/hosts/webmail_host/webmail_host_mailbox.h - a user's own mailbox, as the web-mail pages read it
//
// The outside web-mail product reads its users' stores itself; so does this host,
// through our MAPI layer: a temporary profile made at login for the user's mailbox on
// their home server (their directory name), a logon under it for the session, and from
// it the folders Inbox, Drafts and Sent Items, their messages, a message's fields and
// attachments (with the marks every reader honours), an attachment's original bytes
// (a plain one read from the store as it is sent; one the marks call compressed
// extracted in memory when its archive and member are small, else through the common
// library into a work file), drafts and their sending.
// Messages are named by their entry id as hex; only messages of the user's own store
// open (another store's entry id is refused by the store), and only in the three folders.
// Failures: Result failures with the MAPI error and the step.
// Threads: one request of a session at a time: callers hold `mutex` around every call.
// Security: attachment names are never used as file names here; extracted data goes to
//   memory or to a fixed name in a private work folder, removed before the file is
//   handed on. An archive is extracted only when it holds one member, within the
//   common library's size limit, with the kit's checks (name, kind, sizes, CRC).
#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webmail_host {

inline constexpr const char* kFolderInbox = "Inbox";
inline constexpr const char* kFolderDrafts = "Drafts";
inline constexpr const char* kFolderSent = "Sent Items";

struct MessageSummary {
  std::string id; // entry id, hex
  std::string subject;
  std::string from;
  std::string received; // "YYYY-MM-DD HH:MM" (UTC), empty when unknown
  bool hasAttachments = false;
};

struct AttachmentSummary {
  LONG number = 0;       // PR_ATTACH_NUM
  std::string name;      // the name it is stored under
  std::string realName;  // the former name mark, when compressed
  std::uint64_t size = 0; // the stored bytes
  bool compressed = false;
};

struct MessageView {
  std::string id;
  std::string folder;
  std::string subject;
  std::string from;
  std::string to;
  std::string body;
  std::vector<AttachmentSummary> attachments;
};

// Archives of at most this size are read whole and extracted in memory, as are their
// members up to this size; larger ones go through a work file. A download then holds
// at most the archive and its member (plus the ZIP kit's per-thread buffers).
inline constexpr std::uint64_t kExtractInMemoryBytes = 4u << 20;

// An attachment's bytes as the user sent them: the stored data, to be read from its
// start (`stream`), or for a compressed one the extracted file (`file`, open for
// reading; it has no name) or bytes (`bytes`); or, until extractArchive ran, the stored
// archive read whole (`archive`, with `extract` set).
struct AttachmentData {
  platform::com::ComPtr<IStream> stream;
  platform::UniqueFd file;
  std::shared_ptr<const std::vector<BYTE>> bytes;
  std::vector<BYTE> archive;
  bool extract = false;
  std::uint64_t size = 0;
  std::string name; // the name to give the user
};

// Extracts `data`'s archive (when `extract` is set) into `bytes`, or into `file` when
// the member is larger than kExtractInMemoryBytes; touches no mailbox, so that it runs
// without the session's lock. Fails for archives DecompressStreamToFile refuses.
platform::Result<void> extractArchive(AttachmentData* data);

class UserMailbox {
public:
  // Makes the temporary profile (its name from `profilePrefix`) for `legacyDn` (else the
  // alias) on `server` and logs on under it.
  static platform::Result<std::unique_ptr<UserMailbox>> open(const std::string& profilePrefix,
                                                              const std::string& server,
                                                              const std::string& alias,
                                                              const std::string& legacyDn);
  ~UserMailbox(); // logs off and removes the profile

  const std::string& profile() const { return profile_; }
  IMAPISession* session() const { return session_.get(); }

  platform::Result<std::vector<MessageSummary>> messages(const std::string& folder);
  platform::Result<MessageView> message(const std::string& id);
  platform::Result<platform::com::ComPtr<IMessage>> openMessage(const std::string& id);
  // Attachment `index` (1-based, in the attachment table's order) of message `id`,
  // as the user sent it: extracted when the marks say compressed, unless `asStored`,
  // which gives the stored bytes under the stored name (a compressed one's archive, for
  // the download control to unpack on the user's computer). The stream is read under
  // `mutex` as every other call; a small compressed one comes back as its archive, for
  // extractArchive after the lock.
  platform::Result<AttachmentData> attachment(const std::string& id, int index,
                                              bool asStored = false);
  // A new message in Drafts; its id.
  platform::Result<std::string> createDraft();
  // Saves the fields of draft `id`; the recipients are resolved by the address book
  // (aliases, names or addresses separated by ";" or ","; none: the draft keeps none).
  platform::Result<void> saveFields(const std::string& id, const std::string& to,
                                    const std::string& subject, const std::string& body);
  // Saves the fields of draft `id` and submits it (at least one recipient).
  platform::Result<void> send(const std::string& id, const std::string& to,
                              const std::string& subject, const std::string& body);
  // The draft's folder holds `id`.
  bool isDraft(const std::string& id);

  std::mutex mutex;

private:
  UserMailbox() = default;
  platform::Result<platform::com::ComPtr<IMAPIFolder>> folder(const std::string& name);
  platform::Result<void> saveFields(IMessage* draft, const std::string& to,
                                    const std::string& subject, const std::string& body);
  // Which of the three folders holds the message (empty: none).
  std::string folderOf(IMessage* message);
  platform::Result<void> readAttachments(IMessage* message,
                                         std::vector<AttachmentSummary>* attachments);

  std::string profile_;
  platform::com::ComPtr<IMAPISession> session_;
  platform::com::ComPtr<IMsgStore> store_;
  platform::com::ComPtr<IAddrBook> addressBook_;
  std::map<std::string, std::string> folderIds_; // the three folders' entry ids
};

// Hex text of bytes and back (nothing for text that is not hex).
std::string hexOfBytes(const std::string& bytes);
std::string bytesOfHex(const std::string& hex);

} // namespace webmail_host
