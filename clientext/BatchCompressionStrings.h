// clientext/BatchCompressionStrings.h - the built-in texts of the batch-compression command
//
// The English texts of the batch-compression dialog's status line and messages, added
// to the library's built-in string table and read through LoadClientExtString.
// Failures: none.
#pragma once

#include "platform/base/types.h"

inline constexpr UINT IDS_BATCH_RUNNING = 673;
inline constexpr UINT IDS_BATCH_NOT_RUNNING = 674;
inline constexpr UINT IDS_BATCH_ALREADY_RUNNING = 701;
inline constexpr UINT IDS_BATCH_FOLDER_DISABLED = 702;
inline constexpr UINT IDS_BATCH_START_FAILED = 703; // "%d": the system error code

// Adds the texts above to the built-in table. Idempotent; takes the table's lock.
void RegisterBatchCompressionStrings();
