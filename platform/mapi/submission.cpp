// platform/mapi/submission.cpp - delivering a submitted message; the outbound queue
//
// Submission delivers at once. Each recipient row is resolved: a directory entry
// (distribution lists expand to their members, each mailbox once), a one-off or plain
// address (an SMTP address one of the organisation's users has is that user). Every
// mailbox gets a copy in the receive folder for the message's class (its Inbox), unread,
// with the delivery time and the received-by properties, and without the blind-copy
// recipients; outside addresses get one RFC 5322 file in the outbound queue. Then the
// sender's copy goes: deleted with PR_DELETE_AFTER_SUBMIT, moved to the folder
// PR_SENTMAIL_ENTRYID names, or else kept where it is and marked sent. All store
// changes are one transaction; the queue file is written before and put in place
// after it commits, so a failure leaves neither.
// A recipient that cannot be resolved fails the submission (MAPI_E_NOT_FOUND) before
// anything is delivered.
// Beneath: the queue files are written with open/write/fsync/rename.
// Security: file names are made here, never taken from the message; header values are
//   encoded (RFC 2047) and cannot add header lines.

#include "platform/mapi/outbound_queue.h"

#include "platform/base/base64.h"
#include "platform/base/codepage.h"
#include "platform/base/string_util.h"
#include "platform/mapi/store_impl.h"
#include "platform/win/machine_root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::mapi {
namespace {

// ================================================================================
// The message text

struct Party {
  std::string name;
  std::string address;
};

// One base64 part of the queued message. Its name is filled from the first of several properties
// that has text, and its type is checked only when the part is written.
struct OutgoingAttachment {
  std::string name;
  std::string mimeType;
  // May be a large value held outside memory; writeAttachmentData then reads it piece by piece
  // instead of loading it whole.
  HeldProp data;
};

// What the queued message's headers and parts are made from. It has no list for blind-copy
// recipients: an outside one reaches the envelope through Plan::outside, and the message text must
// not name it.
struct Outgoing {
  Party from;
  std::vector<Party> to;
  std::vector<Party> cc;
  std::string subject;
  std::string body;
  // FILETIME ticks: the message's PR_CLIENT_SUBMIT_TIME when it has one, else the time of
  // submission.
  ULONGLONG submitTime = 0;
  std::string messageId;
  std::vector<OutgoingAttachment> attachments;
};

// Control characters count as not plain, so a CR or LF in a subject or name forces the encoded
// form and cannot start a new header line. Empty text is plain.
bool isPlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
}

// A header value: as it is when plain ASCII, else one RFC 2047 encoded word per piece.
std::string encodedWords(std::string_view text) {
  if (isPlainAscii(text))
    return std::string(text);
  std::string out;
  // 45 bytes of text make 60 characters of base64: the word stays under 76.
  size_t at = 0;
  while (at < text.size()) {
    // The wrapper adds 12 characters, so a full piece makes a word of 72. The loop below moves the
    // cut back to the start of a character: with a two-byte character at offsets 44 and 45, take
    // drops from 45 to 44 and the next word begins with that character.
    size_t take = std::min<size_t>(45, text.size() - at);
    // Never split a UTF-8 sequence.
    while (take > 1 && at + take < text.size() &&
           (static_cast<unsigned char>(text[at + take]) & 0xC0) == 0x80)
      --take;
    // CRLF and a space fold the header. Readers drop white space between adjacent encoded words,
    // so the pieces join again without a gap.
    if (!out.empty())
      out += "\r\n ";
    out += "=?UTF-8?B?" + platform::base64Encode(text.substr(at, take)) + "?=";
    at += take;
  }
  return out;
}

