// clientext/ExtEntryRead.cpp - decompress on read, save and open
//
// The read event shows a received archive of the system under its former name (the
// data stays the archive); the save event writes the decompressed file where the
// client would have written the archive; the open event refuses a file of a banned
// type and lets the administrator's scanner decide before anything is opened.
// Names that come with the mail (the former name in the marks, the archive's member
// name) name a file only as a safe base name with an extension of letters and digits;
// otherwise the attachment is left as it came. Decompression goes through the common
// engine, with its size cap and CRC check, into a temp file renamed onto the target.
// A save never overwrites a file of the user's: after 999 numbered names it is refused.
// The read-only test reads the access level and tries a modify open of the data; it
// writes nothing.
// Failures: the messages named below are level-0 traces (message boxes); everything
//   else is traced and the client does its default (S_FALSE).

#include "clientext/ExtEntry.h"

#include "clientext/AttachmentProps.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtStrings.h"
#include "clientext/ClientPaths.h"
#include "clientext/ClientSettings.h"
#include "clientext/EnvironmentChecks.h"

#include "common/CompDec.h"
#include "common/ProfileSettings.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/win/process.h"

#include <exception>

namespace {

using platform::com::ComPtr;

// The numbered names are built with "%03d", so 1 becomes 001 and 999 keeps three digits.
// kMessageNoFreeName spells out 001 and 999 in its text, so the limit, the format and the message
// must change together.
constexpr int kMaxSaveNumber = 999;
constexpr char kKeyAlwaysCommit[] = "AlwaysCommit";
constexpr char kKeyUseResendFix[] = "UseResendFix";
// Read from the user settings in seconds. RunVirusCheck replaces zero or a negative value with the
// default below, so this setting cannot switch the time limit off.
constexpr char kKeyVirusScanTimeout[] = "VirusScanTimeout";
constexpr int kDefaultVirusScanTimeoutSeconds = 60;
// A PR_RECORD_KEY of just four bytes is not used alone for the inner-name cache while the message
// has a search key. ProcessAttachmentWhenMessageRead appends that key, so equal short keys in two
// messages do not share a cache record.
constexpr ULONG kShortRecordKey = 4;

constexpr const char *kTraceStarting = "MAPI:STARTING OnRead call";
constexpr const char *kTraceInstance = "OnRead, %s";
constexpr const char *kTraceSecondPass =
    "Attempting 2nd OnRead for Entrust, in case first didn't catch encrypted attachments";
constexpr const char *kTraceEnding = "MAPI:ENDING OnRead call";
constexpr const char *kTraceNoWindow = "GetWindow in OnRead returned %x";
constexpr const char *kTraceGetObject = "GetObject in OnRead returned %x";
constexpr const char *kTraceNullMessage = "GetObject in OnRead returned NULL message";
constexpr const char *kTraceStoreOpenedHere =
    "OnRead opened that message store as none obtained from callback";
constexpr const char *kTraceNoClass = "OnRead failed to find message class and/or flags";
constexpr const char *kTraceSent = "OnRead got a sent message";
constexpr const char *kTraceUnsent = "OnRead got an unsent message";
constexpr const char *kTracePrewritten =
    "OnRead got a pre-written message - mark all atts with 'no change' mode";
constexpr const char *kTraceByApp = "OnRead got a message with an att put in by an app";
constexpr const char *kTraceOpenAttach =
    "OpenAttach in OnRead returned %x - moving on to next attach";
constexpr const char *kTraceSecondTable = "GetAttachmentTable in OnRead 2nd call returned %x";
// Traced at level 0, so the user sees it, when reading ends in an exception or the attachment
// table can no longer be opened after processing.
constexpr const char *kMessageAlert =
    "ALERT: This message may have lost its attachments. Please contact Technical Support";
constexpr const char *kTraceCommitted =
    "Found 'AlwaysCommit' flag set, saved changes to message 0x%x returned 0x%x";
constexpr const char *kTraceKeptForRestore = "Found 'AlwaysCommit' flag set, storing message "
                                             "0x%x's attachments properties for restore later";
constexpr const char *kTraceCException = "OnRead - CException EXCEPTION caught! %s";
constexpr const char *kTraceOtherException = "OnRead - other EXCEPTION caught!";
constexpr const char *kTraceNotByValue =
    "ProcessAttachmentWhenMessageRead:Attachment '%s' is not attached by value";
constexpr const char *kTraceZeroKey = "Found zero size id in att, writing a new one";
constexpr const char *kTraceBeingInserted = "This att has previously been attached and tagged as "
                                            "being in the process of being inserted - skip it";
constexpr const char *kTraceBlankName =
    "Found blank filename. Don't know what to make of it, so aborting attachment.";
constexpr const char *kTracePreName = "Checking att data to find out real type - pre-name='%s'";
constexpr const char *kTracePostName = "Checking att data to find out real type - post-name='%s'";
constexpr const char *kTraceResend = "Decided this message is being resent - abort";
constexpr const char *kTraceNotResend =
    "Considered this message might be a resend, but probably not - allowing through";
constexpr const char *kTraceNoCompression = "Attachment needs no compression";
constexpr const char *kTraceExtracted = "Attachment already in message extracted to file '%s'";
constexpr const char *kTraceNotArchive = "can't be a ZIP archive so no processing and no reg entry";
constexpr const char *kTraceCached = "Got cached info out of registry - name '%s' iscompressed %d";
constexpr const char *kTraceCacheIntegrity =
    "ProcessAttachmentWhenMessageRead:cache record of state %d is not an inner name - abort";
constexpr const char *kTraceZipName =
    "Not getting filename from within ZIP, just using ZIP name of '%s'";
constexpr const char *kTraceUnsafeName =
    "ProcessAttachmentWhenMessageRead:refused former name '%s' - not a safe file name";
constexpr const char *kTraceSetFailed = "Set in ProcessAttachmentWhenMessageRead failed";
constexpr const char *kTraceDeletePropsFailed =
    "DeleteProps in ProcessAttachmentWhenMessageRead returned %x - continuing";
constexpr const char *kTraceChangedDisplay =
    "ProcessAttachmentWhenMessageRead:Changed display name "
    "of attachment from '%s' to '%s' and tagged as "
    "compressed";
constexpr const char *kTraceSaveCalled = "OnWritePattToSzFile lpszFile=%s, %s";
constexpr const char *kTraceDragDrop =
    "OnWritePattToSzFile:Tagging this as a drag/drop msg then skipping";
constexpr const char *kTraceNoRecord =
    "OnWritePattToSzFile got att with no attinfo - assume uncompressed";
constexpr const char *kMessageCopyFailed = "OnWritePattToSzFile:CopyFile failed - err=%d";
constexpr const char *kTraceRecentCopy =
    "Recently inserted file so using the copy of the attachment from '%s'";
constexpr const char *kTraceRenamedTarget =
    "OnWritePattToSzFile got att previously procesed - changed Outlook given name to %s";
constexpr const char *kMessageOpenProperty =
    "OpenProperty to read in OnWritePattToSzFile returned %x";
constexpr const char *kTraceTryingName = "OnWritePattToSzFile:Try ing new name of '%s' first";
// Takes five strings in this order: inner name, stem, dotted extension, stem, dotted extension.
// For "report.doc" the list reads "report001.doc to report999.doc".
constexpr const char *kMessageNoFreeName =
    "Plim Compression cannot save '%s': the files %s001%s to %s999%s already exist. Please save "
    "it in another folder.";
constexpr const char *kTraceMsgFile =
    "Appears to be a MSG file attachment - not considering updating it";
constexpr const char *kTraceCompatibilitySave =
    "OnWritePattToSzFile: Compatibility mode decompressed "
    "attachment to itself & updated properties";
constexpr const char *kTraceDecompressed =
    "OnWritePattToSzFile: Decompressed attachment to file %s";
constexpr const char *kTraceNotPk = "This ZIP file doesn't start with PK so let Outlook show it...";
constexpr const char *kTraceOpenCalled = "OnOpenSzFile lpszFile=%s, %s";
constexpr const char *kMessageVirusCheck =
    "Qarv Plim Compression:Virus check failed for '%s' - you are not permitted to view that file";
constexpr const char *kTraceVirusFailed = "Virus check failed with error %d using command '%s'";
constexpr const char *kTraceVirusSucceeded = "Virus check succeeded on '%s'";

// Judges by the ending of the name alone, ignoring case; the data is not looked at. A match
// therefore only makes a file a candidate, and reading the archive decides later.
bool isArchiveName(const std::string &name) {
  return EndsWithNoCase(name, kZipExtension) || EndsWithNoCase(name, kExeExtension);
}

// A former or inner name that may name a file: a safe base name, with a safe extension
// when it has one ("README" and "Makefile" have none).
bool isUsableName(const std::string &name) {
  std::string extension = ExtensionOf(name);
  return IsSafeBaseName(name) && (extension.empty() || IsSafeExtension(extension));
}

// A client that gives no store with the message: its store through the session, from
// the message's store entry identifier (UseAlternativeInterface). False when it cannot.
bool openStoreOfMessage(IExchExtCallback *callback, IMessage *message,
                        ComPtr<IMsgStore> &store) {
  std::vector<BYTE> storeId;
  ComPtr<IMAPISession> session;
  ComPtr<IAddrBook> addressBook;
  // The order of the tests matters, as each step uses what the one before it delivered: the
  // identifier, then the session, then the store. ReadMessage ignores the result and tests `store`
  // itself, which a message without a store entry identifier leaves empty.
  if (!GetBinaryProp(message, PR_STORE_ENTRYID, storeId) || storeId.empty() ||
      FAILED(callback->GetSession(session.put(), addressBook.put())) || !session ||
      FAILED(session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()),
                                   reinterpret_cast<LPENTRYID>(storeId.data()), nullptr,
                                   MAPI_BEST_ACCESS, store.put())))
    return false;
  Trace(1, kTraceStoreOpenedHere);
  return true;
}

