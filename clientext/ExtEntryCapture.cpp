// clientext/ExtEntryCapture.cpp - inserted-file capture and the compatibility tests
//
// When a file is inserted into a message being composed, the extension gives the
// attachment its record key, decides its compression mode, keeps a copy of the file in
// a Qvx folder of its own and, outside compatibility mode, leaves the attachment's data
// empty: the send road writes it once, already compressed. An inserted attachment that
// has a record may not be opened in place (QueryDisallowOpenPatt); the client opens it
// through a file, which the save event fills from the copy.

#include "clientext/ExtEntry.h"

#include "clientext/AttachmentProps.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientPaths.h"
#include "clientext/ClientSettings.h"
#include "clientext/EnvironmentChecks.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/win/file.h"

#include <cctype>

namespace {

// GetForceCompatibilityMode yields these values or 0. With 0 the application's m_compatibilityMode
// flag decides; 1 and 2 override that flag in either direction.
constexpr int kForceCompatibilityOn = 1;
constexpr int kForceCompatibilityOff = 2;

constexpr const char *kTraceCalled = "OnReadPattFromSzFile called for file %s, %s";
constexpr const char *kTraceStatFailed =
    "OnReadPattFromSzFile:stat failed %d for file %s - downloading file instead";
constexpr const char *kTraceKeyFailed = "OnReadPattFromSzFile:WriteNewRecordKey failed";
constexpr const char *kTraceDragDrop =
    "OnReadPattFromSzFile:This is tagged as a drag/drop msg - skip";
constexpr const char *kTraceAgainForClient =
    "OnReadPattFromSzFile Already processed this att - however, to avoid Outlook bug, have to ask "
    "Outlook to attach it again!";
constexpr const char *kTraceAlready = "OnReadPattFromSzFile Already processed this att - abort";
constexpr const char *kTraceNone =
    "OnReadPattFromSzFile - comp mode is NONE so not copying file - allow Outlook to process file";
constexpr const char *kTraceCopyFailed =
    "OnReadPattFromSzFile:Error %d when renaming file '%s' to '%s' - abort it";
constexpr const char *kTraceAdded = "OnReadPattFromSzFile added attach '%s' as '%s', comp %d";
constexpr const char *kTraceUpload =
    "OnReadPattFromSzFile ALLOWING Outlook to upload attachment binary";
constexpr const char *kTraceLeftEmpty = "OnReadPattFromSzFile: NOT Compatability mode so leaving "
                                        "attachment data empty for dealing with later";
constexpr const char *kTraceNoSafeName =
    "OnReadPattFromSzFile: '%s' gives no usable file name - allow Outlook to process file";

// The mode of a record left in state 1 by the read road, from its stored name's
// third-last letter ("name.exe" 202, "name.zip" 201, anything else 203).
int modeFromStoredName(const std::string &name) {
  // Guards the index below: size() is unsigned, so subtracting 3 from a shorter name would wrap to
  // a huge position.
  if (name.size() < 3)
    return kModeNone;
  // Only one letter is examined and no dot is looked for: "name.zip" has 8 characters, so index 5
  // gives 'z'. The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  switch (std::tolower(static_cast<unsigned char>(name[name.size() - 3]))) {
  case 'e': return kModeExe;
  case 'z': return kModeZip;
  }
  return kModeNone;
}

} // namespace

// A forced 1 wins outright, 0 defers to the application flag, and any other value, 2 included,
// gives false even when the flag is set.
bool CmdExtension::CompatibilityInForce() const {
  int force = GetForceCompatibilityMode();
  return force == kForceCompatibilityOn || (force == 0 && GetClientExtApp().m_compatibilityMode);
}

// Unlike CompatibilityInForce, this ignores the application flag: only the Outlook XP condition or
// a forced 1 counts.
bool CmdExtension::ClientNeedsCompatibility() const {
  return m_isOutlookXpWithoutSp || GetForceCompatibilityMode() == kForceCompatibilityOn;
}

// The real answer leaves through the captured variable, since the lambda reports S_OK whatever the
// capture decided. Starting from S_FALSE means the client attaches the file itself if the capture
// does not finish.
HRESULT CmdExtensionAttachEvents::OnReadPattFromSzFile(LPATTACH attachment, LPTSTR file, ULONG) {
  if (!attachment || !file)
    return S_FALSE;
  HRESULT answer = S_FALSE;
  platform::guardEntry("OnReadPattFromSzFile", [&]() -> HRESULT {
    answer = CaptureInsertedFile(attachment, file);
    return S_OK;
  });
  return answer;
}