// Encoded words are not recognised inside quotation marks, so a name that needs encoding goes out
// unquoted. Any other name is quoted, which lets it hold commas: Lee, Ann "A" becomes "Lee, Ann
// \"A\"".
std::string quotedName(std::string_view name) {
  if (!isPlainAscii(name))
    return encodedWords(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// An address with nothing that could end its angle brackets or the header line.
std::string safeAddress(std::string_view address) {
  std::string out;
  for (char c : address)
    if (static_cast<unsigned char>(c) > 0x20 && c != '<' && c != '>' && c != ',' && c != '"' &&
        static_cast<unsigned char>(c) < 0x7F)
      out += c;
  return out;
}

// Puts each party after the first on a folded line of its own, so a long recipient list does not
// make one very long header line. The name is left out when it is empty or merely repeats the
// address.
std::string partyList(const std::vector<Party>& parties) {
  std::string out;
  for (const Party& p : parties) {
    if (!out.empty())
      out += ",\r\n ";
    if (!p.name.empty() && p.name != p.address)
      out += quotedName(p.name) + " ";
    out += "<" + safeAddress(p.address) + ">";
  }
  return out;
}

std::string rfc5322Date(ULONGLONG ticks) {
  std::time_t seconds = timeTFromFileTimeValue(ticks);
  std::tm utc{};
  // The time is broken down as UTC, which is what makes the literal +0000 in the format correct.
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return buffer;
}

// Encodes the body so that it passes as short ASCII lines. Line breaks in the text stay line
// breaks; those added only to limit the length are soft ones, which the reader removes.
std::string quotedPrintable(std::string_view text) {
  std::string out;
  size_t lineLength = 0;
  auto put = [&](const std::string& piece) {
    // 75 leaves room for the = of a soft break, giving the permitted 76. An escape arrives as one
    // piece, so =C3 is never divided between two lines.
    if (lineLength + piece.size() > 75) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += piece;
    lineLength += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A lone LF and a CRLF both come out as CRLF. A CR with no LF after it is not a break here and
    // is escaped below as =0D.
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r')
        ++i;
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    // White space at the end of a line may be lost in transport, so a space there is escaped: "a "
    // before a break becomes a=20. Tabs fall outside the literal range and are escaped wherever
    // they stand.
    bool nextIsBreak = i + 1 >= text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    if ((c >= 33 && c <= 126 && c != '=') || (c == ' ' && !nextIsBreak)) {
      put(std::string(1, static_cast<char>(c)));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", c);
      put(hex);
    }
  }
  return out;
}

// The RFC 2231 form of a parameter whose value is not plain ASCII.
std::string fileParameter(const char* name, const std::string& value) {
  // A quotation mark or backslash also sends the value to the encoded form, so the quoted form
  // never needs escapes.
  if (isPlainAscii(value) && value.find('"') == std::string::npos &&
      value.find('\\') == std::string::npos)
    return std::string(name) + "=\"" + value + "\"";
  // Each byte other than a letter, digit, dot, hyphen or underscore is percent-encoded: the
  // filename é.pdf gives filename*=UTF-8''%C3%A9.pdf.
  std::string out = std::string(name) + "*=UTF-8''";
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
      out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Gathers small pieces into larger writes. The descriptor stays the caller's, and nothing is
// written on destruction: a caller must end with flush() and check its result, or the tail of the
// text is lost.
class FileWriter {
public:
  explicit FileWriter(int fd) : fd_(fd) {}
  HRESULT put(std::string_view text) {
    buffer_ += text;
    // S_OK may only mean that the text was buffered; a write error can surface at a later put() or
    // at the final flush().
    return buffer_.size() >= 64 * 1024 ? flush() : S_OK;
  }
  HRESULT flush() {
    size_t done = 0;
    // write() may take only part of the buffer or be interrupted by a signal, so the loop goes on
    // from done until everything is out.
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        diagnostic(std::string("mapi: outbound queue: write: ") + std::strerror(errno));
        // A full disk has a result of its own, so the caller can tell it from other write errors.
        return errno == ENOSPC ? MAPI_E_NOT_ENOUGH_DISK : MAPI_E_DISK_ERROR;
      }
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return S_OK;
  }

private:
  int fd_;
  std::string buffer_;
};

HRESULT writeAttachmentData(FileWriter& out, StoreDatabase& db, const HeldProp& data) {
  // Being a multiple of 57 keeps base64 padding out of the middle of the data when pieces are
  // full. A 60000-byte value takes two reads, of 58368 and 1632 bytes; the first makes 1024 full
  // lines, the second 28 and a last one of 36 bytes.
  constexpr size_t kPiece = 57 * 1024; // whole base64 lines of 76 characters
  auto emit = [&](std::string_view bytes) -> HRESULT {
    for (size_t at = 0; at < bytes.size(); at += 57)
      if (HRESULT hr = out.put(platform::base64Encode(bytes.substr(at, 57)) + "\r\n"); FAILED(hr))
        return hr;
    return S_OK;
  };
  // A value held in memory is encoded directly; the loop below is for large ones, which are read
  // either from their staged data or from a blob in the database.
  if (!data.isLarge())
    return emit(streamBytesOf(data.value));
  std::string piece(kPiece, '\0');
  for (std::uint64_t at = 0; at < data.size; at += kPiece) {
    std::string part;
    if (data.staged) {
      size_t done = 0;
      if (HRESULT hr = data.staged->read(at, piece.data(), kPiece, &done); FAILED(hr))
        return hr;
      part.assign(piece.data(), done);
    } else if (HRESULT hr = db.readBlob(data.blob, at, kPiece, &part); FAILED(hr)) {
      return hr;
    }
    // A read that gives nothing ends the data, even if the recorded size promised more.
    if (part.empty())
      break;
    if (HRESULT hr = emit(part); FAILED(hr))
      return hr;
  }
  return S_OK;
}

// Writes headers, body and attachments in file order through one FileWriter. It only reads from
// db, so it can run before the submission's transaction.
HRESULT writeMessage(const Outgoing& message, StoreDatabase& db, int fd) {
  FileWriter out(fd);
  // A boundary must not occur in the parts. Quoted-printable text has = only before hex digits or
  // a line break, and base64 has no underscore, so =_ cannot appear in either. The cut to 22
  // characters drops the == that pads a 16-byte GUID.
  std::string boundary = "=_part_" + platform::base64Encode(guidBytes(com::newGuid())).substr(0, 22);
  std::erase(boundary, '/');
  std::erase(boundary, '+');
  std::string head;
  head += "From: " + partyList({message.from}) + "\r\n";
  if (!message.to.empty())
    head += "To: " + partyList(message.to) + "\r\n";
  if (!message.cc.empty())
    head += "Cc: " + partyList(message.cc) + "\r\n";
  head += "Subject: " + encodedWords(message.subject) + "\r\n";
  head += "Date: " + rfc5322Date(message.submitTime) + "\r\n";
  // A stored id may already have its angle brackets; safeAddress removes them, so <a@b> is not
  // written as <<a@b>>.
  head += "Message-ID: <" + safeAddress(message.messageId) + ">\r\n";
  head += "MIME-Version: 1.0\r\n";
  std::string bodyPart = "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                         quotedPrintable(message.body) + "\r\n";
  // Without attachments the body part's own Content-Type lines simply continue the message
  // headers, and its blank line ends them. With attachments the same text becomes the first part
  // after a boundary.
  if (message.attachments.empty()) {
    if (HRESULT hr = out.put(head + bodyPart); FAILED(hr))
      return hr;
    return out.flush();
  }
  head += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  head += "This is a multi-part message in MIME format.\r\n";
  if (HRESULT hr = out.put(head + "--" + boundary + "\r\n" + bodyPart); FAILED(hr))
    return hr;
  for (const OutgoingAttachment& attachment : message.attachments) {
    // A type that is empty, not plain ASCII, or holds a semicolon or quotation mark could bring in
    // parameters or break the header, so the generic binary type replaces it.
    std::string type = attachment.mimeType.empty() || !isPlainAscii(attachment.mimeType) ||
                               attachment.mimeType.find_first_of(";\"") != std::string::npos
                           ? "application/octet-stream"
                           : attachment.mimeType;
    // A boundary must start a line; the body part and the base64 lines before it both end in CRLF.
    std::string part = "--" + boundary + "\r\n";
    part += "Content-Type: " + type + "; " + fileParameter("name", attachment.name) + "\r\n";
    part += "Content-Transfer-Encoding: base64\r\n";
    part += "Content-Disposition: attachment; " + fileParameter("filename", attachment.name) +
            "\r\n\r\n";
    if (HRESULT hr = out.put(part); FAILED(hr))
      return hr;
    if (HRESULT hr = writeAttachmentData(out, db, attachment.data); FAILED(hr))
      return hr;
  }
  if (HRESULT hr = out.put("--" + boundary + "--\r\n"); FAILED(hr))
    return hr;
  return out.flush();
}

// ================================================================================
// Queue files

struct QueueFiles {
  std::string folder;
  std::string id;
  std::string tempMessage, tempEnvelope;
  // Until place() sets this, the destructor removes the temporary files, so every early return
  // from a submission cleans up by itself. Names are set by prepare(), and removing one that was
  // never created does no harm.
  bool placed = false;

  ~QueueFiles() {
    if (!placed) {
      if (!tempMessage.empty())
        ::unlink(tempMessage.c_str());
      if (!tempEnvelope.empty())
        ::unlink(tempEnvelope.c_str());
    }
  }

  static HRESULT writeFile(const std::string& path, const std::function<HRESULT(int)>& body) {
    // O_EXCL makes an existing name an error instead of overwriting it, O_NOFOLLOW refuses a
    // symbolic link, and mode 0600 keeps the mail readable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      diagnostic("mapi: " + path + ": open: " + std::strerror(errno));
      return MAPI_E_DISK_ERROR;
    }
    HRESULT hr = body(fd);
    // The contents must be on the disk before place() gives the file its final name; otherwise a
    // crash could leave a queued name with incomplete data.
    if (SUCCEEDED(hr) && ::fsync(fd) != 0) {
      diagnostic("mapi: " + path + ": fsync: " + std::strerror(errno));
      hr = MAPI_E_DISK_ERROR;
    }
    ::close(fd);
    return hr;
  }

  // Must come before writeFile() and place(), which use the names made here. The folder is created
  // on first use.
  HRESULT prepare(const std::string& root) {
    folder = outboundQueueFolder(root);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      diagnostic("mapi: " + folder + ": mkdir: " + error.message());
      return MAPI_E_DISK_ERROR;
    }
    char stamp[32];
    // Sixteen zero-padded hex digits give each time the same width, so sorting the names as text,
    // as listOutbound does, also sorts them by time.
    std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(nowFileTimeTicks()));
    std::string random = platform::base64Encode(guidBytes(com::newGuid())).substr(0, 12);
    // Base64 can contain a slash, which would act as a path separator in the file name, so
    // anything but letters and digits is replaced.
    for (char& c : random)
      if (!std::isalnum(static_cast<unsigned char>(c)))
        c = 'x';
    id = std::string(stamp) + "-" + random;
    // The leading dot and the .tmp ending keep unfinished files out of listOutbound. They lie in
    // the queue folder itself, so the later rename stays within one directory.
    tempMessage = folder + "/." + id + ".eml.tmp";
    tempEnvelope = folder + "/." + id + ".env.tmp";
    return S_OK;
  }

  // Envelope first, message last: the .eml's arrival is the commit.
  HRESULT place() {
    std::string envelope = folder + "/" + id + ".env";
    std::string message = folder + "/" + id + ".eml";
    // The message is renamed only if the envelope's rename succeeded. If either fails, the placed
    // envelope is taken away again and the destructor removes what still has a temporary name.
    if (::rename(tempEnvelope.c_str(), envelope.c_str()) != 0 ||
        ::rename(tempMessage.c_str(), message.c_str()) != 0) {
      diagnostic("mapi: " + folder + ": rename: " + std::strerror(errno));
      ::unlink(envelope.c_str());
      return MAPI_E_DISK_ERROR;
    }
    placed = true;
    return S_OK;
  }
};