// An empty vector is passed on as size 0 with a null pointer, because data() of an empty vector
// need not point at anything usable.
ExchangeEntryId keyOf(const std::vector<BYTE> &bytes) {
  return ExchangeEntryId(static_cast<ULONG>(bytes.size()), bytes.empty() ? nullptr : bytes.data());
}

// The inner name of the attachment's archive; false when it cannot be read.
bool innerNameOf(IAttach *attachment, bool &single, std::string &name) {
  ComPtr<IStream> stream;
  // Zero for the flags asks for read access only, so this also works on an attachment that cannot
  // be changed. `name` is assigned only once the engine has found a member name; `single` is
  // filled by the engine and decides at the callers whether the archive is treated as one
  // compressed file.
  if (FAILED(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                      reinterpret_cast<LPUNKNOWN *>(stream.put()))))
    return false;
  CompressionDecompression engine;
  engine.SetTempDirectory(GetTempFilesDir().c_str());
  SString member;
  if (!engine.GetNameFromStream(stream.get(), single, member))
    return false;
  name = member.c_str();
  return true;
}

// Copies a file into the attachment's data (replacing it); false on any failure.
bool copyFileIntoData(const std::string &path, IAttach *attachment) {
  // FILE_SHARE_READ without write sharing keeps other processes from changing the file while it is
  // copied. The open fails if somebody already holds the file open for writing.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  platform::win::UniqueHandle held(file);
  ComPtr<IStream> stream;
  // MAPI_CREATE together with MAPI_MODIFY replaces the existing data property instead of writing
  // over its beginning, so no tail of a longer archive stays behind a shorter file.
  if (FAILED(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                      MAPI_CREATE | MAPI_MODIFY,
                                      reinterpret_cast<LPUNKNOWN *>(stream.put()))))
    return false;
  CompressionDecompression engine;
  ULONGLONG bytes = 0;
  // A failed commit counts as a failed copy, since the stream's content is not settled until
  // Commit succeeds.
  return engine.CopyFileToStream(file, stream.get(), &bytes) && SUCCEEDED(stream->Commit(0));
}

