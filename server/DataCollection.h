// server/DataCollection.h - the data collection of a run: the day's Audit reports
//
// When the data-collection schedule is due, the run collects report data after any
// batch compression: it walks every mailbox and public folder of the collection's scope
// (from BxSettings.qarv) and writes the day's report files into the Audit folder of the
// service's share, with a task-history line before and after.
// Failures: 0 when the reports were not written (see VoskReportFolderIterator);
// `stoppedByShutdown` tells a service stop from any other failure. Nothing throws.
// Threads: runs on the run thread; the stop flag is written by the service's handler.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

#include <atomic>
#include <string>

class ServerShare;

inline constexpr const char* kDataCollectionProcessingScopeKey = "DataCollectionProcessingScope";
inline constexpr const char* kProcessingScopeKey = "ProcessingScope";
inline constexpr const char* kLdapPortKey = "LDAPPort";
inline constexpr const char* kDataCollectionProcessDeletedKey = "DataCollectionProcessDeleted";
inline constexpr const char* kDataCollectionStartedText = "Data Collection started";
inline constexpr const char* kDataCollectionCompletedText = "Data Collection completed";
inline constexpr size_t kMaxSiteDnChars = 99;

// The processing scope of the collection: `DataCollectionProcessingScope` 1 gives 2
// and 2 gives 3, whatever `ProcessingScope` says; anything else gives 1 when
// `ProcessingScope` is non-zero, else 0.
int DataCollectionScope(int dataCollectionProcessingScope, int processingScope);

// Collects the reports of `serverName` (the service's Exchange server) over `session`,
// with the settings of `share`. 1 when both reports were written, else 0; blocks for
// the walk. `stopFlag` (may be null) is the service's stop flag.
int DoDataCollection(ServerShare& share, const std::string& serverName, LPMAPISESSION session,
                     const std::atomic<bool>* stopFlag, bool* stoppedByShutdown = nullptr);
