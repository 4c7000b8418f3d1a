// clientext/ExtEntryDelivery.cpp - decompress on delivery
//
// With DecompressOnDelivery set, every archive of the system in newly delivered mail
// is replaced for good by the file it holds: the data becomes the decompressed file,
// the attachment takes the member's name (reduced to a safe base name; a name that
// cannot name a file leaves the attachment as it came), the marks say (name, 0), and
// the message is saved. Decompression has the common engine's size cap and CRC check
// and goes through a Qvd temp file that is removed on every path.
// Failures: nothing is shown; every failure is traced. A failure inside one attachment
//   stops the message's handling without saving it, so the stored message stays whole.

#include "clientext/ExtEntry.h"

#include "clientext/AttachmentProps.h"
#include "clientext/ClientPaths.h"
#include "clientext/ClientSettings.h"

#include "common/CompDec.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/temp.h"

namespace {

using platform::com::ComPtr;

// GetTempFileNameA uses at most the first three characters of a prefix, so a longer one would be
// cut.
constexpr char kDeliveryTempPrefix[] = "Qvd";

constexpr const char *kTraceGetObject = "GetObject in OnDelivery returned %x";
constexpr const char *kTraceNullMessage = "GetObject in OnDelivery returned NULL message";
constexpr const char *kTraceNoTable = "GetAttachmentTable in OnDelivery returned %x";
constexpr const char *kTraceOpenAttach = "OpenAttach in OnDelivery returned %x";
constexpr const char *kTraceNotByValue = "OnDelivery: Attachment %s is not attached by value";
constexpr const char *kTraceSaveFailed = "SaveChanges for message in OnDelivery returned %x";
constexpr const char *kTraceOpenProperty =
    "ProcessAttachmentWhenMessageDelivered: OpenProperty returned %x";
constexpr const char *kTraceGotMail = "ProcessAttachmentWhenMessageDelivered: Got mail with "
                                      "compressed att called '%s' - real name '%s'";
constexpr const char *kTraceUnsafeName =
    "ProcessAttachmentWhenMessageDelivered: refused inner name '%s' - not a safe file name";
constexpr const char *kTraceNoTemp =
    "ProcessAttachmentWhenMessageDelivered: no temp file could be made (error %d)";
constexpr const char *kTraceRewind = "ProcessAttachmentWhenMessageDelivered: Seek returned %x";
constexpr const char *kTraceDecompressFailed =
    "ProcessAttachmentWhenMessageDelivered: Decompression failed";
constexpr const char *kTraceTempOpen =
    "ProcessAttachmentWhenMessageDelivered: temp file '%s' cannot be opened (error %d)";
constexpr const char *kTraceOpenWrite =
    "ProcessAttachmentWhenMessageDelivered: OpenProperty for writing returned %x";
constexpr const char *kTraceCopyFailed = "ProcessAttachmentWhenMessageDelivered: File copy failed";
constexpr const char *kTraceSetFailed = "Set in ProcessAttachmentWhenMessageDelivered failed";
constexpr const char *kTraceDeleteFailed =
    "ProcessAttachmentWhenMessageDelivered: DeleteProps returned %x - continuing";
constexpr const char *kTraceDone =
    "ProcessAttachmentWhenMessageDelivered: Decompressed and renamed att";
constexpr const char *kTraceAttSaveFailed =
    "ProcessAttachmentWhenMessageDelivered: SaveChanges returned %x";

// A unique temp file, deleted when the holder goes.
class DeliveryTempFile {
public:
  // Passing 0 as the unique number makes Windows pick a free name and create an empty file there,
  // which reserves it. On failure the path stays empty, and the user of the holder must check for
  // that.
  DeliveryTempFile() {
    std::string folder = GetTempFilesDir();
    char path[MAX_PATH] = {};
    if (GetTempFileNameA(folder.c_str(), kDeliveryTempPrefix, 0, path) != 0)
      path_ = path;
  }
  // Copying is barred because two holders of one path would both delete the file, the first while
  // the other still relied on it.
  DeliveryTempFile(const DeliveryTempFile &) = delete;
  DeliveryTempFile &operator=(const DeliveryTempFile &) = delete;
  ~DeliveryTempFile() {
    if (!path_.empty())
      DeleteFileA(path_.c_str());
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace

// Each path answers S_FALSE, so the client carries on with its own delivery work whether or not
// anything was replaced.
HRESULT CmdExtensionSessionEvents::OnDelivery(LPEXCHEXTCALLBACK callback) {
  if (!callback || GetDecompressOnDelivery() == 0)
    return S_FALSE;
  return platform::guardEntry("OnDelivery", [&]() -> HRESULT {
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIProp> object;
    HRESULT hr = callback->GetObject(store.put(), object.put());
    if (FAILED(hr)) {
      Trace(1, kTraceGetObject, static_cast<unsigned>(hr));
      return S_FALSE;
    }
    // Only the message is used from here on, so the reference to the store is given up early.
    store.reset();
    ComPtr<IMessage> message;
    if (!object || FAILED(object->QueryInterface(IID_IMessage, message.putVoid())) || !message) {
      Trace(1, kTraceNullMessage);
      return S_FALSE;
    }
    // The numbers are gathered before the loop, so attachments are opened and altered without
    // walking the table at the same time.
    std::vector<LONG> numbers;
    if (FAILED(hr = GetAttachmentNumbers(message.get(), numbers))) {
      Trace(1, kTraceNoTable, static_cast<unsigned>(hr));
      return S_FALSE;
    }
    for (LONG number : numbers) {
      ComPtr<IAttach> attachment;
      // MAPI_MODIFY is needed because the same object is later given new data, names and marks.
      if (FAILED(hr = message->OpenAttach(static_cast<ULONG>(number), nullptr, MAPI_MODIFY,
                                          attachment.put()))) {
        Trace(1, kTraceOpenAttach, static_cast<unsigned>(hr));
        // Leaving here skips the message's SaveChanges, so attachments already converted in
        // earlier rounds are dropped with it.
        return S_FALSE;
      }
      std::string longName;
      LONG method = 0;
      // An attachment lacking either property is passed over, not treated as a failure, and the
      // loop goes on.
      if (!GetStringProp(attachment.get(), PR_ATTACH_LONG_FILENAME, longName) ||
          !GetLongProp(attachment.get(), PR_ATTACH_METHOD, method))
        continue;
      // A cheap filter on the name in any letter case, so "Report.zip" passes. It proves nothing
      // about the contents; GetNameFromStream settles that later.
      if (!EndsWithNoCase(longName, ".EXE") && !EndsWithNoCase(longName, ".ZIP"))
        continue;
      // Only attachments by value carry their file in PR_ATTACH_DATA_BIN, which the processing
      // reads and rewrites.
      if (method != ATTACH_BY_VALUE) {
        Trace(1, kTraceNotByValue, longName.c_str());
        continue;
      }
      // 0 means a failure that must stop the whole message; 1 means converted or deliberately left
      // alone, and the loop continues.
      if (ProcessAttachmentWhenMessageDelivered(attachment.get(), longName) == 0)
        return S_FALSE;
    }
    // In MAPI, changes saved on an attachment become lasting only when its message is saved. This
    // single call after the loop therefore makes the conversions take effect together or not at
    // all.
    if (FAILED(hr = message->SaveChanges(KEEP_OPEN_READWRITE)))
      Trace(1, kTraceSaveFailed, static_cast<unsigned>(hr));
    return S_FALSE;
  });
}

// Works in two stages: the archive is first decompressed completely into a temp file, and only
// then is the attachment's data opened for writing and filled from it. A bad archive thus fails
// before the data is touched. Returns 0 to stop the message and 1 to go on to the next attachment.
int CmdExtensionSessionEvents::ProcessAttachmentWhenMessageDelivered(IAttach *attachment,
                                                                     const std::string &longName) {
  ComPtr<IStream> stream;
  // Zero flags ask for read access only; the data is opened a second time for writing once
  // decompression has succeeded.
  HRESULT hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                        reinterpret_cast<LPUNKNOWN *>(stream.put()));
  if (FAILED(hr)) {
    Trace(1, kTraceOpenProperty, static_cast<unsigned>(hr));
    return 0;
  }
  CompressionDecompression engine;
  engine.SetTempDirectory(GetTempFilesDir().c_str());
  bool single = false;
  SString member;
  // An error while reading the name is a failure, unlike a readable stream that turns out not to
  // be a single-file archive, which is simply left alone.
  if (!engine.GetNameFromStream(stream.get(), single, member))
    return 0;
  if (!single)
    return 1; // not the system's archive: left as it is
  std::string inner = member.c_str();
  Trace(1, kTraceGotMail, longName.c_str(), inner.c_str());
  // The name comes from inside the received archive and would become the attachment's own, so it
  // is checked before any temp file is made. Refusal returns 1, so the other attachments are still
  // handled.
  if (!IsSafeBaseName(inner)) {
    Trace(1, kTraceUnsafeName, inner.c_str());
    return 1;
  }
  // Declared ahead of the file handle on purpose: locals are destroyed in reverse order, so the
  // handle closes before this holder deletes the file.
  DeliveryTempFile temp;
  if (temp.path().empty()) {
    Trace(1, kTraceNoTemp, static_cast<int>(GetLastError()));
    return 0;
  }
  LARGE_INTEGER start{};
  // GetNameFromStream has already read from this stream, and decompression has to begin at the
  // first byte of the archive.
  if (FAILED(hr = stream->Seek(start, STREAM_SEEK_SET, nullptr))) {
    Trace(1, kTraceRewind, static_cast<unsigned>(hr));
    return 0;
  }
  if (!engine.DecompressStreamToFile(stream.get(), temp.path().c_str(),
                                     GetEnableZipCountCheck() != 0)) {
    Trace(1, kTraceDecompressFailed);
    return 0;
  }
  // Releases the reading stream before the same property is opened for writing below.
  stream = nullptr;
  HANDLE file = CreateFileA(temp.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Trace(1, kTraceTempOpen, temp.path().c_str(), static_cast<int>(GetLastError()));
    return 0;
  }
  // Owns the handle on every return from here. The file was opened without delete sharing, so
  // DeleteFileA would fail while this handle was still open.
  platform::win::UniqueHandle held(file);
  ComPtr<IStream> data;
  // MAPI_CREATE together with MAPI_MODIFY replaces the old property value, so no archive bytes
  // remain behind a shorter file.
  if (FAILED(hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                           MAPI_CREATE | MAPI_MODIFY,
                                           reinterpret_cast<LPUNKNOWN *>(data.put())))) {
    Trace(1, kTraceOpenWrite, static_cast<unsigned>(hr));
    return 0;
  }
  ULONGLONG bytes = 0;
  // The copy counts as done only when Commit succeeds too. Either failure returns 0, and the
  // unsaved message keeps the original archive.
  if (!engine.CopyFileToStream(file, data.get(), &bytes) || FAILED(data->Commit(0))) {
    Trace(1, kTraceCopyFailed);
    return 0;
  }
  // The writing stream is let go before the attachment's other properties are set and the
  // attachment is saved.
  data = nullptr;
  size_t dot = inner.find_last_of('.');
  // The dot stays part of the extension: "report.doc" gives ".doc", "a.tar.gz" gives ".gz", and a
  // name without a dot, such as "readme", gives just ".".
  std::string extension = dot == std::string::npos ? std::string(".") : inner.substr(dot);
  if (FAILED(SetAttachmentNames(attachment, inner, inner, extension))) {
    Trace(1, kTraceSetFailed);
    return 0;
  }
  // Mode 0 marks the attachment as holding a plain file under its own name. Without the mark the
  // message must not be saved, hence the 0 on failure.
  if (!SetCompressedNameIntoAttachment(attachment, inner.c_str(), 0))
    return 0;
  // These values were set for the archive and no longer suit the new contents: its icon, its MIME
  // type and its record key. Leftovers do not spoil the data, so a failure is traced and the work
  // goes on.
  if (FAILED(hr = DeleteProps(attachment,
                              {PR_ATTACH_RENDERING, PR_ATTACH_MIME_TAG, PR_ATT_RECORD_KEY})))
    Trace(1, kTraceDeleteFailed, static_cast<unsigned>(hr));
  // Passes the new data, names and marks to the parent message, which OnDelivery saves after the
  // last attachment.
  if (FAILED(hr = attachment->SaveChanges(KEEP_OPEN_READONLY)))
    Trace(1, kTraceAttSaveFailed, static_cast<unsigned>(hr));
  else
    Trace(1, kTraceDone);
  return 1;
}