// Whether a file exists at `path`.
bool fileExists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string withExtension(const std::string &path, const std::string &extension) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  // A dot counts only when it comes after the last slash. In "C:\my.dir\file" the dot is at 5 and
  // the slash at 9, so the whole path is the stem and "doc" gives "C:\my.dir\file.doc"; without
  // the test the folder name would be cut. The extension is passed without its dot.
  std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                         ? path.substr(0, dot)
                         : path;
  return stem + "." + extension;
}

// True when the attachment cannot be changed: its access level says so and a modify
// open of its data is refused. Nothing is written.
bool IsAttachmentReadOnly(IAttach *attachment) {
  LONG access = 0;
  // A non-zero access level means the attachment may be modified, so the trial open is skipped. A
  // level of 0, or one that cannot be read, is not taken as proof and goes on to the open below.
  if (GetLongProp(attachment, PR_ACCESS_LEVEL, access) && access != 0)
    return false;
  ComPtr<IStream> stream;
  HRESULT hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN *>(stream.put()));
  // MAPI_E_NOT_FOUND only says that there is no data property to open, not that modifying was
  // refused, so it does not make the attachment read-only.
  return FAILED(hr) && hr != MAPI_E_NOT_FOUND;
}

// The scanner run on `path` before it is opened; true when the open may go on.
bool RunVirusCheck(const std::string &path) {
  std::string command = GetVirusScan();
  // No configured command means no scan, and the open goes on. Once a command is set, failing to
  // build its arguments refuses the open instead.
  if (command.empty())
    return true;
  auto arguments = BuildVirusScanArguments(command, path);
  if (!arguments.ok()) {
    Trace(1, kTraceVirusFailed, static_cast<int>(arguments.code()), command.c_str());
    return false;
  }
  platform::win::ProcessStart start;
  start.arguments = std::move(*arguments);
  int seconds =
      ProfileGetInt(kUserSettingsSection, kKeyVirusScanTimeout, kDefaultVirusScanTimeoutSeconds);
  if (seconds <= 0)
    seconds = kDefaultVirusScanTimeoutSeconds;
  // The limit is passed in milliseconds, so the default of 60 becomes 60000.
  auto run = platform::win::runProcess(start, static_cast<DWORD>(seconds) * 1000);
  VirusScanOutcome outcome;
  // The outcome keeps "did not start", "ran out of time" and "ended with a code" apart for
  // IsOpenAllowedAfterScan. `run` may be read only when ok(), so a scanner that did not start gets
  // exit code 1 in place of a real one.
  outcome.started = run.ok();
  outcome.finished = run.ok() && !run->timedOut;
  outcome.exitCode = run.ok() ? run->exitCode : 1;
  if (!IsOpenAllowedAfterScan(outcome)) {
    Trace(1, kTraceVirusFailed,
          run.ok() ? static_cast<int>(run->exitCode) : static_cast<int>(run.code()),
          command.c_str());
    return false;
  }
  Trace(1, kTraceVirusSucceeded, path.c_str());
  return true;
}

} // namespace

// ---------------------------------------------------------------------------------
// The read event

HRESULT CmdExtensionMessageEvents::OnRead(LPEXCHEXTCALLBACK callback) {
  // No exception may cross into the client, which calls this through a COM interface. S_FALSE is
  // returned on success and failure alike, so the client carries on with its own handling of the
  // read.
  try {
    ReadMessage(callback, false);
  } catch (const std::exception &e) {
    Trace(1, kTraceCException, e.what());
    Trace(0, kMessageAlert);
  } catch (...) {
    Trace(1, kTraceOtherException);
    Trace(0, kMessageAlert);
  }
  return S_FALSE;
}

