// clientext/ExtEntrySend.cpp - compress on send (the message-written event)
//
// When the client has written a message, the extension enforces the size limits and
// handles each attachment: a file captured on insertion is written into its empty
// attachment, compressed (ZIP or self-extracting) or as it is, renamed and marked;
// attachments an earlier read or compatibility pass left behind get their names back.
// Statistics lines go to the trace and, when enabled, to the statistics file.
// No captured attachment leaves empty: a failure while writing one falls back to the
// plain copy, and when even that cannot be written, or the handling of the message
// stops while a captured attachment is still unwritten, the write is refused (E_ABORT)
// with a message saying so. Whatever call of the road fails (the message, its
// attachment table, an attachment or its record key), a file this window's object
// kept and the road did not write refuses the write the same way. The copy is kept
// until the attachment holding its data has been saved. An exception refuses the write
// as well.
// Failures: the messages below are level-0 traces (message boxes); E_ABORT refuses the
//   write, S_FALSE lets the client go on.

#include "clientext/ExtEntry.h"

#include "clientext/AttachmentProps.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtStrings.h"
#include "clientext/ClientPaths.h"
#include "clientext/ClientSettings.h"
#include "clientext/RogueAttachments.h"
#include "clientext/StatisticsLines.h"

#include "common/CompDec.h"
#include "common/ProfileSettings.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"

#include <algorithm>
#include <exception>

