// server/BatchCompressionIterator.h - one batch compression over the configured stores
//
// DoBatchCompression is the compression half of a run of the service: it reads the run's
// settings from the service's settings files (BxSettings.qarv, BxComp.qarv), sets up one
// compression engine context with the run log compression.log, walks the configured
// mailboxes and public folders with a BatchCompressionIterator, hands each mailbox's top
// folder and the chosen public folder tree to Vosk_CompressFolder, and closes the run with
// the final run log, the historical log and the task history.
// BatchCompressionIterator answers every store with "do not descend": the store's folder
// tree goes to the engine instead, attached to the context only for that call.
// Failures: an invalid ProcessingScope ends the run at once with 0, after its trace, and
//   frees the context first; a store or root folder that cannot be opened is skipped with
//   a trace; a store whose compression reported a failure makes the result 0 and the run
//   goes on. Nothing throws.
// Threads: runs on the run thread; the abort and stop tests are read from other threads'
//   flags through BatchRunFlags.
#pragma once

#include "server/CompressionContext.h"
#include "server/CompressionRunLog.h"

#include "common/FolderIterator.h"
#include "common/SString.h"

#include "platform/mapi/mapi_interfaces.h"

#include <chrono>
#include <functional>
#include <string>

class ServerShare;

// The run's keys of BxComp.qarv, each beside its default.
inline constexpr const char* kCompressionSection = "Compression";
inline constexpr const char* kCompressWhatMBoxesKey = "CompressWhatMBoxes";
inline constexpr int kDefaultCompressWhatMBoxes = 0;
inline constexpr const char* kCompressHowExeKey = "CompressHowEXE";
inline constexpr int kDefaultCompressHowExe = 0;
inline constexpr const char* kCompressWhatFoldersKey = "CompressWhatFolders";
inline constexpr int kDefaultCompressWhatFolders = 1;
inline constexpr int kCompressAllPublicFolders = -1;
inline constexpr int kCompressOnePublicFolder = 0;
inline constexpr const char* kCompressWhatIncludeDeletedKey = "CompressWhatIncludeDeleted";
inline constexpr int kDefaultCompressWhatIncludeDeleted = 0;
inline constexpr const char* kCompressMessageAgeKey = "CompressMessageAge";
inline constexpr int kDefaultCompressMessageAge = 0;
inline constexpr const char* kSisCountKey = "SISCount";
inline constexpr const char* kSisAgeKey = "SISAge";
inline constexpr const char* kCompressWhatFolderRootIdKey = "CompressWhatFolderRootID";
inline constexpr const char* kCompressWhatFolderRootKey = "CompressWhatFolderRoot";
inline constexpr size_t kFolderRootChars = 1024;
inline constexpr size_t kServerIdentityChars = 255;
inline constexpr int kDefaultProcessingScope = 0;
// The threads that compress attachments (service parameter, DWORD); 0 or missing: one
// per processor.
inline constexpr const char* kCompressionThreadsParameter = "CompressionThreads";
inline constexpr const char* kCompressionStartedHistory = "Compression started";
inline constexpr const char* kCompressionCompletedHistory = "Compression completed";
// A run in which a store failed (its changes could not all be saved, or its walk failed).
inline constexpr const char* kCompressionPartialHistory =
    "Compression partially completed - see compression.log";

// What the run reads of the other threads and tells them: the run's abort flag (asked
// for through ICompServer), the service's stop flag, and the compressing flag while the
// stores are walked. Unset members read as "not set" and are not called.
struct BatchRunFlags {
  std::function<bool()> abortRequested;
  std::function<bool()> serviceStopping;
  std::function<void(bool)> setCompressing;
  // The least time between two running forms of the run log.
  std::chrono::milliseconds runLogInterval = kRunLogInterval;
};

// The run description of the run log's header, from the mailbox and folder switches.
SString BatchRunDescription(int compressWhatMBoxes, int compressWhatFolders,
                            const SString& rootName);

class BatchCompressionIterator : public FolderIterator {
public:
  // The walk of `serverName`'s stores in `processingScope`, option mask 1, settings
  // folder "PlimServer", in file mode. `context` is not owned; `settingsFile` is
  // BxSettings.qarv, read again for every store's LDAP port.
  BatchCompressionIterator(int processingScope, const SString& serverName, const SString& siteDN,
                           bool allPublic, CompressionContext& context, LONG compressionMode,
                           std::string settingsFile, BatchRunFlags flags);

  using FolderIterator::FoundStore;
  // Compresses the store's folder tree through the engine; answers false always.
  bool FoundStore(LPMDB store, const SString& name, bool isPublic) override;
  bool FoundFolder(LPMAPIFOLDER folder, const SString& name, const SString& parentPath) override;
  bool ShouldIteratorAbort() override;

  void SetMessageAge(LONG days) { messageAge_ = days; }
  void SetSingleInstance(LONG count, LONG ageDays) {
    singleInstanceCount_ = count;
    singleInstanceAge_ = ageDays;
  }
  // 1 while every store compressed without a reported failure.
  int AllSucceeded() const { return allSucceeded_; }
  // The walk was told to stop by the run's abort flag or the service's stop.
  bool WasAborted() const { return aborted_; }

private:
  // Configures the context for `store` and compresses `folder`'s tree; a failure clears
  // the all-succeeded flag with `failureTrace`.
  // A store whose saves failed is named in the run's statistics and the event log.
  void compressStore(LPMDB store, LPMAPIFOLDER folder, const SString& name, bool isPublic,
                     const char* failureTrace);

  int allSucceeded_ = 1;
  bool aborted_ = false;
  bool allPublic_ = false;
  LONG compressionMode_ = 0;
  CompressionContext& context_;
  LONG messageAge_ = 0;
  LONG singleInstanceCount_ = kDefaultSingleInstanceCount;
  LONG singleInstanceAge_ = kDefaultSingleInstanceAge;
  std::string settingsFile_;
  BatchRunFlags flags_;
};

// One batch compression of the service's stores over `session`, with the settings and
// task history of `share`, writing the run log `runLogPath`. 1 when every store was
// compressed without a reported failure, 0 when one was not or ProcessingScope is
// invalid. Blocks for the whole walk.
int DoBatchCompression(ServerShare& share, LPMAPISESSION session, const BatchRunFlags& flags,
                       const std::string& runLogPath);