// Serves both read events: OnRead calls it with secondPass false, OnReadComplete with true. It
// obtains the message, decides whether the message must be kept for a later restore, classifies it
// as sent or unsent, and then hands its attachments one by one to
// ProcessAttachmentWhenMessageRead. Each early return gives S_FALSE and leaves the remaining steps
// undone.
HRESULT CmdExtensionMessageEvents::ReadMessage(IExchExtCallback *callback, bool secondPass) {
  Trace(1, secondPass ? kTraceSecondPass : kTraceStarting);
  if (!secondPass)
    Trace(1, kTraceInstance, m_parent.InstanceName());
  // An instance that is not active stays out only in compatibility mode; without that mode it does
  // the work as well.
  if (!callback || (!m_parent.IsActiveInstance() && GetClientExtApp().m_compatibilityMode))
    return S_FALSE;
  HWND window = nullptr;
  HRESULT hr = callback->GetWindow(&window);
  if (FAILED(hr)) {
    Trace(1, kTraceNoWindow, static_cast<unsigned>(hr));
    return S_FALSE;
  }
  ResetCompressionTypeFromInsertFile(false);
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIProp> object;
  hr = callback->GetObject(store.put(), object.put());
  if (FAILED(hr)) {
    Trace(1, kTraceGetObject, static_cast<unsigned>(hr));
    return S_FALSE;
  }
  ComPtr<IMessage> message;
  if (!object || FAILED(object->QueryInterface(IID_IMessage, message.putVoid())) || !message) {
    Trace(1, kTraceNullMessage);
    return S_FALSE;
  }
  if (!store && GetUseAlternativeInterface() != 0)
    openStoreOfMessage(callback, message.get(), store);
  // Cleared before the tests below, so a message kept by an earlier read cannot be restored in
  // place of this one.
  m_messageToRestore = nullptr;
  std::vector<BYTE> outbox;
  // IsOST is asked only on a client with m_isOutlookXp set and with a store at hand. The outbox
  // identifier is a condition only: its bytes are not used, but a store without that property does
  // not get its message kept.
  if (m_parent.m_isOutlookXp && store && m_parent.IsOST(callback) &&
      GetBinaryProp(store.get(), PR_IPM_OUTBOX_ENTRYID, outbox))
    m_messageToRestore = message;
  // With AlwaysCommit set the changed names are saved into the message at the end of this method,
  // so the message is kept whatever IsOST says. StoreForRestore and LastReleased also require
  // m_isOutlookXp, so on other clients nothing is recorded or put back.
  if (store && ProfileGetInt(kUserSettingsSection, kKeyAlwaysCommit, 0) != 0) {
    Trace(1, kTraceKeptForRestore, 0u);
    m_messageToRestore = message;
  }
  std::string messageClass;
  LONG flags = 0;
  if (!GetStringProp(message.get(), PR_MESSAGE_CLASS, messageClass) ||
      !GetLongProp(message.get(), PR_MESSAGE_FLAGS, flags)) {
    Trace(1, kTraceNoClass);
    return S_FALSE;
  }
  // rfind with position 0 is a "starts with" test, so subclasses such as
  // "IPM.Document.Word.Document.8" are left alone too. The comparison is case-sensitive.
  if (messageClass.rfind("IPM.Document", 0) == 0)
    return S_FALSE;
  // `unsent` becomes true in one case: the unsent flag is set, there are attachments, and there is
  // no delivery time. Such attachments are recorded as being inserted. A sent message, or an
  // unsent one with a delivery time, goes through the steps for received attachments.
  bool unsent = false;
  if (!(flags & MSGFLAG_UNSENT)) {
    Trace(1, kTraceSent);
  } else if (!(flags & MSGFLAG_HASATTACH)) {
    Trace(1, kTraceUnsent);
    return S_FALSE;
  } else {
    LPSPropValue value = nullptr;
    // Only the presence of the delivery time matters. The value is allocated by MAPI and must be
    // freed with MAPIFreeBuffer.
    if (SUCCEEDED(HrGetOneProp(message.get(), PR_MESSAGE_DELIVERY_TIME, &value))) {
      MAPIFreeBuffer(value);
      Trace(1, kTracePrewritten);
    } else {
      Trace(1, kTraceByApp);
      unsent = true;
    }
  }
  std::vector<BYTE> searchKey;
  // Set anew for this message, and emptied if it has no search key, because it becomes part of the
  // inner-name cache keys. A key left over from another message would lead to the wrong cached
  // name.
  m_searchKey =
      GetBinaryProp(message.get(), PR_SEARCH_KEY, searchKey) ? keyOf(searchKey) : ExchangeEntryId();
  std::vector<LONG> numbers;
  // The attachment numbers are gathered before the loop, so names changed and saved inside it do
  // not affect which attachments are visited. One that fails to open is skipped and the others are
  // still handled.
  GetAttachmentNumbers(message.get(), numbers);
  for (LONG number : numbers) {
    ComPtr<IAttach> attachment;
    if (FAILED(hr = message->OpenAttach(static_cast<ULONG>(number), nullptr, MAPI_BEST_ACCESS,
                                        attachment.put()))) {
      Trace(1, kTraceOpenAttach, static_cast<unsigned>(hr));
      continue;
    }
    bool changed = false;
    if (ProcessAttachmentWhenMessageRead(attachment.get(), unsent, changed, secondPass) == 0)
      break;
  }
  // The table is opened only to see whether the attachments can still be reached after the changes
  // above; its rows are not read.
  ComPtr<IMAPITable> check;
  if (FAILED(hr = message->GetAttachmentTable(0, check.put()))) {
    Trace(1, kTraceSecondTable, static_cast<unsigned>(hr));
    Trace(0, kMessageAlert);
  }
  if (store && ProfileGetInt(kUserSettingsSection, kKeyAlwaysCommit, 0) != 0) {
    // In MAPI a saved attachment becomes permanent only when its message is saved too. Without
    // this call the new names and tags last only as long as the open message.
    hr = message->SaveChanges(KEEP_OPEN_READWRITE);
    Trace(1, kTraceCommitted, 0u, static_cast<unsigned>(hr));
  }
  Trace(1, kTraceEnding);
  return S_FALSE;
}

