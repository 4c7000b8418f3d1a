// server/demo/BatchDemoAttachmentReader.h - what a stored attachment of the demo holds after a run
//
// Opens an attachment of the demo organisation as its owner's mail client would (the
// owner's profile; the public folders through alice's), reads its names and marks (the
// former name PR_ATT_REAL_NAME and the flag PR_ATT_COMPRESSED) and the message's read
// flag, and, when the flag says the system compressed it, extracts the archive through
// the common library's decompression into a fixed name in a work folder and takes the
// CRC-32 of what came out.
// Failures: a failed Result naming the step and the MAPI error. Blocks on the store.
// Security: the extracted file gets a fixed name; the stored names are only shown.
#pragma once

#include "server/demo/BatchDemoOrganisation.h"

#include "platform/base/result.h"

#include <cstdint>
#include <optional>
#include <string>

struct BatchDemoAttachmentState {
  std::string fileName;          // its name now
  std::uint64_t size = 0;        // the bytes of its data now
  std::optional<std::string> realName; // the former name mark
  long flag = 0;                 // the compressed mark (0 when absent)
  bool messageUnread = false;
  std::optional<std::uint64_t> extractedSize; // when compressed and extracted
  std::optional<std::uint32_t> extractedCrc;
};

class BatchDemoAttachmentReader {
public:
  // `workFolder` receives the extracted file (removed again before the call returns).
  static platform::Result<BatchDemoAttachmentState> Read(const BatchDemoAttachment &attachment,
                                                         const std::string &workFolder);
};