// ================================================================================
// Resolving recipients

struct Delivery {
  // The recipient's store and its receive folder for the message's class, where the copy goes.
  ObjectId store = 0;
  ObjectId folder = 0;
  // Kept for the received-by properties, which differ in each mailbox's copy.
  DirectoryEntry owner;
};

struct Plan {
  std::vector<Delivery> mailboxes;
  std::vector<Party> outside; // envelope recipients
  // These two sets span all recipient rows, so somebody named directly and again through a list
  // still gets one copy.
  std::set<ObjectId> storesSeen;
  std::set<std::string> outsideSeen;
};

std::string smtpOf(const DirectoryEntry& entry) {
  std::string smtp = entry.text(PR_SMTP_ADDRESS);
  if (!smtp.empty())
    return smtp;
  // By directory convention the upper-case SMTP: prefix marks the primary address and lower-case
  // smtp: a secondary one, so the comparison here is exact on purpose.
  if (const PropValue* proxies = entry.find(PR_EMS_AB_PROXY_ADDRESSES))
    for (const std::string& proxy : proxies->byteList)
      if (proxy.size() > 5 && proxy.compare(0, 5, "SMTP:") == 0)
        return proxy.substr(5);
  return {};
}

// Reads the whole directory and searches it in order, so its cost grows with the directory for
// each plain address looked up. The first matching entry wins.
HRESULT findBySmtp(DirectorySource& directory, const std::string& address, DirectoryEntry* out) {
  std::vector<DirectoryEntry> entries;
  if (HRESULT hr = directory.list(&entries); FAILED(hr))
    return hr;
  for (DirectoryEntry& entry : entries) {
    // Unlike smtpOf, this ignores the case of the prefix: mail to any of a user's addresses,
    // primary or secondary, belongs to that user.
    bool match = iequals(entry.text(PR_SMTP_ADDRESS), address);
    if (const PropValue* proxies = entry.find(PR_EMS_AB_PROXY_ADDRESSES))
      for (const std::string& proxy : proxies->byteList)
        match = match || (proxy.size() > 5 && iequals(std::string_view(proxy).substr(0, 5), "smtp:") &&
                          iequals(std::string_view(proxy).substr(5), address));
    if (match) {
      *out = std::move(entry);
      return S_OK;
    }
  }
  return MAPI_E_NOT_FOUND;
}

