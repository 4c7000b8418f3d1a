// clientext/BatchCompressionStrings.cpp - the built-in texts of the batch-compression command

#include "clientext/BatchCompressionStrings.h"

#include "platform/win/string_resource.h"

#include <string>
#include <utility>
#include <vector>

// Registers five English texts under their IDS_BATCH_ numbers. The list is a function-local
// static, built on the first call and reused afterwards. The "%d" in the start-failure text must
// stay, as it takes the system error code.
void RegisterBatchCompressionStrings() {
  static const std::vector<std::pair<UINT, std::string>> kTexts = {
      {IDS_BATCH_RUNNING, "Running"},
      {IDS_BATCH_NOT_RUNNING, "Not running"},
      {IDS_BATCH_ALREADY_RUNNING, "There is already a compression task running - you must wait "
                                  "for it to finish before starting another"},
      {IDS_BATCH_FOLDER_DISABLED,
       "The current folder has batch compression disabled, so you can't compress it"},
      {IDS_BATCH_START_FAILED, "Failed to start compressor - error %d"},
  };
  platform::win::registerStrings(nullptr, kTexts);
}
