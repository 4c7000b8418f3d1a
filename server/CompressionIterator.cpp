// server/CompressionIterator.cpp - folder, message and attachment tests, and the walk

#include "server/CompressionIterator.h"

#include "server/ServiceCompressFolder.h"

#include "common/CompDec.h"
#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/FolderIteratorDirectory.h"

#include "platform/base/time.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/win/profile.h"

#include <optional>
#include <vector>

namespace {

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

constexpr LONGLONG kSecondsPerDay = 86400;
constexpr LONGLONG kTicksPerSecond = 10000000;
constexpr const char *kSignedOrEncrypted = "SMIME";
constexpr const char *kDocumentClass = "IPM.Document";

// Whole days from `then` to now, both taken as local times.
LONGLONG daysSince(const FILETIME &then) {
  // Converts both times with the same call so that any local offset applies to each side, and
  // falls back to the unconverted value when a conversion fails.
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  FILETIME localNow{};
  FILETIME localThen{};
  if (!FileTimeToLocalFileTime(&now, &localNow))
    localNow = now;
  if (!FileTimeToLocalFileTime(&then, &localThen))
    localThen = then;
  // The casts make the difference signed, so a `then` that lies in the future gives zero or a
  // negative count instead of a huge one. Both divisions drop the remainder: 47 hours is 169200
  // seconds and counts as 1 day.
  LONGLONG ticks = static_cast<LONGLONG>(platform::fileTimeValue(localNow)) -
                   static_cast<LONGLONG>(platform::fileTimeValue(localThen));
  return ticks / kTicksPerSecond / kSecondsPerDay;
}

// Gives an empty string when there is no server to build the share path from, and also when the
// file, section or key is missing, because the default passed below is empty. The caller can't
// tell these cases apart.
SString readTempFolder(const SString &server, const SString &settingsDirectory) {
  if (server.empty())
    return SString();
  // A full path is required: given a bare file name, the profile call would look in the Windows
  // directory.
  SString file = SString("\\\\") + server + "\\" + kAddInsShare + "\\" + settingsDirectory + "\\" +
                 kSettingsFileName;
  // One more than the longest folder name, for the terminator. The profile call cuts a longer
  // value to fit and still terminates it.
  std::vector<char> buffer(kTempFolderLength + 1, '\0');
  GetPrivateProfileStringA(kTempFolderSection, kTempFolderKey, "", buffer.data(),
                           static_cast<DWORD>(buffer.size()), file.c_str());
  return SString(buffer.data());
}

} // namespace

// Keeps references to the rewrite, its context, the context's statistics and the workers, so
// `compressFolder` and its context must outlive the iterator. The message age starts at 0, which
// turns that test off until SetMessageAge is called.
CompressionIterator::CompressionIterator(int scopeCode, const SString &serverName,
                                         const SString &siteDN, const SString &settingsDirectory,
                                         ServiceCompressFolder &compressFolder)
    : FolderIterator(scopeCode, serverName, siteDN, 0, kMailboxScopeFromProcessing, false,
                     settingsDirectory, SString(), kDefaultLdapPort),
      compressFolder_(compressFolder), context_(compressFolder.Context()),
      statistics_(compressFolder.Context().statistics), workers_(compressFolder.Workers()) {
  // The server comes from the context's `name`, not from the `serverName` parameter.
  tempFolder_ = readTempFolder(context_.name, settingsDirectory);
  compressFolder_.SetWorkFolder(tempFolder_);
}

// Moves the request from the process-wide flag into this run's statistics. Once the flag is
// cleared, `aborted` is the only record of the stop, so a caller must return false at once; a
// second call would answer false.
bool CompressionIterator::StopForAbort(const char *where) {
  if (!IsEngineAbortRequested())
    return false;
  Trace(1, "CompressionIterator::%s found abort flag TRUE!", where);
  statistics_.aborted = 1;
  ClearEngineAbort();
  return true;
}

// A false result asks the walk to end. An unsuitable folder is counted and answers true, so it
// skips only its own contents.
bool CompressionIterator::FoundFolder(LPMAPIFOLDER folder, const SString &name,
                                      const SString &parentPath) {
  Trace(1, "CompressionIterator::Foundfolder '%s' in partial path '%s'", name.c_str(),
        parentPath.c_str());
  if (StopForAbort("FoundFolder"))
    return false;
  // Set before the log is rewritten, so that the running log names the folder being entered.
  statistics_.currentFolder = name;
  compressFolder_.WriteLog(false);
  if (!CheckFolderSuitabilityForCompression(folder)) {
    ++statistics_.foldersSeen;
    return true;
  }
  bool result = IterateFolderContents(folder, true);
  // Every message of the folder is written back before the walk leaves it.
  writeBack(true);
  // A stop seen inside the contents has already cleared the engine flag, so it is read from the
  // statistics here. This comes after the write-back, so messages already prepared are still
  // saved.
  if (statistics_.aborted)
    result = false;
  ++statistics_.foldersSeen;
  compressFolder_.WriteLog(false);
  return result;
}