HRESULT addOutside(Plan& plan, const std::string& name, const std::string& address) {
  if (address.empty() || address.find('@') == std::string::npos)
    return MAPI_E_NOT_FOUND;
  // The first spelling and name of an address are kept; a repeat succeeds without adding anything.
  if (plan.outsideSeen.insert(foldAscii(address)).second)
    plan.outside.push_back({name, address});
  return S_OK;
}

// Turns one directory entry into deliveries: a list calls this again for each member, an entry
// with a mailbox becomes a Delivery, and one with only a target address goes outside. One member
// that cannot be resolved fails the whole call, so a list is not delivered in part.
HRESULT addEntry(StoreAccess& sender, const std::string& messageClass, const DirectoryEntry& entry,
                 Plan& plan, std::set<std::string>& listsSeen, int depth) {
  SessionState& session = *sender.session;
  if (entry.displayType == DT_DISTLIST || entry.displayType == DT_PRIVATE_DISTLIST) {
    // The list is noted before its members are read. If A holds B and B holds A, the second visit
    // to A stops here instead of recursing for ever.
    if (!listsSeen.insert(foldAscii(entry.dn)).second || depth > 64)
      return S_OK; // a list that contains itself is expanded once
    std::vector<DirectoryEntry> members;
    if (HRESULT hr = session.directory->members(entry.dn, &members); FAILED(hr))
      return hr;
    for (const DirectoryEntry& member : members)
      if (HRESULT hr = addEntry(sender, messageClass, member, plan, listsSeen, depth + 1);
          FAILED(hr))
        return hr;
    return S_OK;
  }
  StoreInfo store;
  HRESULT found = session.db->findStoreByMailbox(entry.dn, &store);
  // Only a missing mailbox leads to the target address; any other database error is returned as it
  // is.
  if (found == MAPI_E_NOT_FOUND) {
    // A remote user (a contact) is mail to its target address.
    std::string target = entry.text(PR_EMS_AB_TARGET_ADDRESS);
    if (target.size() > 5 && iequals(std::string_view(target).substr(0, 5), "SMTP:"))
      return addOutside(plan, entry.text(PR_DISPLAY_NAME), target.substr(5));
    return MAPI_E_NOT_FOUND;
  }
  if (FAILED(found))
    return found;
  // Checked by store, not by entry, since the store is what would receive a duplicate.
  if (!plan.storesSeen.insert(store.id).second)
    return S_OK;
  Delivery delivery;
  delivery.store = store.id;
  delivery.owner = entry;
  std::string explicitClass;
  // The folder depends on the message class, so it is looked up for each mailbox rather than
  // assumed.
  if (HRESULT hr = session.db->getReceiveFolder(store.id, messageClass, &delivery.folder,
                                                &explicitClass);
      FAILED(hr))
    return hr;
  plan.mailboxes.push_back(std::move(delivery));
  return S_OK;
}

