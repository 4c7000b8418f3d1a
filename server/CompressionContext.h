// server/CompressionContext.h - the compression engine's context and its Vosk_ calls
//
// A batch run creates one `CompressionContext`, configures it, attaches each message
// store in turn (with its session), asks Vosk_CompressFolder to compress a folder tree
// of that store, detaches it, and destroys the context at the end. Between the calls the
// context carries the run's settings, the organisation's compression options and the
// statistics the run log shows. The context begins with the store context's members, so
// the store context's Vosk_AttachStore and Vosk_DetachStore attach and detach it.
// The run log itself is written by a `CompressionRunLogSink` the creator may set (the
// service sets its CompressionRunLog); without one no log is written and the statistics
// are still kept.
// The engine abort flag is process-wide: Vosk_StopCompression sets it from any thread;
// the walk of a store polls it and stops.
// Failures: a function given no context writes "<name> called when context NULL" at
//   level 1 and gives 0 (or does nothing); Vosk_CompressFolder gives 0 when the store's
//   walk failed or stopped for want of a work folder.
#pragma once

#include "server/CompressionStatistics.h"

#include "common/SString.h"
#include "common/MapiAppConfig.h"
#include "common/StoreContext.h"

#include "platform/base/types.h"
#include "platform/mapi/mapi_interfaces.h"

#include <memory>

struct CompressionContext;
class CompressionWorkers;

// Creation values of the settings, each named once.
inline constexpr LONG kDefaultSingleInstanceCount = 3;
inline constexpr LONG kDefaultSingleInstanceAge = 90;
inline constexpr LONG kDefaultEngineLdapPort = 389;
inline constexpr const char *kDefaultSettingsDirectory = "PlimServer";
// The scope code the engine keeps for "folders replicated to the site".
inline constexpr LONG kReplicatedScopeCode = 3;

// The run log's side of the engine (another part of the service writes the log).
// Each call reads the context's statistics; none may fail the walk.
class CompressionRunLogSink {
public:
  virtual ~CompressionRunLogSink() = default;
  // The first line of the log, before the run's description is known.
  virtual void WriteInitialLog(CompressionContext &context) = 0;
  // A statistics period begins: the context's counters were reset and its start time
  // taken; the log builds its header from `description` into the context's header.
  virtual void StartLog(CompressionContext &context, const SString &description) = 0;
  // The log rewritten: after every item (`final` false) and at the period's end.
  virtual void WriteLog(CompressionContext &context, bool final) = 0;
};

// `name` of the store context is the Exchange server, `logPath` the run log's path.
struct CompressionContext : StoreContext {
  LONG scopeCode = 0; // 0 server, 1 site, 3 replicated to the site
  SString scopeName;
  CompressionStatistics statistics; // the block the walk reaches directly
  LONG persisting = 0; // statistics span several Vosk_CompressFolder calls
  LONG deletedItemsMode = 0;
  LONG ldapPort = kDefaultEngineLdapPort;
  LONG messageAge = 0; // days
  SString settingsDirectory = kDefaultSettingsDirectory;
  LONG singleInstanceAge = kDefaultSingleInstanceAge;     // days
  LONG singleInstanceCount = kDefaultSingleInstanceCount; // 0: no sharing test
  CompressionRunLogSink *runLog = nullptr;                    // not owned; none: no log
  LONG compressionThreads = 1; // threads that compress attachments; 1: the walk's own
  std::shared_ptr<CompressionWorkers> workers; // made at the first walk that needs them
};

// A new context with the creation values; missing strings become empty. Allocates; 1.
int Vosk_CreateContext(LPCSTR serverName, LPCSTR logPath, CompressionContext **context);
// Ends persisting statistics (final log), detaches, frees and nulls the pointer; 1.
int Vosk_DestroyContext(CompressionContext **context);

void Vosk_ConfigureScope(CompressionContext *context, LONG scope, LPCSTR name);
void Vosk_ConfigureDeletedItems(CompressionContext *context, LONG mode);
// Does nothing, without a trace, when given no context.
void Vosk_ConfigureLDAPPort(CompressionContext *context, LONG port);
void ConfigureMessageAge(CompressionContext *context, LONG days);
void Vosk_ConfigureSingleInstance(CompressionContext *context, LONG count, LONG ageDays);
void ConfigureIniFileDir(CompressionContext *context, LPCSTR directory);
// The threads that compress the attachments of the walks that follow (1 or fewer: the
// walk compresses on its own thread); the results are the same at any number.
void Vosk_ConfigureCompressionThreads(CompressionContext *context, LONG threads);

// The run log's initialising line; 1, or 0 without a context.
int Vosk_InitialiseCompressionLog(CompressionContext *context);
// Starts one statistics period for the calls that follow: counters reset, options read,
// start time taken, the log's header written; a stop requested before it belongs to an
// earlier run and is dropped. 1, or 0 without a context.
int Vosk_StartPersistCompressionStats(CompressionContext *context, LPCSTR description);
// Ends the period with the final log; 1, or 0 without a context.
int Vosk_StopPersistCompressionStats(CompressionContext *context);

// Compresses the suitable attachments of `folder` of the attached store (and of its
// subfolders when `subfolders` is non-zero) in the compression mode given. Blocks for
// the whole walk. 1 when the walk ran to its end; 0 without a context or attached store,
// when the walk stopped on a request, or when the work folder could not be had.
int Vosk_CompressFolder(CompressionContext *context, LPMAPIFOLDER folder, LONG mode,
                        LONG subfolders);

// Asks the running walk to stop at its next item; any thread, takes no lock.
void Vosk_StopCompression();
// The engine abort flag: the walk tests it, and clears it once it has stopped for it.
bool IsEngineAbortRequested();
void ClearEngineAbort();

// The service program's name in MSMapiApps.
inline constexpr const char *kMapiProgramFileName = "PlimServer.EXE";