// Walks one message's attachments and queues the message; the save usually happens in a later
// writeBack call. Answers true for an unsuitable message so that the walk goes on.
bool CompressionIterator::FoundMessage(LPMESSAGE message, LPMAPIFOLDER /*folder*/) {
  Trace(4, "CompressionIterator::FoundMessage");
  if (StopForAbort("FoundMessage"))
    return false;
  if (!CheckMessageSuitabilityForCompression(message)) {
    ++statistics_.messagesSeen;
    compressFolder_.WriteLog(false);
    return true;
  }
  LONG flags = 0;
  SString subject;
  SString messageClass;
  {
    ExchangePropertyArray props;
    ExchangeLongProperty flagsProp(props, PR_MESSAGE_FLAGS, flags);
    ExchangeStringProperty subjectProp(props, PR_SUBJECT, subject);
    ExchangeStringProperty classProp(props, PR_MESSAGE_CLASS, messageClass);
    if (!props.Get(message)) {
      Trace(1, "CompressionIterator::FoundMessage:Get for message flags failed");
      return true;
    }
  }
  // What the attachments do here (archives renamed, large ones through work files) waits
  // in the statistics' pending figures; what the threads compress waits in the jobs.
  statistics_.attachmentChanged = 0;
  statistics_.pendingCompressed = 0;
  statistics_.pendingBefore = statistics_.pendingAfter = 0;
  current_ = PendingMessage{};
  current_.message = platform::com::ComPtr<IMessage>(message);
  // The flags are kept from before the rewrite, because saveMessage needs to know whether the
  // message was unread at that point.
  current_.flags = flags;
  // Even when this gives false the message is queued below, since its submitted jobs are counted
  // in `inFlight_` and have to be waited for and written back.
  bool result = IterateAttachments(message, true);
  // Added to what its jobs written back so far (a message of many attachments) gave.
  current_.figures.changed = current_.figures.changed || statistics_.attachmentChanged != 0;
  current_.figures.compressed += statistics_.pendingCompressed;
  current_.figures.bytesBefore += statistics_.pendingBefore;
  current_.figures.bytesAfter += statistics_.pendingAfter;
  statistics_.pendingCompressed = 0;
  pending_.push_back(std::move(current_));
  // A move only copies the plain `finished` counter, so the entry is reset explicitly; the last
  // loop of writeBack looks at `current_` too.
  current_ = PendingMessage{};
  writeBack(false);
  return result;
}

void CompressionIterator::writeBack(bool all) {
  while (!pending_.empty()) {
    PendingMessage &oldest = pending_.front();
    // An attachment is taken when everything must go, when too many jobs are out, or when its job
    // is done. With a limit of 4 and 5 jobs in flight, the oldest is waited for; at 4 the loop
    // goes on only over finished jobs.
    while (oldest.finished < oldest.attachments.size() &&
           (all || inFlight_ > workers_.InFlightLimit() ||
            workers_.Done(*oldest.attachments[oldest.finished].job)))
      finishNext(oldest);
    // The oldest message still has a running job, so newer ones wait behind it even if theirs are
    // done; this keeps the saves in walk order. Getting here means the jobs in flight are within
    // the limit, so the loop over `current_` isn't needed.
    if (oldest.finished < oldest.attachments.size())
      return;
    saveMessage(oldest);
    pending_.pop_front();
  }
  // A message with more attachments than the limit: its own oldest go back first.
  while (current_.finished < current_.attachments.size() && inFlight_ > workers_.InFlightLimit())
    finishNext(current_);
}

// Needs at least one attachment not yet written back. The wait comes first because
// FinishAttachment uses the job's result. The emptied entry stays in the vector, so `finished`
// remains a valid index to the next one.
void CompressionIterator::finishNext(PendingMessage &message) {
  AttachmentRewrite::Pending &next = message.attachments[message.finished++];
  workers_.Wait(*next.job);
  compressFolder_.FinishAttachment(next, message.figures);
  next = AttachmentRewrite::Pending{}; // the bytes, the archive and the attachment go now
  --inFlight_;
}

