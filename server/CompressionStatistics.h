// server/CompressionStatistics.h - the figures one batch compression keeps and its log shows
//
// The statistics block of the compression engine's context: the compression options the
// walk applies, and the counters, times and names that the walk updates and the run log
// (compression.log) is rewritten from. The engine writes it, the run log only reads it;
// there is one copy per run.
#pragma once

#include "common/SString.h"

#include "platform/base/hresult.h"
#include "platform/base/types.h"

#include <cstdint>
#include <vector>

inline constexpr const char *kInitialCurrentFolder = "Initialising";

// A store whose changes could not all be saved: its messages kept their attachments as
// they were, and the run counts it as failed.
struct StoreSaveFailure {
  SString store;      // the store's name as the walk found it
  LONG messages = 0;  // messages (or attachments) whose save failed
  HRESULT firstError = S_OK;
};

struct CompressionStatistics {
  LONG compressionMode = 0; // non-zero: self-extracting programs; 0: ZIP archives
  LONG shortFilenames = 0;
  SString bannedExtensions;
  LONG minimumSizeKB = 0;
  LONG attachmentChanged = 0; // an attachment of the current message was changed
  LONG attachmentsSeen = 0;
  LONG messagesSeen = 0;
  LONG foldersSeen = 0;
  LONG attachmentsCompressed = 0;
  LONGLONG bytesBefore = 0; // sizes of the compressed attachments before
  LONGLONG bytesAfter = 0;  // and after compression
  LONGLONG startTime = 0;   // seconds since 1970 UTC
  SString currentFolder = kInitialCurrentFolder;
  SString storeName; // the mailbox owner while a mailbox's top folder is walked
  SString header;    // what is compressed and since when (two lines)
  LONG aborted = 0;  // the walk saw the engine abort flag
  // The current message's compressed attachments, counted once the message is saved.
  LONG pendingCompressed = 0;
  LONGLONG pendingBefore = 0;
  LONGLONG pendingAfter = 0;
  // Saves that failed in the store being walked, and the first one's code.
  LONG storeSaveFailures = 0;
  HRESULT storeSaveError = S_OK;
  std::vector<StoreSaveFailure> saveFailures; // every failed store of the period

  // A save of the current store failed with `hr`.
  void SaveFailed(HRESULT hr) {
    if (storeSaveFailures++ == 0)
      storeSaveError = hr;
  }

  // A new statistics period from `now`: ZIP mode, counters 0, folder "Initialising", no
  // store, not aborted. The options and the header are left for their writers.
  void Start(std::int64_t now) {
    compressionMode = 0;
    attachmentChanged = 0;
    attachmentsSeen = messagesSeen = foldersSeen = attachmentsCompressed = 0;
    bytesBefore = bytesAfter = 0;
    startTime = now;
    currentFolder = kInitialCurrentFolder;
    storeName.clear();
    aborted = 0;
    pendingCompressed = 0;
    pendingBefore = pendingAfter = 0;
    storeSaveFailures = 0;
    storeSaveError = S_OK;
    saveFailures.clear();
  }
};
