// server/CompressionStatistics.h - the figures one batch compression keeps and its log shows
//
// The statistics block of the compression engine's context: the compression options the
// walk applies, and the counters, times and names that the walk updates and the run log
// (compression.log) is rewritten from. The engine writes it, the run log only reads it;
// there is one copy per run.
#pragma once

#include "common/SString.h"

#include "platform/base/types.h"

#include <cstdint>

inline constexpr const char *kInitialCurrentFolder = "Initialising";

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
  }
};