const PropValue* find(const std::vector<PropValue>& props, ULONG tag) {
  // Compares the property id without its type, so a string is found whether it was stored as 8-bit
  // or Unicode. Callers that need a certain type must check it themselves.
  for (const PropValue& p : props)
    if (PROP_ID(p.tag) == PROP_ID(tag))
      return &p;
  return nullptr;
}

std::string text(const std::vector<PropValue>& props, ULONG tag) {
  const PropValue* p = find(props, tag);
  return p ? stringOf(*p) : std::string();
}

// Tries the row's entry id first: a directory id settles the matter, while a one-off id only
// supplies a type and address for the steps after it. The party in shown is for the To and Cc
// headers; a list appears there as itself, though its members are what plan receives.
HRESULT resolveRow(StoreAccess& sender, const std::string& messageClass,
                   const std::vector<PropValue>& row, Plan& plan, Party* shown) {
  SessionState& session = *sender.session;
  // New for each row: a list named in two rows is expanded twice, and the sets in plan drop the
  // repeats.
  std::set<std::string> listsSeen;
  std::string name = text(row, PR_DISPLAY_NAME);
  std::string type = text(row, PR_ADDRTYPE);
  std::string address = text(row, PR_EMAIL_ADDRESS);
  if (const PropValue* id = find(row, PR_ENTRYID); id && id->type() == PT_BINARY) {
    if (auto dir = parseDirectoryEntryId(id->bytes)) {
      DirectoryEntry entry;
      if (HRESULT hr = session.directory->findByDn(dir->dn, &entry); FAILED(hr))
        return hr;
      *shown = {entry.text(PR_DISPLAY_NAME), smtpOf(entry)};
      return addEntry(sender, messageClass, entry, plan, listsSeen, 0);
    }
    if (auto oneOff = parseOneOffEntryId(id->bytes)) {
      type = oneOff->addressType;
      address = oneOff->address;
      if (name.empty())
        name = oneOff->displayName;
    }
  }
  if (address.empty())
    address = text(row, PR_SMTP_ADDRESS), type = "SMTP";
  // For the EX type the address is a directory name, so it is looked up as one and not treated as
  // mail to the outside.
  if (iequals(type, "EX")) {
    DirectoryEntry entry;
    if (HRESULT hr = session.directory->findByDn(address, &entry); FAILED(hr))
      return hr;
    *shown = {entry.text(PR_DISPLAY_NAME), smtpOf(entry)};
    return addEntry(sender, messageClass, entry, plan, listsSeen, 0);
  }
  if (!iequals(type, "SMTP"))
    return MAPI_E_NOT_FOUND;
  *shown = {name, address};
  // An address that belongs to a directory user is delivered inside; going through the queue would
  // send the user's mail out of the system.
  DirectoryEntry entry;
  if (SUCCEEDED(findBySmtp(*session.directory, address, &entry)))
    return addEntry(sender, messageClass, entry, plan, listsSeen, 0);
  return addOutside(plan, name, address);
}