// Takes one attachment through its checks, finds the name its content had before compression,
// shows it under that name and stores the record that SaveAttachmentToFile later looks up by
// PR_ATT_RECORD_KEY. Each return gives 1, which tells ReadMessage to go on with the next
// attachment, so an attachment that is skipped does not hold up the rest.
int CmdExtensionMessageEvents::ProcessAttachmentWhenMessageRead(IAttach *attachment, bool unsent,
                                                                bool &changed, bool secondPass) {
  changed = false;
  LONG method = 0;
  LONG access = 0;
  std::string name;
  bool gotName = GetStringProp(attachment, PR_ATTACH_FILENAME, name) ||
                 GetStringProp(attachment, PR_ATTACH_LONG_FILENAME, name);
  if (!GetLongProp(attachment, PR_ATTACH_METHOD, method) || !gotName ||
      !GetLongProp(attachment, PR_ACCESS_LEVEL, access)) {
    Trace(1, "ProcessAttachmentWhenMessageRead:Get for method, name or access failed");
    return 1;
  }
  if (method != ATTACH_BY_VALUE) {
    Trace(1, kTraceNotByValue, name.c_str());
    return 1;
  }
  // Names, tags and the record key are all written into the attachment, so one that refuses
  // changes is left as it is. SaveAttachmentToFile has its own path for these and works without a
  // record.
  if (access == 0 && IsAttachmentReadOnly(attachment))
    return 1;

  std::vector<BYTE> keyBytes;
  ExchangeEntryId key;
  // A missing key and an empty key both lead to a new one; the inner test only decides whether the
  // empty case is traced. SaveAttachmentToFile writes such an empty key into an attachment that
  // had none, and it gets its real key here at the next read.
  if (!GetBinaryProp(attachment, PR_ATT_RECORD_KEY, keyBytes) || keyBytes.empty()) {
    if (!keyBytes.empty() || GetBinaryProp(attachment, PR_ATT_RECORD_KEY, keyBytes))
      Trace(1, kTraceZeroKey);
    if (!WriteNewRecordKey(attachment, key))
      return 1;
  } else {
    key = keyOf(keyBytes);
  }
  AttachmentInfo record;
  bool hadRecord = FindAttachmentInfo(key, record);
  // A record in the inserted state belongs to an attachment still being added, and its temp copy
  // serves the save event, so neither is touched. A written record is deleted from the table, but
  // `record` and `hadRecord` keep their values for the resend test further down.
  if (hadRecord && record.mode == kStateInserted) {
    Trace(1, kTraceBeingInserted);
    return 1;
  }
  if (hadRecord && record.mode == kStateWritten)
    DeleteAttachmentInfo(key);

  GetStringProp(attachment, PR_ATTACH_LONG_FILENAME, name);
  if (name.empty()) {
    Trace(1, kTraceBlankName);
    return 1;
  }
  // The second pass is limited to names that look like archives; attachments the first pass
  // already shows under their former name usually no longer match.
  if (secondPass && !isArchiveName(name))
    return 1;

  bool renamedFromData = false;
  if (GetDetectZIP() != 0) {
    std::string extension = ExtensionOf(name);
    // Names matching the banned list or the list of ZIP alias types keep their name and skip the
    // look at the data. An empty extension does not count as banned.
    bool banned = !extension.empty() && IsOffice2007(name, GetBannedExtensions());
    if (!banned && !IsOffice2007(name, GetZIPAliasDocTypes())) {
      Trace(1, kTracePreName, name.c_str());
      SString corrected(name.c_str());
      // StoreForRestore is handed over as a callback so that the old names can be kept before
      // SetNameFromRealData changes them. Only a name that really differs sets renamedFromData,
      // which later turns off the resend test and the lookup of the former name in the
      // attachment's tags.
      if (SetNameFromRealData(attachment, corrected,
                              [this](IAttach *changing) { StoreForRestore(changing); }) &&
          name != corrected.c_str()) {
        name = corrected.c_str();
        renamedFromData = true;
      }
      Trace(1, kTracePostName, name.c_str());
    }
  }

  // A record that ended in .zip or .exe while the attachment no longer does suggests a message
  // being sent again. A record "a.zip" with the name "a.doc" stops here; a record "setup.exe" with
  // the name "setup.zip" is let through. The size tests demand more than a bare four-character
  // extension.
  if (GetClientIntByName(kKeyUseResendFix, 0) != 0 && hadRecord && !renamedFromData &&
      record.name.size() > 4 && name.size() > 4) {
    bool recordZip = EndsWithNoCase(record.name, ".zip");
    bool recordExe = EndsWithNoCase(record.name, ".exe");
    if ((recordZip && !EndsWithNoCase(name, ".zip")) ||
        (recordExe && !EndsWithNoCase(name, ".exe"))) {
      if (!(recordExe && EndsWithNoCase(name, ".zip"))) {
        Trace(1, kTraceResend);
        return 1;
      }
      Trace(1, kTraceNotResend);
    }
  }

  AttachmentInfo info;
  info.key = key;
  info.name = name;
  // For an attachment being added the data is extracted to a temp copy, and the record points to
  // it so that SaveAttachmentToFile can serve a save from there. With compression off the record
  // alone is enough. If the name yields no base name or the extraction fails, no record is written
  // and a partial copy is deleted.
  if (unsent) {
    info.compressionMode = GetCompressionMode();
    info.mode = kStateInserted;
    if (info.compressionMode == kModeNone) {
      Trace(1, kTraceNoCompression);
      AddAttachmentInfo(info);
      return 1;
    }
    auto safe = SafeBaseName(name);
    std::string copy = safe ? MakeTempCopyPath(*safe) : std::string();
    if (copy.empty() || !WriteDataToTempFile(copy, attachment, 0)) {
      if (!copy.empty())
        DeleteTempFile(copy);
      return 1;
    }
    Trace(1, kTraceExtracted, copy.c_str());
    FileStatus status;
    // Taken after the data has been written, so lastModified describes the finished copy.
    GetFileStatus(copy, status);
    info.tempFile = copy;
    info.lastModified = status.modified;
    AddAttachmentInfo(info);
    return 1;
  }

  // Names of four characters or fewer pass even without an archive extension. For the others no
  // record is added, and SaveAttachmentToFile leaves an attachment without a record to the client.
  if (name.size() > 4 && !isArchiveName(name)) {
    Trace(1, kTraceNotArchive);
    return 1;
  }
  LONG flag = 0;
  std::string former;
  bool fromZipName = false;
  // The former name is sought in order: the attachment's own tags, the cached inner name, the
  // archive itself, or, when looking inside is inhibited, the archive's own name. `flag` travels
  // with it, and 0 means the content is not shown as a single compressed file. After a rename from
  // the data the tags are passed over.
  if (!renamedFromData)
    former = GetCompressedNameFromAttachment(attachment, flag, m_parent.m_oldTags).c_str();
  if (former.empty()) {
    std::vector<BYTE> recordKey;
    ExchangeEntryId cacheKey;
    if (GetBinaryProp(attachment, PR_RECORD_KEY, recordKey) && !recordKey.empty()) {
      // A 4-byte record key followed by a 16-byte search key gives a 20-byte cache key. Without a
      // search key the short key is used as it is.
      if (recordKey.size() == kShortRecordKey && m_searchKey.GetSize() > 0)
        recordKey.insert(recordKey.end(), m_searchKey.GetBytes(),
                         m_searchKey.GetBytes() + m_searchKey.GetSize());
      cacheKey = keyOf(recordKey);
    }
    AttachmentInfo cached;
    if (cacheKey.GetSize() > 0 && FindAttachmentInfo(cacheKey, cached)) {
      // Attachment records and cached inner names are looked up through the same functions. A hit
      // in another state holds an attachment's name, not an archive member's, so it must not be
      // used as the former name.
      if (cached.mode != kStateInnerNameCache) {
        Trace(1, kTraceCacheIntegrity, cached.mode);
        return 1;
      }
      former = cached.name;
      flag = cached.compressionMode;
      Trace(1, kTraceCached, former.c_str(), static_cast<int>(flag));
    } else if (GetInhibitGetAttName() == 0) {
      bool single = false;
      std::string inner;
      if (!innerNameOf(attachment, single, inner))
        return 1;
      former = inner;
      flag = single ? 1 : 0;
      // The result is cached with flag 0 as well, so an archive that does not hold a single file
      // need not be opened again at the next read. Without a cache key the name is used this once
      // only.
      if (cacheKey.GetSize() > 0) {
        AttachmentInfo cache;
        cache.key = cacheKey;
        cache.name = inner;
        cache.compressionMode = flag;
        cache.mode = kStateInnerNameCache;
        AddAttachmentInfo(cache);
      }
    } else {
      Trace(1, kTraceZipName, name.c_str());
      former = name;
      flag = 1;
      fromZipName = true;
    }
  }
  // With flag 0 the branch below writes back `name` and not `former`, so the test is not needed
  // there. A name taken from the ZIP itself is one the attachment already carries.
  if (flag != 0 && !fromZipName && !isUsableName(former)) {
    // A name from the mail that cannot name a file: the attachment stays as it came.
    Trace(1, kTraceUnsafeName, former.c_str());
    return 1;
  }

  // kStateReceivedArchive records that the inner name is still unknown, and the save event then
  // has to find it. compressionMode is reduced to 1 or kModeNone, and SaveAttachmentToFile
  // decompresses a received attachment only when it is 1.
  info.mode = fromZipName ? kStateReceivedArchive : kStateReceived;
  info.compressionMode = flag != 0 ? 1 : kModeNone;
  if (flag == 0 || (fromZipName && m_parent.m_isOutlookXp)) {
    if (SetCompressedNameIntoAttachment(attachment, name.c_str(), 0) &&
        SUCCEEDED(attachment->SaveChanges(KEEP_OPEN_READWRITE)))
      changed = true;
    AddAttachmentInfo(info);
    return 1;
  }
  std::string display = former + LoadClientExtString(IDS_COMPRESSED_SUFFIX);
  std::string extension = ExtensionOf(former);
  // Must run before SetAttachmentNames, otherwise the changed names would be the ones kept for the
  // restore.
  StoreForRestore(attachment);
  if (FAILED(SetAttachmentNames(attachment, display, former, extension))) {
    Trace(1, kTraceSetFailed);
    return 1;
  }
  // No tag is written when the name is just the ZIP's own, because it would pass the archive's
  // name off as the name of its content.
  if (!fromZipName && !SetCompressedNameIntoAttachment(attachment, former.c_str(), 1)) {
    Trace(1, kTraceSetFailed);
    return 1;
  }
  // The icon and the MIME type still describe the archive and would contradict the new name.
  HRESULT hr = DeleteProps(attachment, {PR_ATTACH_RENDERING, PR_ATTACH_MIME_TAG});
  if (FAILED(hr)) {
    Trace(1, kTraceDeletePropsFailed, static_cast<unsigned>(hr));
  } else if (SUCCEEDED(attachment->SaveChanges(KEEP_OPEN_READWRITE))) {
    changed = true;
  }
  Trace(1, kTraceChangedDisplay, name.c_str(), display.c_str());
  AddAttachmentInfo(info);
  return 1;
}

