// server/AuditFolder.h - the folder of the service's share that holds the Audit reports
//
// Made at start-up beside the logs folder; the data collection writes its report files
// and their schema.ini into it.
// Failures: none.
#pragma once

inline constexpr const char* kAuditFolderName = "Audit";