void CompressionIterator::saveMessage(PendingMessage &pending) {
  LPMESSAGE message = pending.message.get();
  // A message with no changed attachment skips the save but is still counted below.
  if (pending.figures.changed) {
    Trace(1, "CompressionIterator::FoundMessage SaveChanges Called");
    // The message has to stay open after the save, because the read flag may be set on it next.
    if (HRESULT hr = message->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
      Trace(1, "CompressionIterator::FoundMessage:SaveChanges returned %x", hex(hr));
      // Nothing of the message reached the store: its attachments are not compressed.
      statistics_.SaveFailed(hr);
      return;
    }
    // Saved: its attachments are in the store as archives, whatever follows.
    compressFolder_.MessageSaved();
    // Totals grow only after a successful save: a message whose attachments went from 900000 to
    // 300000 bytes adds both figures here, or neither if the save failed.
    statistics_.attachmentsCompressed += pending.figures.compressed;
    statistics_.bytesBefore += pending.figures.bytesBefore;
    statistics_.bytesAfter += pending.figures.bytesAfter;
    if (!(pending.flags & MSGFLAG_READ)) {
      if (HRESULT hr = message->SetReadFlag(CLEAR_READ_FLAG); FAILED(hr)) {
        Trace(1, "CompressionIterator::FoundMessage::SetReadFlag returned %x", hex(hr));
        return;
      }
    }
  }
  ++statistics_.messagesSeen;
  compressFolder_.WriteLog(false);
}

bool CompressionIterator::FoundAttachment(LPATTACH attachment, LPMESSAGE /*message*/) {
  // An unsuitable attachment keeps this 1, so it is counted and the walk continues; only a 0 from
  // PrepareAttachment ends it.
  int result = 1;
  if (CheckAttachmentSuitabilityForCompression(attachment)) {
    std::optional<AttachmentRewrite::Pending> pending;
    result = compressFolder_.PrepareAttachment(attachment, pending);
    // Empty when there is nothing for the threads to do. Otherwise the job is submitted before the
    // entry is moved away, and `inFlight_` goes up once for the one decrement in finishNext.
    if (pending) {
      workers_.Submit(pending->job);
      current_.attachments.push_back(std::move(*pending));
      ++inFlight_;
    }
  }
  ++statistics_.attachmentsSeen;
  compressFolder_.WriteLog(false);
  // Called after each attachment and not only after each message, so that a single message with
  // many attachments can't build up jobs beyond the limit.
  writeBack(false);
  return result != 0;
}

int CompressionIterator::CheckFolderSuitabilityForCompression(LPMAPIFOLDER folder) {
  CompressFolderOptions options = compressFolder_.ReadOptions(folder);
  SString name = compressFolder_.GetFolderName(folder);
  // Only the first option decides whether the folder's messages are looked at.
  if (options.Options[0]) {
    Trace(1, "CheckFolderSuitabilityForCompression: Folder '%s' suitable", name.c_str());
    return 1;
  }
  Trace(1, "CheckFolderSuitabilityForCompression: Folder '%s' tagged as 'do not compress'",
        name.c_str());
  return 0;
}