HRESULT CmdExtensionMessageEvents::OnReadComplete(LPEXCHEXTCALLBACK callback, ULONG) {
  Trace(1, "OnReadComplete, %s ", m_parent.InstanceName());
  // The whole read is repeated only when m_encryptionIsEntrust is set, for attachments that were
  // still encrypted at the first pass. The answer is S_FALSE here too, and exceptions are stopped
  // as in OnRead.
  if (GetClientExtApp().m_encryptionIsEntrust) {
    try {
      ReadMessage(callback, true);
    } catch (...) {
      Trace(1, kTraceOtherException);
      Trace(0, kMessageAlert);
    }
  }
  return S_FALSE;
}

// ---------------------------------------------------------------------------------
// The save and open events

HRESULT CmdExtensionAttachEvents::OnWritePattToSzFile(LPATTACH attachment, LPTSTR file, ULONG) {
  if (!attachment || !file)
    return S_FALSE;
  HRESULT answer = S_FALSE;
  // The real answer goes into the captured variable. It is assigned only when SaveAttachmentToFile
  // returns, so it stays S_FALSE if an exception ends the call, and the client then saves by
  // itself.
  platform::guardEntry("OnWritePattToSzFile", [&]() -> HRESULT {
    answer = SaveAttachmentToFile(attachment, file);
    return S_OK;
  });
  return answer;
}