namespace {

using platform::com::ComPtr;

constexpr ULONG kBytesPerKB = 1024;
// A limit is held in KB; from 1000 up it is shown in megabytes by dividing by 1000, so 2500 is
// shown as 2 while 999 is shown as 999 in the kilobyte text.
constexpr int kMegabyteLimit = 1000;
constexpr int kLongDataThreshold = 4;
// Clients whose minor build is below this, other than 0 (unknown), may have attachments without a
// record key whose names are put back by their display name.
constexpr ULONG kOldClientBuild = 1500;
// The length of the prefix that is compared, so a class such as "IPM.Document.Something" matches
// as well as the bare one.
constexpr size_t kDocumentClassChars = 12; // "IPM.Document"
constexpr char kDocumentClass[] = "IPM.Document";
constexpr ULONG kDefaultSendDetectionTag = 0x0E0A0102; // PR_SENTMAIL_ENTRYID
constexpr char kKeySendDetectionProperty[] = "SendDetectionProperty";
constexpr char kKeyInhibitSaveChanges[] = "InhibitSaveChanges";
constexpr char kKeySaveEvenBeforeSubmit[] = "SaveEvenBeforeSubmit";
// The end record of a ZIP archive without a comment is 22 bytes long, so its signature starts this
// far before the end of the data.
constexpr int kEndRecordOffset = 22;

constexpr const char *kTraceStarting = "MAPI:STARTING OnWriteComplete call";
constexpr const char *kTraceInstance = "OnWriteComplete %s";
constexpr const char *kTraceEnding = "MAPI:ENDING OnWriteComplete call";
constexpr const char *kTracePreviousFailure = "OnWriteComplete called to report previous failure";
constexpr const char *kMessageGetObject = "OnWriteComplete:GetObject returned %x";
constexpr const char *kTraceNoMessage = "OnWriteComplete:GetObject returned NULL message";
constexpr const char *kTraceDocument = "OnWriteComplete found message with class '%s' - aborting";
constexpr const char *kTraceNoTable = "OnWriteComplete:GetAttachmentTable returned %x";
constexpr const char *kTraceSizeOpenFailed =
    "OnWriteComplete:OpenAttach for size check returned %x";
constexpr const char *kTraceSizeStatFailed =
    "OnWriteComplete:Stat for '%s' to find uncompressed size failed";
constexpr const char *kTraceSizeBefore = "Before compression, total message size=%ldK";
constexpr const char *kTraceSizeAfter = "After compression, total message size=%dK";
constexpr const char *kTraceNoCompressedSize = "OnWriteComplete:Get for compressed size failed";
constexpr const char *kTraceAccessDenied =
    "OnWriteComplete:OpenAttach failed to open attach - skipping it";
constexpr const char *kTraceOpenFailed = "OnWriteComplete:OpenAttach returned %x - skipping it";
constexpr const char *kTraceDeleting = "OnWriteComplete:Deleting attachment";
constexpr const char *kMessageDeleteFailed = "OnWriteComplete:DeleteAttach returned %x";
constexpr const char *kMessageSaveFailed = "OnWriteComplete:SaveChanges returned %x";
constexpr const char *kTraceDone = "OnWriteComplete:Done processing of attachment %d";
constexpr const char *kTraceSecondTable =
    "GetAttachmentTable in OnWriteComplete 2nd call returned %x";
constexpr const char *kMessageAlert =
    "ALERT: This message may have lost its attachments. Please contact Technical Support";
constexpr const char *kMessageNotSent =
    "Plim Compression could not put the file '%s' into this message, so the message has not "
    "been sent or saved. The file itself has not been changed.";
constexpr const char *kTraceSubmitted = "OnWriteComplete:Message is being submitted, not saved";
constexpr const char *kTraceSaved = "OnWriteComplete:Message is being saved, not submitted";
constexpr const char *kTraceInhibited =
    "OnWriteComplete:INHIBITED call to SaveChanges to commit updated message";
constexpr const char *kTraceNoSearchKey =
    "OnWriteComplete for InhibitSaveBeforeSubmit Failed to get PR_SEARCH_KEY";
constexpr const char *kTraceNotYetSubmitted = "OnWriteComplete for InhibitSaveBeforeSubmit "
                                              "Determined submit not yet happened, not calling "
                                              "SaveChanges";
constexpr const char *kTraceCommitFailed = "OnWriteComplete:SaveChanges for message returned %x";
constexpr const char *kTraceCException = "OnWriteComplete - CException EXCEPTION caught! %s";
constexpr const char *kTraceOtherException = "OnWriteComplete - other EXCEPTION caught!";
constexpr const char *kTraceLongNameOnly =
    "Att has long filename but no filename - have corrected, so can carry on";
constexpr const char *kTraceReadOnly =
    "ProcessAttachmentWhenMessageWritten:Attachment is read-only";
constexpr const char *kTraceSmartFailed = "OnWriteComplete:GetCompressionTypeFromRecipients failed";
constexpr const char *kMessageNameCorruption =
    "Attachment name corruption detected - you should delete and re-attach your attachment. This "
    "message will not be sent/saved.";
constexpr const char *kTraceUnexpectedName =
    "WARNING - This is an unexpected event and may be the cause of subsequent problems";
constexpr const char *kTraceRenderingFailed =
    "ProcessAttachmentWhenMessageWritten:DeleteProps for PR_ATTACH_RENDERING returned %x";
constexpr const char *kTraceFellBack =
    "ProcessAttachmentWhenMessageWritten:compression of '%s' failed - attached the file as it is";
constexpr const char *kMessageOpenProperty = "PAWMWCopyData:OpenProperty returned %x";
constexpr const char *kMessageTempOpen = "PAWMWCopyData:failed to open temp file '%s'";
constexpr const char *kTraceAbortedCompress = "PAWMWCopyData - aborted compress, try copy instead";
constexpr const char *kTraceNoBenefit =
    "PAWMWCopyData - the archive (%llu bytes) is no smaller than the file (%lld bytes), copying "
    "the file instead";
constexpr const char *kTraceCompressed = "PAWMWCopyData:File %s compressed to %s";
constexpr const char *kTraceCopied = "PAWMWCopyData:File %s copied";
constexpr const char *kTraceCopyFailed = "PAWMWCopyData:copy of '%s' into the attachment failed";
constexpr const char *kTraceNamesDiffer =
    "PAWMWCopyData decided MAPI filename '%s' and temp filename '%s' differ (excluded extns), so "
    "copying temp file to MAPI name";
constexpr const char *kTraceGivenNameUnsafe =
    "PAWMWCopyData:'%s' is not a safe file name - compressing the temp file as it is";
constexpr const char *kTraceGivenNameCopyFailed =
    "PAWMWCopyData:copy to '%s' failed %d - compressing the temp file as it is";
constexpr const char *kTraceGivenNameDeleteFailed = "PAWMWCopyData:delete of '%s' failed %d";

std::string hexText(const ExchangeEntryId &key) { return key.ToHexString().c_str(); }

// The extension from the last dot on, so "a.tar.gz" gives ".gz" and a name without a dot gives "".
std::string extensionWithDot(const std::string &name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The record of an attachment, by its record key; false without key or record.
bool recordOf(IAttach *attachment, AttachmentInfo &info) {
  std::vector<BYTE> key;
  if (!GetBinaryProp(attachment, PR_ATT_RECORD_KEY, key) || key.empty())
    return false;
  return FindAttachmentInfo(ExchangeEntryId(static_cast<ULONG>(key.size()), key.data()), info);
}

// The attachment's record key: S_OK with it, MAPI_E_NOT_FOUND when it has none, else
// the failure that kept it from being read.
HRESULT readRecordKey(IAttach *attachment, std::vector<BYTE> &key) {
  // GetProps reports a missing property through a success code and puts the error in the value
  // itself, under the type PT_ERROR. That is why the value's tag is looked at after FAILED has
  // passed; without it an error code would be read as a binary pointer.
  SizedSPropTagArray(1, tags) = {1, {PR_ATT_RECORD_KEY}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  HRESULT hr = attachment->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
  // Takes the buffer over before any check, so it is freed on each of the returns below.
  platform::mapi::MapiBuffer<SPropValue> held(values);
  if (FAILED(hr))
    return hr;
  if (!values || count != 1)
    return MAPI_E_CALL_FAILED;
  if (PROP_TYPE(values[0].ulPropTag) == PT_ERROR)
    return values[0].Value.err;
  key.assign(values[0].Value.bin.lpb, values[0].Value.bin.lpb + values[0].Value.bin.cb);
  return key.empty() ? MAPI_E_NOT_FOUND : S_OK;
}

// An attachment whose content is still only in the extension's copy.
bool isStillCaptured(const CmdExtension &extension, IAttach *attachment, std::string &name) {
  // An attachment counts as captured when its record is still in the inserted state, a compression
  // mode was chosen for it and a copy exists. Under compatibility, or with kModeNone, the client's
  // own data is already in the attachment, so nothing would be lost. `name` is set only when the
  // answer is true.
  AttachmentInfo info;
  if (extension.AnyCompatibility() || !recordOf(attachment, info) || info.mode != kStateInserted ||
      info.compressionMode == kModeNone || info.tempFile.empty())
    return false;
  name = info.name;
  return true;
}

// The format comes from a string resource and must hold one int conversion; text beyond 511
// characters is cut off.
std::string formatText(const char *format, int value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The statistics file of one message, appended to when enabled.
class StatisticsFile {
public:
  // When statistics are off, no path is set or the file cannot be opened, file_ stays empty and
  // write() goes on serving the trace alone. A failure here does not disturb the write of the
  // message.
  StatisticsFile() {
    if (GetEnableStats() == 0)
      return;
    std::string path = GetStatsFilename();
    if (path.empty())
      return;
    // An existing file is kept and a missing one is created. Others may read it while it is open,
    // but a second writer is refused.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return;
    file_.reset(file);
  }
  void write(const std::string &line) {
    // The trace gets the line without its last character; the file gets the whole line.
    Trace(3, "STATS,%s", line.substr(0, line.size() - 1).c_str());
    if (!file_.get())
      return;
    // OPEN_ALWAYS leaves the file pointer at the start, so without this seek a new line would
    // overwrite the oldest ones.
    SetFilePointer(file_.get(), 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

private:
  platform::win::UniqueHandle file_;
};

// "%d-%b-%y %H:%M:%S" of the local time now.
std::string statisticsTime() {
  // Fixed English names keep the lines the same whatever the locale of the user.
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  // wMonth runs from 1 to 12: January gives (1 + 11) % 12 = 0 and December gives 23 % 12 = 11. The
  // remainder also keeps the index inside the table should the month be 0.
  std::snprintf(text, sizeof text, "%02u-%s-%02u %02u:%02u:%02u", now.wDay,
                kMonths[(now.wMonth + 11) % 12], now.wYear % 100, now.wHour, now.wMinute,
                now.wSecond);
  return text;
}

// The client's callback as smart mode asks it.
class SmartCallback : public SmartMessageCallback {
public:
  // The pointer is borrowed without a reference, so the object must not outlive the event call
  // that supplied the callback.
  explicit SmartCallback(IExchExtCallback *callback) : callback_(callback) {}
  HRESULT GetSession(IMAPISession **session, IAddrBook **addressBook) override {
    return callback_->GetSession(session, addressBook);
  }
  HRESULT GetObject(IMsgStore **store, IMAPIProp **object) override {
    return callback_->GetObject(store, object);
  }

private:
  IExchExtCallback *callback_;
};

// The file part of a name or path (after its last separator, before its last dot) and
// its extension with the dot ("" without one).
std::pair<std::string, std::string> fileAndExtensionOf(const std::string &path) {
  // The dot is looked for after the separator has been cut off, so a dot in a folder name does not
  // count: "C:\my.dir\a.b.txt" gives "a.b" and ".txt", and "C:\my.dir\readme" gives "readme" and
  // "".
  size_t slash = path.find_last_of("/\\");
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.find_last_of('.');
  if (dot == std::string::npos)
    return {file, std::string()};
  return {file.substr(0, dot), file.substr(dot)};
}

// With AllowMultiDotsInFilenames, the member of the archive is named after the name the
// attachment is given rather than after the file the client handed over: a copy of the
// temp file under that name, beside it. Empty when the names agree, or when the copy
// cannot be made (the temp file is then compressed as it is).
std::string copyUnderGivenName(const std::string &tempPath, const std::string &givenName) {
  // The names are compared without their extensions, because the given name may already end in
  // that of the archive. The copy keeps the temp file's own extension: "report.txt" with the given
  // name "report.v2.zip" becomes "report.v2.txt". The caller must delete the copy when a path is
  // returned.
  auto [tempFile, tempExtension] = fileAndExtensionOf(tempPath);
  std::string givenFile = fileAndExtensionOf(givenName).first;
  if (givenFile == tempFile)
    return {};
  Trace(1, kTraceNamesDiffer, givenName.c_str(), tempPath.c_str());
  // The given name may come with the mail: it names a file only as a safe base name.
  std::string wanted = givenFile + tempExtension;
  if (!IsSafeBaseName(wanted)) {
    Trace(1, kTraceGivenNameUnsafe, wanted.c_str());
    return {};
  }
  size_t slash = tempPath.find_last_of("/\\");
  std::string copy = (slash == std::string::npos ? std::string() : tempPath.substr(0, slash + 1)) +
                     wanted;
  // TRUE makes the copy fail when a file of that name exists. Nothing is overwritten, and the file
  // the caller deletes afterwards is one that was made here.
  if (!CopyFileA(tempPath.c_str(), copy.c_str(), TRUE)) {
    Trace(1, kTraceGivenNameCopyFailed, copy.c_str(), static_cast<int>(GetLastError()));
    return {};
  }
  return copy;
}

// Writes the attachment's data from the copy at `tempPath`: compressed unless
// `copyOnly` (falling back to a plain copy when compression gives up), else as it is.
// `givenName` is the name the attachment is given (AllowMultiDotsInFilenames).
// `compressed` and `bytes` say what was written. False when nothing could be written.
bool PAWMWCopyData(const std::string &tempPath, const std::string &givenName, int mode,
                   IAttach *attachment, bool &compressed, ULONGLONG &bytes, bool copyOnly) {
  // The data passes through one stream on the attachment: the archive is tried first, and the
  // plain copy follows when there is no archive worth keeping. What is written lasts only once the
  // caller has saved the attachment, and true with `compressed` false is a normal result that the
  // caller must tell apart from an archive.
  compressed = false;
  bytes = 0;
  ComPtr<IStream> stream;
  // MAPI_CREATE is needed because a captured attachment may not have a data property yet;
  // MAPI_MODIFY asks for a stream that can be written.
  HRESULT hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE,
                                        MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN *>(stream.put()));
  if (FAILED(hr)) {
    Trace(0, kMessageOpenProperty, static_cast<unsigned>(hr));
    return false;
  }
  CompressionDecompression engine;
  engine.SetTempDirectory(GetTempFilesDir().c_str());
  if (!copyOnly) {
    // Only the compressed road needs the other name, since it ends up inside the archive; a plain
    // copy carries no inner name.
    std::string renamed =
        GetAllowMultiDotsInFilenames() != 0 ? copyUnderGivenName(tempPath, givenName) : "";
    const std::string &source = renamed.empty() ? tempPath : renamed;
    compressed =
        engine.CompressFileToStream(source.c_str(), stream.get(), mode == kModeExe,
                                    GetShortFilenames(), &bytes, GetRemoveMultipleDots() != 0);
    // The renamed copy serves the compression call alone, so it goes whether or not that
    // succeeded. A failed delete is just traced, as the data is not affected.
    if (!renamed.empty() && !DeleteFileA(renamed.c_str()))
      Trace(1, kTraceGivenNameDeleteFailed, renamed.c_str(), static_cast<int>(GetLastError()));
    FileStatus file;
    // An archive of equal size counts as no gain too: a file of 10000 bytes with an archive of
    // 10000 goes as it is, while one of 9999 is kept. When the size of the file cannot be read,
    // the archive is kept.
    if (compressed && GetFileStatus(tempPath, file) &&
        bytes >= static_cast<ULONGLONG>(file.size)) {
      // An archive no smaller than the file (an archive already, a photograph) gains
      // nothing: the file goes as it is, as the self-extracting form does.
      Trace(1, kTraceNoBenefit, static_cast<unsigned long long>(bytes),
            static_cast<long long>(file.size));
      compressed = false;
      // The stream already holds the archive. It has to be emptied and moved back to the start, or
      // the plain copy would begin behind the archive's bytes, or leave a part of them in the
      // data.
      ULARGE_INTEGER empty{};
      LARGE_INTEGER start{};
      if (FAILED(hr = stream->SetSize(empty)) ||
          FAILED(hr = stream->Seek(start, STREAM_SEEK_SET, nullptr))) {
        Trace(0, kMessageOpenProperty, static_cast<unsigned>(hr));
        return false;
      }
      bytes = 0;
    } else if (!compressed) {
      Trace(1, kTraceAbortedCompress);
    }
  }
  // Reached without an archive in three ways: the caller asked for a copy only, the engine gave
  // up, or the archive brought no gain.
  if (!compressed) {
    HANDLE file = CreateFileA(tempPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      Trace(0, kMessageTempOpen, tempPath.c_str());
      return false;
    }
    // Closes the file on both the failing and the normal way out, after the copy has finished
    // reading from it.
    platform::win::UniqueHandle held(file);
    if (!engine.CopyFileToStream(file, stream.get(), &bytes)) {
      Trace(1, kTraceCopyFailed, tempPath.c_str());
      return false;
    }
  }
  // Hands the stream's bytes over to the attachment; a failure counts as nothing written, even
  // when the compression or copy itself went well.
  if (FAILED(hr = stream->Commit(0))) {
    Trace(0, kMessageOpenProperty, static_cast<unsigned>(hr));
    return false;
  }
  if (compressed)
    Trace(1, kTraceCompressed, tempPath.c_str(), "the attachment");
  else
    Trace(1, kTraceCopied, tempPath.c_str());
  return true;
}

} // namespace

HRESULT CmdExtensionMessageEvents::OnWriteComplete(LPEXCHEXTCALLBACK callback, ULONG flags) {
  try {
    // Both belong to a single write. Left over from an earlier one, they could make a kept file
    // look as if it were still in the message, or as if the person had removed it.
    m_roadKeys.clear();
    m_roadKnowsAll = false;
    HRESULT hr = WriteComplete(callback, flags);
    // Any result other than S_FALSE is already a refusal, with its own message where one is due.
    // With EEME_FAILED the client is reporting an earlier failure and no attachment was handled,
    // so there is nothing to check.
    if (hr != S_FALSE || (flags & EEME_FAILED))
      return hr;
    // Whatever stopped the road early (a failed call, a message it could not read), a
    // file it kept must not leave in an empty attachment.
    std::string unwritten = UnwrittenCapture();
    if (unwritten.empty())
      return hr;
    // WriteComplete may have returned before reaching the places that clear this borrowed pointer.
    m_callback = nullptr;
    Trace(0, kMessageNotSent, unwritten.c_str());
    return E_ABORT;
  } catch (const std::exception &e) {
    // Neither handler returns, so both kinds of exception go on to the refusal below.
    Trace(1, kTraceCException, e.what());
  } catch (...) {
    Trace(1, kTraceOtherException);
  }
  // What was done to the attachments is unknown: the write must not go on.
  m_callback = nullptr;
  Trace(0, kMessageAlert);
  return E_ABORT;
}

// Goes through the files kept by this window's object, drops those that are settled and gives the
// name of the first one still open; "" means that none holds the write back. It relies on
// m_roadKeys and m_roadKnowsAll as WriteComplete left them.
std::string CmdExtensionMessageEvents::UnwrittenCapture() {
  auto &kept = m_parent.m_keptCaptures;
  for (auto it = kept.begin(); it != kept.end();) {
    AttachmentInfo info;
    // A capture counts as written when its record exists and has left the inserted state. A
    // missing record proves nothing, so it counts as unwritten.
    bool written = FindAttachmentInfo(it->key, info) && info.mode != kStateInserted;
    bool inMessage = std::any_of(m_roadKeys.begin(), m_roadKeys.end(),
                                 [&](const ExchangeEntryId &key) { return key.IsEqual(it->key); });
    // Gone from a message the road read whole: the person took the file out again.
    if (written || (!inMessage && m_roadKnowsAll)) {
      // erase gives the next element, which is why the loop has no step of its own: each pass
      // either erases an entry or returns.
      it = kept.erase(it);
      continue;
    }
    // The entry stays in the list, so the next write of the message checks it again.
    return it->name;
  }
  return {};
}

// Runs one write from start to end: find the message, check the limit before compression, handle
// the attachments one by one, write the statistics, check the limit after compression and, for the
// client version that needs it, commit the message. The returns before m_roadKnowsAll is set leave
// it false, so that OnWriteComplete does not take a kept file for one that was removed.
HRESULT CmdExtensionMessageEvents::WriteComplete(IExchExtCallback *callback, ULONG flags) {
  Trace(1, kTraceStarting);
  Trace(1, kTraceInstance, m_parent.InstanceName());
  CPlimClientExtApp &app = GetClientExtApp();
  if (!callback || (m_parent.IsActiveInstance() && app.m_compatibilityMode))
    return S_FALSE;
  if (flags & EEME_FAILED) {
    Trace(1, kTracePreviousFailure);
    return S_FALSE;
  }
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIProp> object;
  HRESULT hr = callback->GetObject(store.put(), object.put());
  if (FAILED(hr)) {
    Trace(0, kMessageGetObject, static_cast<unsigned>(hr));
    return S_FALSE;
  }
  ComPtr<IMessage> message;
  // The object the client is writing need not be a mail message; one without the message interface
  // is left alone.
  if (!object || FAILED(object->QueryInterface(IID_IMessage, message.putVoid())) || !message) {
    Trace(1, kTraceNoMessage);
    return S_FALSE;
  }
  std::string messageClass;
  if (GetStringProp(message.get(), PR_MESSAGE_CLASS, messageClass) &&
      messageClass.compare(0, kDocumentClassChars, kDocumentClass) == 0) {
    Trace(1, kTraceDocument, messageClass.c_str());
    return S_FALSE;
  }
  // The numbers are collected once, before anything changes. They name the attachments
  // independently of their position, so deleting one in the loop does not shift the others.
  std::vector<LONG> numbers;
  if (FAILED(hr = GetAttachmentNumbers(message.get(), numbers))) {
    Trace(1, kTraceNoTable, static_cast<unsigned>(hr));
    return S_FALSE;
  }
  m_roadKnowsAll = true; // until an attachment cannot be opened or its key read

  LONG storeMask = 0;
  // The store decides which pair of limits holds. Without a store, or when its support mask cannot
  // be read, the private limits apply. Limits are in KB and 0 turns a check off.
  bool isPublic = store && GetLongProp(store.get(), PR_STORE_SUPPORT_MASK, storeMask) &&
                  (storeMask & STORE_PUBLIC_FOLDERS) != 0;
  int limitBefore = isPublic ? GetPublicMaxSizeUncompressed() : GetMaxSizeUncompressed();
  int limitAfter = isPublic ? GetPublicMaxSizeCompressed() : GetMaxSizeCompressed();

  // The limit before compression, over what the attachments will hold uncompressed.
  if (limitBefore != 0) {
    LONGLONG total = 0;
    for (LONG number : numbers) {
      ComPtr<IAttach> attachment;
      // This pass merely measures. An attachment that cannot be opened is left out of the sum, and
      // the loop further down decides what its failure means.
      if (FAILED(hr = message->OpenAttach(static_cast<ULONG>(number), nullptr, MAPI_BEST_ACCESS,
                                          attachment.put()))) {
        Trace(1, kTraceSizeOpenFailed, static_cast<unsigned>(hr));
        continue;
      }
      LONG size = 0;
      GetLongProp(attachment.get(), PR_ATTACH_SIZE, size);
      AttachmentInfo info;
      // In these cases the attachment's own size counts, because its data is already in it or is
      // not ours to replace. Otherwise the attachment is still empty and the size of the captured
      // file has to stand in for it.
      if (!recordOf(attachment.get(), info) || info.compressionMode == kModeNone ||
          info.mode == kStateWritten || m_parent.AnyCompatibility() || info.tempFile.empty()) {
        total += size;
        continue;
      }
      FileStatus status;
      // A captured file whose size cannot be read adds nothing to the sum; the check does not
      // refuse on that ground.
      if (!GetFileStatus(info.tempFile, status)) {
        Trace(1, kTraceSizeStatFailed, info.tempFile.c_str());
        continue;
      }
      total += status.size;
    }
    Trace(1, kTraceSizeBefore, static_cast<long>(total / kBytesPerKB));
    // The comparison is in bytes and strict: with a limit of 5, a total of 5120 bytes passes and
    // 5121 is refused, although the trace shows 5K for both.
    if (total > static_cast<LONGLONG>(limitBefore) * kBytesPerKB) {
      bool inMegabytes = limitBefore >= kMegabyteLimit;
      std::string text =
          LoadClientExtString(inMegabytes ? IDS_UNCOMPRESSED_LIMIT_M : IDS_UNCOMPRESSED_LIMIT_K);
      Trace(0, "%s",
            formatText(text.c_str(), inMegabytes ? limitBefore / kMegabyteLimit : limitBefore)
                .c_str());
      // No attachment has been changed and m_callback has not been set yet, so there is nothing to
      // undo.
      return E_ABORT;
    }
  }

  // Borrowed for the smart mode of CompressInsertedAttachment, which asks it for the recipients.
  // It is cleared when the loop is left, and by OnWriteComplete after an exception, since it must
  // not be used once the event is over.
  m_callback = callback;
  // Emptied first, so that a message without a search key does not get the key of the previous one
  // in its statistics lines.
  m_searchKey = ExchangeEntryId();
  std::vector<BYTE> searchKey;
  if (GetBinaryProp(message.get(), PR_SEARCH_KEY, searchKey))
    m_searchKey.Assign(static_cast<ULONG>(searchKey.size()), searchKey.data());
  LONG messageSizeBefore = 0;
  GetLongProp(message.get(), PR_MESSAGE_SIZE, messageSizeBefore);
  // Taken once, so the attachment lines and the message line carry the same time.
  std::string time = statisticsTime();
  StatisticsFile statistics;
  // Stands in the message line unless an attachment in smart mode replaces it with the reason for
  // the choice.
  m_smartText = "NotSmart";

  // 0 means that the recipients have not been asked yet. The variable lives outside the loop and
  // is passed by reference, so a mode found for one attachment is used again for the next without
  // a new evaluation.
  int smartMode = 0;
  int handled = 0;
  LONGLONG totalAfter = 0;
  for (size_t row = 0; row < numbers.size(); ++row) {
    ComPtr<IAttach> attachment;
    hr = message->OpenAttach(static_cast<ULONG>(numbers[row]), nullptr, MAPI_BEST_ACCESS,
                             attachment.put());
    if (FAILED(hr))
      m_roadKnowsAll = false; // it may be one whose file this object kept
    if (hr == E_ACCESSDENIED) {
      Trace(1, kTraceAccessDenied);
      continue;
    }
    if (hr == MAPI_E_NOT_FOUND) {
      // The setting decides only whether the user sees a message box or a trace line is written;
      // the attachment is skipped either way.
      if (GetAlertMoveProblem() != 0)
        Trace(0, "%s", LoadClientExtString(IDS_MOVED_ATTACHMENT).c_str());
      else
        Trace(1, kTraceOpenFailed, static_cast<unsigned>(hr));
      continue;
    }
    if (FAILED(hr)) {
      Trace(1, kTraceOpenFailed, static_cast<unsigned>(hr));
      continue;
    }
    std::vector<BYTE> recordKey;
    // Kept files are matched by record key. An attachment that has no key cannot be matched to
    // one, so it leaves no doubt; a key that exists but could not be read might be that of a kept
    // file, so the road no longer knows everything.
    HRESULT keyRead = readRecordKey(attachment.get(), recordKey);
    if (SUCCEEDED(keyRead))
      m_roadKeys.emplace_back(static_cast<ULONG>(recordKey.size()), recordKey.data());
    else if (keyRead != MAPI_E_NOT_FOUND)
      m_roadKnowsAll = false;
    // Size and name are read before the handling, which may replace both; the statistics line
    // shows them next to the new values.
    LONG sizeBefore = 0;
    GetLongProp(attachment.get(), PR_ATTACH_SIZE, sizeBefore);
    std::string nameBefore;
    if (!GetStringProp(attachment.get(), PR_ATTACH_LONG_FILENAME, nameBefore))
      GetStringProp(attachment.get(), PR_ATTACH_FILENAME, nameBefore);

    bool deleteIt = false;
    bool saveIt = false;
    bool refused = false;
    // Stays at the old size unless the handling writes new data and reports its length.
    LONGLONG sizeAfter = sizeBefore;
    int go = ProcessAttachmentWhenMessageWritten(attachment.get(), message.get(),
                                                 static_cast<ULONG>(row), deleteIt, saveIt,
                                                 smartMode, sizeAfter, refused);
    bool stop = go == 0;
    if (!stop && deleteIt) {
      Trace(1, kTraceDeleting);
      // The open attachment is released before the message is asked to delete it.
      attachment = nullptr;
      if (FAILED(hr = message->DeleteAttach(static_cast<ULONG>(numbers[row]), 0, nullptr, 0))) {
        Trace(0, kMessageDeleteFailed, static_cast<unsigned>(hr));
        // Joins the common stop below, so the attachments that are still left are checked before
        // the client may go on.
        stop = true;
      }
    } else if (!stop) {
      ++handled;
      std::string nameAfter;
      if (!GetStringProp(attachment.get(), PR_ATTACH_LONG_FILENAME, nameAfter))
        GetStringProp(attachment.get(), PR_ATTACH_FILENAME, nameAfter);
      AttachmentStatisticsLine line{
          time, hexText(m_searchKey), sizeBefore, sizeAfter, nameBefore, nameAfter, m_reason};
      // Written before the save, so a line can stand in the file for an attachment whose save then
      // fails and refuses the write.
      statistics.write(FormatStatisticsLine(line));
      totalAfter += sizeAfter;
      // What was changed in the attachment reaches the message only through this call. It stays
      // open afterwards because its record key is read once more below.
      if (saveIt && FAILED(hr = attachment->SaveChanges(KEEP_OPEN_READWRITE))) {
        Trace(0, kMessageSaveFailed, static_cast<unsigned>(hr));
        // Its data may not be in the message: it must not go out as it is.
        std::string name = nameBefore;
        Trace(0, kMessageNotSent, name.c_str());
        m_callback = nullptr;
        return E_ABORT;
      }
      // The record is fetched again because the handling may have changed its state and temp file.
      AttachmentInfo info;
      if (saveIt && app.m_compatibilityMode && recordOf(attachment.get(), info) &&
          info.mode == kStateWritten && !info.tempFile.empty())
        DeleteTempFile(info.tempFile); // only now is its data kept in the message
      Trace(1, kTraceDone, static_cast<int>(row));
    }
    if (stop) {
      m_callback = nullptr;
      // The user has already been told why in this case, so no second message follows.
      if (refused)
        return E_ABORT;
      // An attachment whose file is still only in the copy would go out empty.
      for (size_t rest = row; rest < numbers.size(); ++rest) {
        ComPtr<IAttach> later;
        std::string name;
        if (SUCCEEDED(message->OpenAttach(static_cast<ULONG>(numbers[rest]), nullptr,
                                          MAPI_BEST_ACCESS, later.put())) &&
            isStillCaptured(m_parent, later.get(), name)) {
          Trace(0, kMessageNotSent, name.c_str());
          return E_ABORT;
        }
      }
      return S_FALSE;
    }
  }
  m_callback = nullptr;

  ComPtr<IMAPITable> recipients;
  ULONG recipientCount = 0;
  // When the recipients cannot be read the count stays 0, which affects nothing but the statistics
  // line.
  if (SUCCEEDED(message->GetRecipientTable(0, recipients.put())))
    recipients->GetRowCount(0, &recipientCount);
  // Read again rather than taken from m_searchKey, so the message line shows the key as it stands
  // after the attachments were handled.
  searchKey.clear();
  GetBinaryProp(message.get(), PR_SEARCH_KEY, searchKey);
  LONG messageSizeAfter = 0;
  bool gotSizeAfter = GetLongProp(message.get(), PR_MESSAGE_SIZE, messageSizeAfter);
  MessageStatisticsLine line{time,
                             ExchangeEntryId(static_cast<ULONG>(searchKey.size()),
                                             searchKey.empty() ? nullptr : searchKey.data())
                                 .ToHexString()
                                 .c_str(),
                             messageSizeBefore,
                             messageSizeAfter,
                             handled,
                             static_cast<int>(recipientCount),
                             m_smartText};
  statistics.write(FormatStatisticsLine(line));

  if (limitAfter != 0) {
    // Without a readable size the attachments' own total decides.
    if (!gotSizeAfter)
      Trace(1, kTraceNoCompressedSize);
    // A size of 0 is treated like an unreadable one, and the sum over the handled attachments is
    // used instead. With a limit of 2500 the bound is 2500 * 1024 = 2560000 bytes: a message of
    // exactly that size passes and one byte more is refused.
    LONGLONG size = gotSizeAfter && messageSizeAfter != 0 ? messageSizeAfter : totalAfter;
    Trace(1, kTraceSizeAfter, static_cast<int>(size / kBytesPerKB));
    if (size > static_cast<LONGLONG>(limitAfter) * kBytesPerKB) {
      bool inMegabytes = limitAfter > 999;
      std::string text =
          LoadClientExtString(inMegabytes ? IDS_COMPRESSED_LIMIT_M : IDS_COMPRESSED_LIMIT_K);
      Trace(
          0, "%s",
          formatText(text.c_str(), inMegabytes ? limitAfter / kMegabyteLimit : limitAfter).c_str());
      // By now the attachments have been written and saved into the open message and their records
      // say so; what is refused here is the write of the message itself.
      return E_ABORT;
    }
  }

  // The table is not used: opening it tests whether the attachments can still be reached. A
  // failure shows the alert but returns S_FALSE, so OnWriteComplete still checks the kept files.
  ComPtr<IMAPITable> check;
  if (FAILED(hr = message->GetAttachmentTable(0, check.put()))) {
    Trace(1, kTraceSecondTable, static_cast<unsigned>(hr));
    Trace(0, kMessageAlert);
    return S_FALSE;
  }

  // Only for this client does the extension commit the message itself, and then only when the
  // message is being submitted, not merely saved.
  if (m_parent.m_isOutlook2007) {
    // A non-empty binary value under this tag is taken as the sign of a submission. The profile
    // may name another property; one that is not of binary type makes the message count as saved.
    ULONG detection =
        static_cast<ULONG>(ProfileGetInt(kUserSettingsSection, kKeySendDetectionProperty,
                                         static_cast<int>(kDefaultSendDetectionTag)));
    std::vector<BYTE> sent;
    if (PROP_TYPE(detection) == PT_BINARY && GetBinaryProp(message.get(), detection, sent) &&
        !sent.empty()) {
      Trace(1, kTraceSubmitted);
      // The two settings come first, in this order: any non-zero InhibitSaveChanges prevents the
      // commit, then a SaveEvenBeforeSubmit of exactly 1 forces it. Without either, the search key
      // decides.
      bool commit = false;
      if (ProfileGetInt(kUserSettingsSection, kKeyInhibitSaveChanges, 0) != 0) {
        Trace(1, kTraceInhibited);
      } else if (ProfileGetInt(kUserSettingsSection, kKeySaveEvenBeforeSubmit, 0) == 1) {
        commit = true;
      } else {
        std::vector<BYTE> key;
        if (!GetBinaryProp(message.get(), PR_SEARCH_KEY, key))
          Trace(1, kTraceNoSearchKey);
        else if (GetSubmittedSearchKey().IsEqual(
                     ExchangeEntryId(static_cast<ULONG>(key.size()), key.data())))
          commit = true;
        else
          Trace(1, kTraceNotYetSubmitted);
      }
      // A failed commit is traced and the client still goes on, since the attachments themselves
      // have already been saved.
      if (commit && FAILED(hr = message->SaveChanges(KEEP_OPEN_READWRITE)))
        Trace(1, kTraceCommitFailed, static_cast<unsigned>(hr));
    } else {
      Trace(1, kTraceSaved);
    }
  }
  Trace(1, kTraceEnding);
  return S_FALSE;
}

// Decides what one attachment needs from its method, names, record key and recorded state. 1 lets
// the loop go on and 0 stops it. With 0, `refused` makes the caller return E_ABORT at once;
// otherwise the caller first looks for captured files that are still unwritten. `deleteIt` and
// `saveIt` are requests that the caller carries out after a 1.
int CmdExtensionMessageEvents::ProcessAttachmentWhenMessageWritten(
    IAttach *attachment, IMessage *message, ULONG row, bool &deleteIt, bool &saveIt, int &smartMode,
    LONGLONG &sizeAfter, bool &refused) {
  // The text goes into the statistics line; the branches that know more replace it, and an
  // attachment without a record key keeps it.
  m_reason = "NotYetChosen";
  deleteIt = false;
  saveIt = false;
  refused = false;
  LONG method = 0;
  if (!GetLongProp(attachment, PR_ATTACH_METHOD, method)) {
    m_reason = "GetForMethodFailed";
    return 0;
  }
  if (method == NO_ATTACHMENT) {
    // An entry that says it holds no attachment is removed unless this decision leaves it. The
    // decision is given the row in the list, not the attachment number.
    if (DecideRogueAttachment(row) == RogueAction::Leave) {
      m_reason = "AttWrongType-0";
      return 1;
    }
    deleteIt = true;
    m_reason = "DeletingAtt";
    return 1;
  }
  // Embedded messages, OLE objects and references are not files held by value, so they pass
  // unchanged; an embedded message, for instance, gives "AttWrongType-5".
  if (method != ATTACH_BY_VALUE) {
    m_reason = "AttWrongType-" + std::to_string(method);
    return 1;
  }
  std::string name;
  // The short name is tried first. With just the long one the handling carries on; an attachment
  // with neither is deleted from the message.
  if (!GetStringProp(attachment, PR_ATTACH_FILENAME, name)) {
    if (!GetStringProp(attachment, PR_ATTACH_LONG_FILENAME, name)) {
      deleteIt = true;
      m_reason = "GetForNameFailed";
      return 1;
    }
    Trace(1, kTraceLongNameOnly);
  }
  // Starts at 1 so that a missing property does not read as read-only. Being read-only is traced
  // and does not stop the handling.
  LONG access = 1;
  if (GetLongProp(attachment, PR_ACCESS_LEVEL, access) && access == 0)
    Trace(1, kTraceReadOnly);

  std::vector<BYTE> keyBytes;
  if (!GetBinaryProp(attachment, PR_ATT_RECORD_KEY, keyBytes)) {
    ULONG build = m_parent.m_clientBuildVersion & EECBGV_BUILDVERSION_MINOR_MASK;
    // Without a key there is no record to go by. On newer or unknown builds the attachment passes
    // as it is; on older ones the display name is the remaining sign that it had been compressed.
    if (build >= kOldClientBuild || build == 0)
      return 1;
    std::string display;
    if (GetStringProp(attachment, PR_DISPLAY_NAME, display) &&
        EndsWithNoCase(display, LoadClientExtString(IDS_COMPRESSED_SUFFIX)))
      return SetNamesGivenData(attachment) ? 1 : 0;
    return 1;
  }
  AttachmentInfo info;
  // An attachment the extension keeps no record of passes unchanged.
  if (keyBytes.empty() ||
      !FindAttachmentInfo(ExchangeEntryId(static_cast<ULONG>(keyBytes.size()), keyBytes.data()),
                          info)) {
    m_reason = "FailedFindAttInfo";
    return 1;
  }
  m_reason = "FromDialog-" + std::to_string(info.compressionMode);
  CPlimClientExtApp &app = GetClientExtApp();

  // An earlier compatibility pass may have put unpacked data into this attachment. If the data no
  // longer ends like a ZIP archive, it is taken out to a work file and compressed back in; if it
  // still does, only the names are seen to.
  if (info.mode == kStateCompatibilityDecompressed) {
    BYTE end[4] = {};
    if (!ReadAttachmentDataBytes(attachment, -kEndRecordOffset, end, sizeof end)) {
      Trace(1, "ProcessAttachmentWhenMessageWritten:read of the data's end failed");
      return 1;
    }
    // "PK" followed by 5 and 6 is the signature of a ZIP end record. It is found at this place
    // only when the archive has no comment behind that record.
    bool stillArchive = end[0] == 'P' && end[1] == 'K' && end[2] == 5 && end[3] == 6;
    if (!stillArchive) {
      auto safe = SafeBaseName(name);
      // The name comes with the attachment, so it becomes part of a path only when SafeBaseName
      // accepts it. Otherwise the path stays empty and the handling stops.
      std::string work = safe ? MakeTempCopyPath(*safe, kRecompressPrefix) : std::string();
      if (work.empty() || !WriteDataToTempFile(work, attachment)) {
        if (!work.empty())
          DeleteTempFile(work);
        return 0;
      }
      bool compressed = false;
      ULONGLONG bytes = 0;
      bool written =
          PAWMWCopyData(work, name, info.compressionMode, attachment, compressed, bytes, false);
      // Deleted before the result is looked at, so the work file does not stay behind when the
      // writing failed.
      DeleteTempFile(work);
      if (!written)
        return 0;
      sizeAfter = static_cast<LONGLONG>(bytes);
    }
    // The length test asks for something in front of the extension: a name that is just ".zip"
    // does not count as a proper archive name.
    if (!(name.size() > 4 && EndsWithNoCase(name, kZipExtension)))
      SetNamesGivenData(attachment);
    saveIt = true;
    return 1;
  }
  // This attachment was finished by an earlier write, so its data is not written again. What is
  // checked is whether the name still shows it: for a ZIP or self-extracting archive the display
  // name must end in capital "ZIP" or "EXE". For one stored as it was, `expected` is null and that
  // test does not apply.
  if (info.mode == kStateWritten) {
    std::string display;
    GetStringProp(attachment, PR_DISPLAY_NAME, display);
    const char *expected = info.compressionMode == kModeZip   ? "ZIP"
                           : info.compressionMode == kModeExe ? "EXE"
                                                              : nullptr;
    if (expected && !app.m_compatibilityMode &&
        (display.size() < 3 || display.compare(display.size() - 3, 3, expected) != 0)) {
      SetNamesGivenData(attachment);
    } else if (app.m_encryptionIsEntrust &&
               SetNamesToNonZipIfDataNonZip(attachment, m_parent.m_oldTags)) {
      saveIt = true;
    }
    return 1;
  }
  // From here on the attachment has to be saved whichever state applies, and the long file name is
  // used in place of the short one.
  saveIt = true;
  GetStringProp(attachment, PR_ATTACH_LONG_FILENAME, name);
  // Names are put back only when the attachment no longer looks like an archive by its extension:
  // the recorded name becomes the file name again, and the present one is stored with the mark 1
  // for compressed data.
  if (info.mode == kStateReading) {
    if (!app.m_encryptionIsEntrust && !EndsWithNoCase(name, kZipExtension) &&
        !EndsWithNoCase(name, kExeExtension)) {
      PAWMWSetProperties(info.name.c_str(), extensionWithDot(info.name).c_str(), attachment);
      SetCompressedNameIntoAttachment(attachment, name.c_str(), 1);
    }
    return 1;
  }
  if (info.mode == kStateReceived || info.mode == kStateReceivedArchive) {
    // The file came uncompressed, so its marks are written with 0 and no archive name is put back.
    if (info.compressionMode == kModeNone && info.mode == kStateReceived) {
      SetCompressedNameIntoAttachment(attachment, info.name.c_str(), 0);
      return 1;
    }
    if (info.name.empty()) {
      Trace(0, kMessageNameCorruption);
      // The message above has told the user that nothing will be sent, so the caller must refuse
      // without adding another.
      refused = true;
      return 0;
    }
    PAWMWSetProperties(info.name.c_str(), extensionWithDot(info.name).c_str(), attachment);
    if (!app.m_encryptionIsEntrust) {
      // After this the attachment is treated as in the reading state, so a later write restores
      // its names only if the archive extension has been lost again.
      info.mode = kStateReading;
      AddAttachmentInfo(info);
    } else {
      // The flags serve the trace line alone; the handling is the same for a resend and a forward.
      LONG messageFlags = 0;
      GetLongProp(message, PR_MESSAGE_FLAGS, messageFlags);
      Trace(1, (messageFlags & MSGFLAG_READ) ? "ProcessAttachmentWhenMessageWritten: a resend"
                                             : "ProcessAttachmentWhenMessageWritten: a forward");
    }
    return 1;
  }
  // What remains is the inserted state. The file is still waiting in its copy, so a failure here
  // must refuse the write.
  if (CompressInsertedAttachment(attachment, message, info, name, smartMode, sizeAfter))
    return 1;
  refused = true;
  return 0;
}

// The compression of an inserted attachment (state 1). False only when its data could
// not be put into the attachment at all (the write is then refused).
bool CmdExtensionMessageEvents::CompressInsertedAttachment(IAttach *attachment, IMessage *,
                                                           AttachmentInfo &info,
                                                           const std::string &name, int &smartMode,
                                                           LONGLONG &sizeAfter) {
  // Works in steps: settle the mode (asking the recipients in smart mode), make sure there is a
  // file to compress, drop to kModeNone if the file does not suit, then write the data and put on
  // names and marks. The record is changed to written at the end of each road that finished the
  // attachment, because UnwrittenCapture goes by that state.
  CPlimClientExtApp &app = GetClientExtApp();
  int mode = info.compressionMode;
  bool fromSmart = false;
  if (mode == kModeSmart) {
    m_reason = "FromSmart";
    fromSmart = true;
    // Asked once for the message as long as the result is not 0; later attachments in smart mode
    // take over the same answer.
    if (smartMode == 0) {
      SmartModeEvaluation evaluation(m_parent.m_smartConfiguration);
      SmartCallback smart(m_callback);
      int found = 0;
      if (!m_callback || !evaluation.GetCompressionTypeFromRecipients(smart, found)) {
        Trace(1, kTraceSmartFailed);
        // Unknown recipients: the file goes as it is rather than not at all.
        found = kModeNone;
      }
      smartMode = found;
      m_smartText = evaluation.GetReason().c_str();
    }
    mode = smartMode;
  }
  // Under compatibility the client has put the data into the attachment itself, so there may be no
  // captured file. The data is taken out into a temp file first, as the compression works from a
  // file. With smart mode this also happens when the answer was not to compress.
  if ((mode != kModeNone || fromSmart) && m_parent.AnyCompatibility()) {
    if (info.tempFile.empty()) {
      auto safe = SafeBaseName(name);
      info.tempFile = safe ? MakeTempCopyPath(*safe) : std::string();
    }
    if (info.tempFile.empty() || !WriteDataToTempFile(info.tempFile, attachment))
      return true; // the data is still in the attachment, as the client wrote it
  }
  if (mode != kModeNone) {
    // The size is that of the temp file, while the name tested against the banned extensions is
    // that of the attachment. A file that cannot be found or does not suit is not an error: it
    // goes as it is.
    FileStatus status;
    SString reason;
    if (!GetFileStatus(info.tempFile, status))
      mode = kModeNone;
    else if (!CompressionDecompression::IsFileSuitableForCompression(
                 name.c_str(), status.size, mode == kModeExe, GetBannedExtensions().c_str(),
                 GetMinSizeToCompress(), reason))
      mode = kModeNone;
  }

  // Tells whether the plain road can leave the data alone. It goes by the recorded mode, not the
  // settled one: when smart mode settles on no compression, the record still says smart and the
  // file is still only in its copy, so it has to be written.
  bool dataInPlace =
      info.compressionMode == kModeNone || info.tempFile.empty() || app.m_compatibilityMode;
  // Ends the attachment as an uncompressed file. `writeData` must be true when the attachment is
  // empty or holds something other than the file. Marks that cannot be written are just traced,
  // since the file itself is complete without them.
  auto finishPlain = [&](bool writeData) -> bool {
    if (writeData) {
      bool compressed = false;
      ULONGLONG bytes = 0;
      if (!PAWMWCopyData(info.tempFile, name, kModeNone, attachment, compressed, bytes, true)) {
        Trace(0, kMessageNotSent, name.c_str());
        return false;
      }
      sizeAfter = static_cast<LONGLONG>(bytes);
    }
    if (!SetCompressedNameIntoAttachment(attachment, name.c_str(), 0))
      Trace(1, "ProcessAttachmentWhenMessageWritten:marks of '%s' not written", name.c_str());
    // Set after the data has gone in. Set earlier, a failed copy would leave a record saying
    // written, and the empty attachment would pass the later checks.
    info.mode = kStateWritten;
    info.compressionMode = kModeNone;
    AddAttachmentInfo(info);
    return true;
  };
  if (mode == kModeNone)
    return finishPlain(!dataInPlace);

  std::string extension = mode == kModeExe ? kExeExtension : kZipExtension;
  std::string newName = CompressedNameFor(name, extension, true);
  bool compressed = false;
  ULONGLONG bytes = 0;
  // False means that neither the archive nor the fallback inside the call was written, so one more
  // attempt is made with the copy alone; if that fails too, the write is refused.
  if (!PAWMWCopyData(info.tempFile, newName, mode, attachment, compressed, bytes, false)) {
    Trace(1, kTraceFellBack, name.c_str());
    return finishPlain(true);
  }
  sizeAfter = static_cast<LONGLONG>(bytes);
  // The call succeeded by copying the file as it is, so the data is in place and only marks and
  // record are left to do.
  if (!compressed)
    return finishPlain(false);
  if (!PAWMWSetProperties(newName.c_str(), extension.c_str(), attachment) ||
      !SetCompressedNameIntoAttachment(attachment, name.c_str(), 1)) {
    // A compressed attachment without its names and marks would not be given back:
    // it goes as the file it was.
    Trace(1, kTraceFellBack, name.c_str());
    // The first call may already have put on the archive's name, so the file's own name is set
    // again before the plain data replaces the archive.
    PAWMWSetProperties(name.c_str(), extensionWithDot(name).c_str(), attachment);
    return finishPlain(true);
  }
  std::string display;
  // The extension is compared without its dot, ignoring case. A mismatch is noted for later
  // diagnosis and changes nothing.
  if (!GetStringProp(attachment, PR_DISPLAY_NAME, display) ||
      !EndsWithNoCase(display, extension.substr(1)))
    Trace(1, kTraceUnexpectedName);
  // Removes the icon stored with the attachment, which was that of the file before compression. A
  // failure leaves the old icon and nothing worse.
  if (GetUseZIPIconWhenNoPn() != 0) {
    HRESULT hr = DeleteProps(attachment, {PR_ATTACH_RENDERING});
    if (FAILED(hr))
      Trace(1, kTraceRenderingFailed, static_cast<unsigned>(hr));
  }
  // The settled mode is recorded, so "smart" becomes ZIP or self-extracting. A later write needs
  // this to know which ending the display name should have.
  info.mode = kStateWritten;
  info.compressionMode = mode;
  AddAttachmentInfo(info);
  return true;
}
