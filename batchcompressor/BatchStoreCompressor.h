// batchcompressor/BatchStoreCompressor.h - the batch compressor's walk over a user's folders
//
// BatchStoreCompressor walks one folder of a user's own store, or its whole tree, and
// compresses the suitable attachments of every message it finds with the ZIP object's
// attachment walk (AttIterator): the same suitability tests, compressed names, MIME
// type and marks the extension and the ZIP object use, in ZIP or self-extracting form,
// under the compression settings given (the client's own). A message whose
// attachments changed is saved. After each folder, and after each message that had an
// attachment compressed, the running counts go to the progress callback as one line.
// Failures: a folder that cannot be opened, or whose contents cannot be read, is
//   traced and passed over; an attachment that cannot be compressed is left as it was
//   (AttIterator); a message that cannot be saved keeps its former attachments and
//   counts in `saveFailures`. Nothing throws. Blocks for the whole walk.
#pragma once

#include "zipobject/AttIterator.h"

#include "common/FolderIterator.h"
#include "common/SString.h"

#include "platform/mapi/mapi_interfaces.h"

#include <functional>
#include <string>

// What a batch run has done so far.
struct BatchCompressionCounts {
  long folders = 0;
  long messages = 0;    // examined
  long attachments = 0; // compressed
  long long bytesBefore = 0; // data of the compressed attachments before
  long long bytesAfter = 0;  // and after
  long saveFailures = 0;
};

class BatchStoreCompressor : public FolderIterator {
public:
  using ProgressSink = std::function<void(const std::string &line)>;

  BatchStoreCompressor(bool selfExtracting, CompressionSettings settings, ProgressSink progress)
      : selfExtracting_(selfExtracting), settings_(std::move(settings)),
        progress_(std::move(progress)) {}

  // `folder` alone; false when its contents could not be read.
  bool CompressFolderOnly(LPMAPIFOLDER folder);
  // `folder` and every folder below it in `store`; the folder walk's result.
  bool CompressFolderTree(LPMAPISESSION session, LPMDB store, LPMAPIFOLDER folder);

  const BatchCompressionCounts &Counts() const { return counts_; }
  // "<n> messages examined, <n> attachments compressed, <n> bytes became <n>".
  std::string CountsText() const;

  bool FoundFolder(LPMAPIFOLDER folder, const SString &name, const SString &parentPath) override;
  bool FoundMessage(LPMESSAGE message, LPMAPIFOLDER folder) override;
  bool WantsWriteAccess() override { return true; }

private:
  bool selfExtracting_;
  CompressionSettings settings_;
  ProgressSink progress_;
  BatchCompressionCounts counts_;
};