// S_OK tells the client that the save has been dealt with; S_FALSE makes it write the attachment's
// data itself. A writable attachment is steered by its record. A read-only one has its archive
// examined, and its file goes to an unused name.
HRESULT CmdExtensionAttachEvents::SaveAttachmentToFile(IAttach *attachment, const char *file) {
  Trace(1, kTraceSaveCalled, file, m_parent.InstanceName());
  if (!m_parent.IsActiveInstance() && GetClientExtApp().m_compatibilityMode)
    return S_FALSE;
  LONG method = 0;
  LONG access = 0;
  if (!GetLongProp(attachment, PR_ATTACH_METHOD, method) ||
      !GetLongProp(attachment, PR_ACCESS_LEVEL, access) || method != ATTACH_BY_VALUE)
    return S_FALSE;
  std::string target = file;
  if (isArchiveName(target) && GetInhibitGetAttName() != 0 && m_parent.m_isOutlookXp)
    return S_FALSE;
  bool readOnly = access == 0 && IsAttachmentReadOnly(attachment);
  AttachmentInfo info;
  bool haveRecord = false;
  if (readOnly) {
    if (m_parent.m_isOutlookXp || GetIgnoreReadonlyAtts() != 0 || !isArchiveName(target))
      return S_FALSE;
  } else {
    std::vector<BYTE> keyBytes;
    // An attachment without the key property has not been through the read event. It gets an empty
    // key as a mark, for which the next read writes a real one, and this save is left to the
    // client.
    if (!GetBinaryProp(attachment, PR_ATT_RECORD_KEY, keyBytes)) {
      SetBinaryProp(attachment, PR_ATT_RECORD_KEY, {});
      attachment->SaveChanges(KEEP_OPEN_READWRITE);
      Trace(1, kTraceDragDrop);
      return S_FALSE;
    }
    if (keyBytes.empty() || !FindAttachmentInfo(keyOf(keyBytes), info)) {
      Trace(1, kTraceNoRecord);
      return S_FALSE;
    }
    haveRecord = true;
    // While an attachment is being inserted its file is taken from the temp copy named in the
    // record. If uploads are allowed, no compression was chosen or no copy exists, the client
    // writes the data itself.
    if (info.mode == kStateInserted) {
      if (GetAllowUpload() != 0 || info.compressionMode == kModeNone || info.tempFile.empty())
        return S_FALSE;
      if (!CopyFileA(info.tempFile.c_str(), target.c_str(), FALSE)) {
        Trace(0, kMessageCopyFailed, static_cast<int>(GetLastError()));
        return S_FALSE;
      }
      Trace(1, kTraceRecentCopy, info.tempFile.c_str());
      return S_OK;
    }
    if (info.compressionMode != 1 && info.mode != kStateWritten)
      return S_FALSE;
    // In these states the name given by the client may still carry the archive's extension.
    // kStateReceived is absent because the read event has already put the former name on the
    // attachment.
    if (info.mode == kStateWritten || info.mode == kStateReading ||
        info.mode == kStateReceivedArchive) {
      std::string former;
      LONG flag = 0;
      if (info.mode == kStateReceivedArchive && GetInhibitGetAttName() == 0) {
        bool single = false;
        // An archive that does not hold a single file is left to the client, as one target path
        // cannot take several members.
        if (!innerNameOf(attachment, single, former) || !single)
          return S_FALSE;
        flag = 1;
      } else {
        former = GetCompressedNameFromAttachment(attachment, flag, m_parent.m_oldTags).c_str();
      }
      if (former.empty() || flag == 0 || !isUsableName(former))
        return S_FALSE;
      std::string base = target.substr(target.find_last_of("/\\") + 1);
      size_t dot = base.find_last_of('.');
      // Only a three-character extension is replaced: "report.zip" has size 10 and its dot at 6,
      // which gives 4. With the former name "budget.xls" it is saved as "report.xls", so the
      // user's choice of folder and stem is kept. "report.docx" gives 5 and stays.
      if (dot != std::string::npos && base.size() - dot == 4) {
        target = withExtension(target, ExtensionOf(former));
        Trace(1, kTraceRenamedTarget, target.c_str());
      }
    }
  }

  ComPtr<IStream> stream;
  HRESULT hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                        reinterpret_cast<LPUNKNOWN *>(stream.put()));
  if (FAILED(hr)) {
    Trace(0, kMessageOpenProperty, static_cast<unsigned>(hr));
    return S_FALSE;
  }
  if (readOnly) {
    if (GetInhibitGetAttName() != 0)
      return S_FALSE;
    bool single = false;
    std::string inner;
    if (!innerNameOf(attachment, single, inner) || !single || !isUsableName(inner))
      return S_FALSE;
    std::string extension = ExtensionOf(inner);
    if (GetSupressRenameWarning() == 0) {
      char text[1024];
      std::snprintf(text, sizeof text, LoadClientExtString(IDS_ALREADY_DECOMPRESSED).c_str(),
                    extension.c_str());
      // The finished text is passed as an argument to "%s", so a percent sign in it is not taken
      // for a format.
      Trace(0, "%s", text);
    }
    target = withExtension(target, extension);
    Trace(1, kTraceTryingName, target.c_str());
    // A taken name is replaced by the inner name's stem plus a number, in the same folder. The
    // stem ends at the first dot: "report.v2.doc" gives "report001.doc", and if 001 and 002 exist,
    // "report003.doc". The loop stops at the first free name.
    if (fileExists(target)) {
      std::string folder = target.substr(0, target.find_last_of("/\\") + 1);
      std::string stem = inner.substr(0, inner.find('.'));
      std::string found;
      for (int number = 1; number <= kMaxSaveNumber && found.empty(); ++number) {
        char part[32];
        std::snprintf(part, sizeof part, "%03d", number);
        std::string candidate = folder + stem + part + "." + extension;
        if (!fileExists(candidate))
          found = candidate;
      }
      if (found.empty()) {
        std::string dotted = "." + extension;
        Trace(0, kMessageNoFreeName, inner.c_str(), stem.c_str(), dotted.c_str(), stem.c_str(),
              dotted.c_str());
        return S_OK; // refused: the client must not write over the user's file either
      }
      target = found;
    }
  }
  // Noted before decompressing, so that CheckFileBeforeOpen can recognise the path when the client
  // opens it. The list must hold the final target, after all renaming.
  m_decompressedFiles.push_back(target);
  CompressionDecompression engine;
  engine.SetTempDirectory(GetTempFilesDir().c_str());
  if (!engine.DecompressStreamToFile(stream.get(), target.c_str(), GetEnableZipCountCheck() != 0)) {
    BYTE start[2] = {};
    // ZIP data starts with the letters PK. If they are there, the archive could not be unpacked
    // and the user is told; otherwise it is not a ZIP at all and a trace is enough. Both ways the
    // client then writes the data as it came.
    if (ReadAttachmentDataBytes(attachment, 0, start, sizeof start) && start[0] == 'P' &&
        start[1] == 'K')
      Trace(0, "%s", LoadClientExtString(IDS_DECOMPRESSION_PROBLEM).c_str());
    else
      Trace(1, kTraceNotPk);
    return S_FALSE;
  }
  LONG size = 0;
  std::vector<BYTE> signature;
  // No size but a mapping signature is taken as the sign of an attachment from a MSG file. The
  // decompressed file is already written, so the answer is S_OK, and the attachment itself is not
  // updated.
  if (!GetLongProp(attachment, PR_ATTACH_SIZE, size) &&
      GetBinaryProp(attachment, PR_MAPPING_SIGNATURE, signature)) {
    Trace(1, kTraceMsgFile);
    return S_OK;
  }
  // In compatibility mode the decompressed data replaces the archive inside the attachment, and
  // the client writes it after S_FALSE. The order counts: the file is deleted only after it has
  // been copied. The record then says kModeNone, so a later save goes straight to the client. If
  // the copy fails, the file stays and S_OK ends the save.
  if (haveRecord && m_parent.AnyCompatibility()) {
    if (!copyFileIntoData(target, attachment)) {
      Trace(1, "OnWritePattToSzFile: the decompressed file could not be put into the attachment");
      return S_OK;
    }
    info.compressionMode = kModeNone;
    info.mode = kStateCompatibilityDecompressed;
    AddAttachmentInfo(info);
    DeleteFileA(target.c_str());
    Trace(1, kTraceCompatibilitySave);
    return S_FALSE;
  }
  Trace(1, kTraceDecompressed, target.c_str());
  return S_OK;
}