// S_OK tells the client that the insertion is dealt with, so it writes no data; S_FALSE lets it
// attach the file in its usual way. A record may exist after either answer, so the answer alone
// does not show whether the file was captured.
HRESULT CmdExtensionAttachEvents::CaptureInsertedFile(IAttach *attachment, const char *file) {
  Trace(1, kTraceCalled, file, m_parent.InstanceName());
  // Tested before anything is written, so in this case the attachment gets neither a key nor a
  // record from here.
  if (m_parent.IsActiveInstance() && GetClientExtApp().m_compatibilityMode)
    return S_FALSE;
  ResetCompressionTypeFromInsertFile(true);

  FileStatus status;
  // Without a status there is no modification time to compare or record, so the normal capture
  // cannot run. WriteDataToTempFile takes over, and its success alone decides whether the client
  // is kept from attaching the file.
  if (!GetFileStatus(file, status)) {
    Trace(1, kTraceStatFailed, static_cast<int>(GetLastError()), file);
    return WriteDataToTempFile(file, attachment) ? S_OK : S_FALSE;
  }

  std::vector<BYTE> keyBytes;
  ExchangeEntryId key;
  // hadKey is kept for the lookup further down: a key written just now cannot belong to an earlier
  // record, so only an attachment that came with a key is searched for.
  bool hadKey = GetBinaryProp(attachment, PR_ATT_RECORD_KEY, keyBytes);
  if (hadKey) {
    key.Assign(static_cast<ULONG>(keyBytes.size()), keyBytes.data());
  } else if (!WriteNewRecordKey(attachment, key)) {
    Trace(1, kTraceKeyFailed);
    return S_FALSE;
  }
  // Reached when the key property exists but holds no bytes. Records are found by key, so an empty
  // one could not identify this attachment.
  if (key.GetSize() == 0) {
    Trace(1, kTraceDragDrop);
    return S_FALSE;
  }

  // -1 means that no earlier record supplied a mode; the new record then takes the one from
  // GetTempCompressionMode.
  int mode = -1;
  AttachmentInfo old;
  if (hadKey && FindAttachmentInfo(key, old)) {
    // A matching modification time is taken to mean the same file inserted again, so the existing
    // record and its copy stay in use. A different time falls through to a fresh capture that
    // inherits the mode.
    if (SameTimeWord(old.lastModified, status.modified)) {
      // Such a record has no copy to send later, so the client must store the data again each
      // time.
      if (old.mode == kStateInserted && old.compressionMode == kModeNone) {
        Trace(1, kTraceAgainForClient);
        return S_FALSE;
      }
      Trace(1, kTraceAlready);
      // With any compatibility the client holds the data itself and gets S_FALSE. Otherwise the
      // earlier capture is noted again, and S_OK keeps the data empty.
      if (m_parent.AnyCompatibility())
        return S_FALSE;
      m_parent.NoteKeptCapture(key, old.name);
      return S_OK;
    }
    if (old.mode == kStateInserted)
      mode = modeFromStoredName(old.name);
    else if (old.mode == kStateCompatibilityDecompressed)
      mode = kModeZip;
    else
      mode = old.compressionMode;
    // This copy holds the older contents of the file, and a new path is chosen below. Records with
    // kModeNone were never given a copy.
    if (old.compressionMode != kModeNone && !old.tempFile.empty())
      DeleteTempFile(old.tempFile);
  }

  AttachmentInfo info;
  info.key = key;
  info.name = file;
  info.lastModified = status.modified;
  info.mode = kStateInserted;
  info.compressionMode = mode != -1 ? mode : GetTempCompressionMode();
  // The record is added even though nothing will be compressed: a repeated insertion recognises it
  // by its time, and QueryDisallowOpenPatt finds it by its key.
  if (info.compressionMode == kModeNone) {
    Trace(1, kTraceNone);
    AddAttachmentInfo(info);
    return S_FALSE;
  }

  auto safeName = SafeBaseName(file);
  std::string copy = safeName ? MakeTempCopyPath(*safeName) : std::string();
  // Covers both an unusable name and a path that could not be made. No record is added, so the
  // attachment remains entirely the client's.
  if (copy.empty()) {
    Trace(1, kTraceNoSafeName, file);
    return S_FALSE;
  }
  // Set before the compatibility branch so that its record carries the path too, although this
  // method has copied nothing there yet.
  info.tempFile = copy;
  if (m_parent.AnyCompatibility()) {
    // The client stores the data; the send road copies it out when it compresses.
    AddAttachmentInfo(info);
    return S_FALSE;
  }
  // FALSE lets the copy overwrite a file already at that path. The record is added only after
  // success, so a failed copy never leaves a new record pointing at it.
  if (!CopyFileA(file, copy.c_str(), FALSE)) {
    Trace(1, kTraceCopyFailed, static_cast<int>(GetLastError()), file, copy.c_str());
    // Runs after the trace because deleting could change the value GetLastError returns.
    DeleteTempFile(copy);
    return S_FALSE;
  }
  AddAttachmentInfo(info);
  Trace(1, kTraceAdded, file, copy.c_str(), info.compressionMode);

  // From here on the record and copy exist, and the only question is who writes the data. Existing
  // certificates hand that to the client unless compatibility is forced off.
  if (GetForceCompatibilityMode() != kForceCompatibilityOff && CertificatesExistOnce())
    return S_FALSE;
  if (GetAllowUpload() != 0) {
    Trace(1, kTraceUpload);
    return S_FALSE;
  }
  Trace(1, kTraceLeftEmpty);
  // Noted only on the way to S_OK, when the attachment is left without data and the copy is what
  // remains to be sent.
  m_parent.NoteKeptCapture(key, info.name);
  return S_OK;
}

// S_OK forbids opening in place and S_FALSE permits it. Having a record is enough, whatever its
// state or mode, so a file recorded with kModeNone is refused as well.
HRESULT CmdExtensionAttachEvents::QueryDisallowOpenPatt(LPATTACH attachment) {
  if (!attachment)
    return S_FALSE;
  HRESULT answer = S_FALSE;
  platform::guardEntry("QueryDisallowOpenPatt", [&]() -> HRESULT {
    std::vector<BYTE> keyBytes;
    AttachmentInfo info;
    // The order matters: the key is built and looked up only once the property has been read and
    // found not empty.
    if (GetBinaryProp(attachment, PR_ATT_RECORD_KEY, keyBytes) && !keyBytes.empty() &&
        FindAttachmentInfo(ExchangeEntryId(static_cast<ULONG>(keyBytes.size()), keyBytes.data()),
                           info))
      answer = S_OK;
    return S_OK;
  });
  return answer;
}
