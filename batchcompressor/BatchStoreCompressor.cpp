// batchcompressor/BatchStoreCompressor.cpp - folders, messages and attachments of a batch run

#include "batchcompressor/BatchStoreCompressor.h"

#include "zipobject/AttachmentMarks.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_tags.h"

namespace {

using platform::com::ComPtr;

// The length of an attachment's data; 0 when it cannot be read.
long long dataLength(LPATTACH attachment) {
  // Stat is tried only when the stream was opened. An empty attachment also gives 0, so the result
  // does not tell empty from unreadable.
  ComPtr<IStream> data;
  STATSTG stat{};
  if (FAILED(OpenAttachmentData(attachment, false, data)) || FAILED(data->Stat(&stat, 0)))
    return 0;
  return static_cast<long long>(stat.cbSize.QuadPart);
}

// AttIterator with the counts of what it compressed.
class CountingAttIterator : public AttIterator {
public:
  CountingAttIterator(bool selfExtracting, const CompressionSettings &settings)
      : AttIterator(selfExtracting ? AttIteratorMode::CompressExe : AttIteratorMode::CompressZip,
                    settings) {}

  // Counts an attachment when its mark goes from unset to set across the base class's call. An
  // unmarked one of 1000 bytes that comes back marked with 300 adds 1 attachment, 1000 bytes
  // before and 300 after; one already marked adds nothing.
  bool FoundAttachment(LPATTACH attachment, LPMESSAGE message) override {
    LONG before = 0;
    bool wasMarked = ReadCompressedFlag(attachment, before) && before != 0;
    // Measured before the base call, which may replace the data.
    long long length = wasMarked ? 0 : dataLength(attachment);
    bool goOn = AttIterator::FoundAttachment(attachment, message);
    LONG after = 0;
    if (!wasMarked && ReadCompressedFlag(attachment, after) && after != 0) {
      ++compressed.attachments;
      compressed.bytesBefore += length;
      compressed.bytesAfter += dataLength(attachment);
    }
    // The base class's answer is passed on as it is, so counting does not alter the walk.
    return goOn;
  }

  // This message's share, counted once the message is saved.
  BatchCompressionCounts compressed;
};

} // namespace

// Totals of 3 messages and 2 attachments, 5000 bytes to 1200, give "3 messages examined, 2
// attachments compressed, 5000 bytes became 1200". Folders and failed saves are not in the line.
std::string BatchStoreCompressor::CountsText() const {
  return std::to_string(counts_.messages) + " messages examined, " +
         std::to_string(counts_.attachments) + " attachments compressed, " +
         std::to_string(counts_.bytesBefore) + " bytes became " +
         std::to_string(counts_.bytesAfter);
}

// Calls FoundFolder directly, so no subfolder is entered. The name serves only the trace and
// progress lines, which is why the result of Get is not tested.
bool BatchStoreCompressor::CompressFolderOnly(LPMAPIFOLDER folder) {
  SString name;
  ExchangePropertyArray props;
  ExchangeStringProperty nameProp(props, PR_DISPLAY_NAME, name);
  props.Get(folder);
  return FoundFolder(folder, name, SString());
}

bool BatchStoreCompressor::CompressFolderTree(LPMAPISESSION session, LPMDB store,
                                              LPMAPIFOLDER folder) {
  return IterateFromFolder(session, folder, SString(), store);
}

// The folder is counted and reported even when its messages could not be read; only the trace line
// and the result tell the difference.
bool BatchStoreCompressor::FoundFolder(LPMAPIFOLDER folder, const SString &name,
                                       const SString &) {
  ++counts_.folders;
  bool read = IterateMessages(folder, true, false);
  if (!read)
    Trace(1, "BatchStoreCompressor: the messages of folder '%s' could not be read", name.c_str());
  if (progress_)
    progress_("Folder '" + std::string(name) + "' done: " + CountsText());
  return read;
}

bool BatchStoreCompressor::FoundMessage(LPMESSAGE message, LPMAPIFOLDER) {
  ++counts_.messages;
  // A new walk for each message keeps its counts apart from the totals until the save has
  // succeeded.
  CountingAttIterator walk(selfExtracting_, settings_);
  walk.IterateAttachments(message, true);
  if (!walk.IsChanged())
    return true;
  // KEEP_OPEN_READWRITE leaves the message open for writing after the save.
  if (HRESULT hr = message->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
    Trace(1, "BatchStoreCompressor: SaveChanges of a message failed %x", static_cast<unsigned>(hr));
    ++counts_.saveFailures;
    // Still true, so that one failed save does not end the walk over the other messages.
    return true;
  }
  counts_.attachments += walk.compressed.attachments;
  counts_.bytesBefore += walk.compressed.bytesBefore;
  counts_.bytesAfter += walk.compressed.bytesAfter;
  // A message can be changed and saved with no attachment newly compressed; it then gives no
  // progress line.
  if (walk.compressed.attachments > 0 && progress_)
    progress_("Progress: " + CountsText());
  return true;
}