// Runs the tests on properties already fetched, and asks the rewrite about sharing only for
// messages young enough to need it. The first test that fails decides.
int CompressionIterator::CheckMessageSuitabilityForCompression(LPMESSAGE message) {
  SString subject;
  SString messageClass;
  LONG access = 0;
  LONG flags = 0;
  FILETIME modified{};
  FILETIME created{};
  {
    ExchangePropertyArray props;
    ExchangeStringProperty subjectProp(props, PR_SUBJECT, subject);
    ExchangeStringProperty classProp(props, PR_MESSAGE_CLASS, messageClass);
    ExchangeLongProperty accessProp(props, PR_ACCESS_LEVEL, access);
    ExchangeLongProperty flagsProp(props, PR_MESSAGE_FLAGS, flags);
    ExchangeTimeProperty modifiedProp(props, PR_LAST_MODIFICATION_TIME, modified);
    ExchangeTimeProperty createdProp(props, PR_CREATION_TIME, created);
    if (!props.Get(message)) {
      Trace(1, "CheckMessageSuitabilityForCompression failed to retrieve message data");
      return 0;
    }
  }
  const char *name = subject.c_str();
  if (access == 0) {
    Trace(3, "CheckMessageSuitabilityForCompression: Message '%s' is read-only", name);
    return 0;
  }
  if (!(flags & MSGFLAG_HASATTACH)) {
    Trace(3, "CheckMessageSuitabilityForCompression: Message '%s' has no attachments", name);
    return 0;
  }
  LONGLONG createdAge = daysSince(created);
  // At the default of 90 days, a message created 90 days ago skips the sharing test and one
  // created 89 days ago takes it.
  if (createdAge >= singleInstanceAge_) {
    Trace(3,
          "CheckMessageSuitabilityForCompression for '%s' not checking IsMessageShared as "
          "message is %d days old",
          name, static_cast<int>(createdAge));
  } else if (compressFolder_.IsMessageShared(message)) {
    Trace(3, "CheckMessageSuitabilityForCompression: Message '%s' may be shared", name);
    return 0;
  }
  // Matches anywhere in the class, as in IPM.Note.SMIME.MultipartSigned.
  if (messageClass.find(kSignedOrEncrypted) != SString::npos) {
    Trace(3,
          "CheckMessageSuitabilityForCompression: Message '%s' of class '%s' is encrypted/signed",
          name, messageClass.c_str());
    return 0;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (messageClass.rfind(kDocumentClass, 0) == 0) {
    Trace(3,
          "CheckMessageSuitabilityForCompression: Message '%s' of class '%s' is a drag/dropped "
          "document",
          name, messageClass.c_str());
    return 0;
  }
  // Zero or less turns the test off. With 30, a message changed 29 days ago is skipped and one
  // changed 30 days ago passes; a change time in the future gives a low age and is skipped as
  // well.
  if (messageAge_ > 0) {
    LONGLONG modifiedAge = daysSince(modified);
    if (modifiedAge < messageAge_) {
      Trace(1, "CheckMessageSuitabilityForCompression: Message '%s' is only %d days old", name,
            static_cast<int>(modifiedAge));
      return 0;
    }
  }
  Trace(1, "CheckMessageSuitabilityForCompression: Message '%s' suitable, class '%s'", name,
        messageClass.c_str());
  return 1;
}

int CompressionIterator::CheckAttachmentSuitabilityForCompression(LPATTACH attachment) {
  SString fileName;
  SString longName;
  LONG access = 0;
  LONG method = 0;
  LONG size = 0;
  SString location;
  SString contentId;
  {
    ExchangePropertyArray props;
    ExchangeStringProperty fileProp(props, PR_ATTACH_FILENAME, fileName, "");
    ExchangeStringProperty longProp(props, PR_ATTACH_LONG_FILENAME, longName, "");
    ExchangeLongProperty accessProp(props, PR_ACCESS_LEVEL, access);
    ExchangeLongProperty methodProp(props, PR_ATTACH_METHOD, method);
    ExchangeLongProperty sizeProp(props, PR_ATTACH_SIZE, size);
    ExchangeStringProperty locationProp(props, PR_ATTACH_CONTENT_LOCATION, location,
                                        kNoContentLocation);
    ExchangeStringProperty idProp(props, PR_ATTACH_CONTENT_ID, contentId, kNoContentLocation);
    if (!props.Get(attachment)) {
      Trace(1, "CheckAttachmentSuitabilityForCompression failed to retrieve attachment data");
      return 0;
    }
  }
  if (method != ATTACH_BY_VALUE) {
    Trace(1, "CheckAttachmentSuitabilityForCompression: Attachment '%s' not attached by value",
          fileName.c_str());
    return 0;
  }
  // The long name is used only when the short one is empty.
  const SString &name = fileName.empty() ? longName : fileName;
  if (name.empty()) {
    Trace(1,
          "CheckAttachmentSuitabilityForCompression: Attachment '%s' has no PR_ATTACH_FILENAME "
          "or PR_ATTACH_LONG_FILENAME",
          name.c_str());
    return 0;
  }
  // The overhead is taken off only when something remains: 10000 is tested as 7500, while 2500 is
  // tested as it is and never as zero.
  LONGLONG tested = size > kAttachmentOverhead ? size - kAttachmentOverhead : size;
  SString reason;
  if (!CompressionDecompression::IsFileSuitableForCompression(
          name.c_str(), tested, statistics_.compressionMode != 0,
          statistics_.bannedExtensions.c_str(), static_cast<int>(statistics_.minimumSizeKB),
          reason)) {
    Trace(4, "CheckAttachmentSuitabilityForCompression: Attachment '%s' unsuitable, reason '%s'",
          name.c_str(), reason.c_str());
    return 0;
  }
  // Both properties are read with the marker as their default, so any other value, even an empty
  // one, rules the attachment out.
  if (location != kNoContentLocation || contentId != kNoContentLocation) {
    Trace(4,
          "CheckAttachmentSuitabilityForCompression: Attachment '%s' unsuitable since it appears "
          "to be part of an MHTML mail (web page)",
          name.c_str());
    return 0;
  }
  Trace(1, "CheckAttachmentSuitabilityForCompression: Attachment '%s' suitable", name.c_str());
  return 1;
}