HRESULT CmdExtensionAttachEvents::OnOpenSzFile(LPTSTR file, ULONG) {
  if (!file)
    return S_FALSE;
  HRESULT answer = S_FALSE;
  platform::guardEntry("OnOpenSzFile", [&]() -> HRESULT {
    // As in the save event, the answer is S_FALSE unless the check finishes and says otherwise.
    // S_OK here means the open is refused, S_FALSE that the client may open the file.
    answer = CheckFileBeforeOpen(file);
    return S_OK;
  });
  return answer;
}

HRESULT CmdExtensionAttachEvents::CheckFileBeforeOpen(const char *file) {
  Trace(1, kTraceOpenCalled, file, m_parent.InstanceName());
  std::string path = file;
  std::string banned = GetExtensionsBannedFromViewing();
  if (!banned.empty()) {
    bool decompressedHere = false;
    // The ban covers only files this object decompressed. Paths are compared exactly, including
    // case, so another spelling of the same file does not match.
    for (const std::string &done : m_decompressedFiles)
      decompressedHere = decompressedHere || done == path;
    if (decompressedHere && IsOffice2007(path, banned)) {
      Trace(0, "%s", GetMessageWhenBannedFromViewing().c_str());
      return S_OK;
    }
  }
  // Runs for files from any source, not just decompressed ones, and only after the ban, so a
  // banned file is refused without starting the scanner.
  if (!RunVirusCheck(path)) {
    Trace(0, kMessageVirusCheck, path.c_str());
    return S_OK;
  }
  return S_FALSE;
}