std::string heldText(const PropMap& props, ULONG tag) {
  // A large value gives empty text, the same as a missing one, because its bytes are not in
  // memory. Suitable for short properties only; the body is read separately.
  auto it = props.find(PROP_ID(tag));
  if (it == props.end() || it->second.isLarge())
    return {};
  return stringOf(it->second.value);
}

} // namespace

std::string outboundQueueFolder(const std::string& root) {
  return (root.empty() ? win::machineRoot() : root) + "/" + kOutboundQueueFolder;
}

Result<std::vector<OutboundItem>> listOutbound(const std::string& root) {
  std::string folder = outboundQueueFolder(root);
  std::vector<OutboundItem> items;
  std::error_code error;
  // A queue folder that does not exist yet means an empty queue, not an error.
  if (!std::filesystem::exists(folder, error))
    return items;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    // Only .eml files count as items, because place() puts them last: an envelope alone is a
    // submission not yet complete.
    if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".eml") == 0)
      names.push_back(name.substr(0, name.size() - 4));
  }
  if (error)
    return fail(MAPI_E_DISK_ERROR, "mapi: " + folder + ": " + error.message());
  // A directory is read in no particular order; sorting by the time at the start of each id puts
  // the oldest first.
  std::sort(names.begin(), names.end());
  for (const std::string& id : names) {
    OutboundItem item;
    item.messagePath = folder + "/" + id + ".eml";
    item.envelopePath = folder + "/" + id + ".env";
    std::ifstream in(item.envelopePath);
    for (std::string line; std::getline(in, line);) {
      // Reads the lines submitSavedMessage wrote. The prefix has 11 characters and the closing >
      // is one more, so MAIL FROM:<a@b>, 15 long, gives substr(11, 3), a@b. Other lines are
      // ignored.
      if (line.rfind("MAIL FROM:<", 0) == 0 && line.back() == '>')
        item.sender = line.substr(11, line.size() - 12);
      else if (line.rfind("RCPT TO:<", 0) == 0 && line.back() == '>')
        item.recipients.push_back(line.substr(9, line.size() - 10));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Works in four steps whose order matters: resolve every recipient, write temporary queue files,
// change the stores in one transaction, then give the files their final names. An error in the
// first three returns before anything is queued.
HRESULT submitSavedMessage(std::shared_ptr<StoreAccess> store, ObjectId id) {
  StoreDatabase& db = store->db();
  LoadedMessage message;
  if (HRESULT hr = db.loadMessage(id, &message); FAILED(hr))
    return hr;
  std::string messageClass = heldText(message.props, PR_MESSAGE_CLASS);
  if (messageClass.empty())
    messageClass = "IPM.Note";
  Plan plan;
  Outgoing outgoing;
  for (const RecipientRow& row : message.recipients) {
    Party shown;
    if (HRESULT hr = resolveRow(*store, messageClass, row.props, plan, &shown); FAILED(hr))
      return hr;
    const PropValue* type = find(row.props, PR_RECIPIENT_TYPE);
    // A row with no type, or one that is not a long, counts as a To recipient. Blind-copy rows
    // match neither branch below, so they stay in plan without being shown in a header.
    LONG recipientType = type && type->type() == PT_LONG ? static_cast<LONG>(type->integer) : MAPI_TO;
    if (recipientType == MAPI_TO)
      outgoing.to.push_back(shown);
    else if (recipientType == MAPI_CC)
      outgoing.cc.push_back(shown);
  }
  // Rows may exist and still yield nobody, for example when the only recipient is an empty list.
  if (plan.mailboxes.empty() && plan.outside.empty())
    return MAPI_E_NO_RECIPIENTS;

  // Where the sender's copy goes.
  bool deleteAfter = false;
  if (auto it = message.props.find(PROP_ID(PR_DELETE_AFTER_SUBMIT));
      it != message.props.end() && it->second.value.type() == PT_BOOLEAN)
    deleteAfter = it->second.value.integer != 0;
  ObjectId sentFolder = 0;
  if (auto it = message.props.find(PROP_ID(PR_SENTMAIL_ENTRYID)); it != message.props.end()) {
    auto parsed = parseObjectEntryId(it->second.value.bytes);
    // The sender's copy is made in this same store, so the id must name a folder and carry this
    // store's GUID. Checking now refuses a bad id before any file is written.
    if (!parsed || !parsed->folder || parsed->storeGuid != store->info.guid)
      return MAPI_E_INVALID_ENTRYID;
    sentFolder = parsed->object;
  }

  // Declared outside the block so that it lives until the function returns: if the transaction
  // fails, its destructor removes the temporary files.
  QueueFiles files;
  if (!plan.outside.empty()) {
    const DirectoryEntry& user = store->session->user;
    outgoing.from = {user.text(PR_DISPLAY_NAME), smtpOf(user)};
    if (outgoing.from.address.empty())
      outgoing.from.address = "unknown@invalid";
    outgoing.subject = heldText(message.props, PR_SUBJECT);
    if (auto it = message.props.find(PROP_ID(PR_BODY)); it != message.props.end()) {
      if (it->second.isLarge()) {
        std::string bytes;
        if (it->second.blob && SUCCEEDED(db.readWholeBlob(it->second.blob, &bytes)))
          outgoing.body = it->second.value.type() == PT_UNICODE
                              ? stringOf([&] {
                                  PropValue v;
                                  decodeValue(it->second.value.tag, bytes, &v);
                                  return v;
                                }())
                              : bytes;
      } else {
        outgoing.body = stringOf(it->second.value);
      }
    }
    outgoing.submitTime = nowFileTimeTicks();
    // A submit time already on the message is preferred, so the Date header agrees with what the
    // message itself records.
    if (auto it = message.props.find(PROP_ID(PR_CLIENT_SUBMIT_TIME)); it != message.props.end())
      outgoing.submitTime = static_cast<ULONGLONG>(it->second.value.integer);
    outgoing.messageId = heldText(message.props, PR_INTERNET_MESSAGE_ID);
    if (outgoing.messageId.empty()) {
      std::string random = platform::base64Encode(guidBytes(com::newGuid())).substr(0, 20);
      for (char& c : random)
        if (!std::isalnum(static_cast<unsigned char>(c)))
          c = 'x';
      // With no @ in the address, find gives npos and npos + 1 is 0, so the whole address serves
      // as the domain.
      std::string domain = outgoing.from.address.substr(outgoing.from.address.find('@') + 1);
      outgoing.messageId = random + "@" + domain;
    }
    for (const LoadedAttachment& attachment : message.attachments) {
      OutgoingAttachment part;
      part.name = heldText(attachment.props, PR_ATTACH_LONG_FILENAME);
      if (part.name.empty())
        part.name = heldText(attachment.props, PR_ATTACH_FILENAME);
      if (part.name.empty())
        part.name = heldText(attachment.props, PR_DISPLAY_NAME);
      if (part.name.empty())
        part.name = "attachment.bin";
      part.mimeType = heldText(attachment.props, PR_ATTACH_MIME_TAG);
      auto data = attachment.props.find(PROP_ID(PR_ATTACH_DATA_BIN));
      if (data == attachment.props.end())
        continue; // not attached by value
      part.data = data->second;
      outgoing.attachments.push_back(std::move(part));
    }
    if (HRESULT hr = files.prepare(store->session->machineRoot); FAILED(hr))
      return hr;
    // One address per line in the form listOutbound reads back. It takes the recipients from
    // plan.outside, so blind-copy addresses and expanded list members are here even though the
    // headers do not show them.
    if (HRESULT hr = QueueFiles::writeFile(files.tempEnvelope,
                                           [&](int fd) -> HRESULT {
                                             FileWriter out(fd);
                                             std::string text = "MAIL FROM:<" +
                                                                safeAddress(outgoing.from.address) +
                                                                ">\n";
                                             for (const Party& p : plan.outside)
                                               text += "RCPT TO:<" + safeAddress(p.address) + ">\n";
                                             if (HRESULT hr = out.put(text); FAILED(hr))
                                               return hr;
                                             return out.flush();
                                           });
        FAILED(hr))
      return hr;
    if (HRESULT hr = QueueFiles::writeFile(
            files.tempMessage, [&](int fd) { return writeMessage(outgoing, db, fd); });
        FAILED(hr))
      return hr;
  }

  // Taken once, so every mailbox's copy has the same delivery time.
  ULONGLONG now = nowFileTimeTicks();
  HRESULT hr = db.write("submit message", [&](StoreDatabase::Txn& txn) -> HRESULT {
    for (const Delivery& delivery : plan.mailboxes) {
      ObjectId copy = 0;
      // Changes only the copy being made for this mailbox; the sender's message keeps its own
      // flags and its blind-copy rows.
      auto adjust = [&](PropMap& props, std::vector<RecipientRow>& recipients) {
        LONG flags = 0;
        if (auto it = props.find(PROP_ID(PR_MESSAGE_FLAGS));
            it != props.end() && it->second.value.type() == PT_LONG)
          flags = static_cast<LONG>(it->second.value.integer);
        // Clears the sender's state and keeps the other flags: 0x39 (read, unsent, has
        // attachments, from me) becomes 0x10, has attachments.
        flags &= ~static_cast<LONG>(MSGFLAG_UNSENT | MSGFLAG_READ | MSGFLAG_SUBMIT |
                                    MSGFLAG_FROMME);
        props[PROP_ID(PR_MESSAGE_FLAGS)] = heldValue(makeLong(PR_MESSAGE_FLAGS, flags));
        props[PROP_ID(PR_MESSAGE_DELIVERY_TIME)] = heldValue(makeTime(PR_MESSAGE_DELIVERY_TIME, now));
        props[PROP_ID(PR_RECEIVED_BY_ENTRYID)] =
            heldValue(makeBinary(PR_RECEIVED_BY_ENTRYID, entryIdOf(delivery.owner)));
        props[PROP_ID(PR_RECEIVED_BY_NAME)] =
            heldValue(makeString(PR_RECEIVED_BY_NAME, delivery.owner.text(PR_DISPLAY_NAME)));
        props[PROP_ID(PR_RECEIVED_BY_ADDRTYPE)] = heldValue(makeString(PR_RECEIVED_BY_ADDRTYPE, "EX"));
        props[PROP_ID(PR_RECEIVED_BY_EMAIL_ADDRESS)] =
            heldValue(makeString(PR_RECEIVED_BY_EMAIL_ADDRESS, delivery.owner.dn));
        // These are instructions for the sender's copy and have no meaning in a recipient's
        // mailbox.
        props.erase(PROP_ID(PR_SENTMAIL_ENTRYID));
        props.erase(PROP_ID(PR_DELETE_AFTER_SUBMIT));
        std::erase_if(recipients, [](const RecipientRow& row) {
          const PropValue* type = find(row.props, PR_RECIPIENT_TYPE);
          return type && type->type() == PT_LONG && type->integer == MAPI_BCC;
        });
      };
      if (HRESULT hr = txn.copyMessage(id, delivery.store, delivery.folder, kStateLive, adjust,
                                       &copy);
          FAILED(hr))
        return hr;
    }
    // Comes after the loop because the deliveries are copied from this message. It also takes
    // precedence over a sent-mail folder.
    if (deleteAfter)
      return txn.removeTree(id);
    // Done before the copy below, so the one in the sent-mail folder already carries the new
    // flags.
    if (HRESULT hr = txn.setFlags(id, MSGFLAG_READ, MSGFLAG_UNSENT | MSGFLAG_SUBMIT); FAILED(hr))
      return hr;
    if (!sentFolder)
      return txn.bumpVersion(id);
    ObjectId copy = 0;
    // A move is made as copy and remove, so the message in the sent-mail folder is a new object
    // and the submitted id no longer exists.
    if (HRESULT hr = txn.copyMessage(id, store->info.id, sentFolder, kStateLive,
                                     [](PropMap& props, std::vector<RecipientRow>&) {
                                       props.erase(PROP_ID(PR_SENTMAIL_ENTRYID));
                                     },
                                     &copy);
        FAILED(hr))
      return hr;
    return txn.removeTree(id);
  });
  if (FAILED(hr))
    return hr;
  // Only after the commit, so that a transaction that fails never leaves mail in the queue.
  if (!plan.outside.empty())
    return files.place();
  return S_OK;
}

} // namespace platform::mapi
