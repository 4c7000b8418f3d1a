// server/CompressionContext.cpp - creating, configuring and running the compression engine

#include "server/CompressionContext.h"

#include "server/CompressionWorkers.h"
#include "server/ServiceCompressFolder.h"
#include "server/ServiceParameters.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/RegistryKey.h"

#include "platform/mapi/mapi_tags.h"

#include <atomic>

namespace {

// Process-wide: written by the stop paths, polled and cleared by the walk.
std::atomic<LONG> engineAbort{0};

// Resources 2104 and 2105 of the service's string table.
constexpr const char *kFolderWord = "folder";
constexpr const char *kSubfoldersWords = "and subfolders";

// Answers true when the context is missing, after tracing the caller's name, so each entry point
// can guard itself with a single test.
bool noContext(const CompressionContext *context, const char *function) {
  if (context)
    return false;
  Trace(1, "%s called when context NULL", function);
  return true;
}

// The mailbox owner when `folder` is the store's top of information store.
SString mailboxOwnerOf(LPMDB store, LPMAPIFOLDER folder) {
  // Reads the store's IPM subtree ID and the folder's own ID, and asks for the owner only if both
  // name the same object.
  ExchangeEntryId top;
  ExchangePropertyArray storeProps;
  ExchangeEntryIdProperty topProp(storeProps, PR_IPM_SUBTREE_ENTRYID, top);
  ExchangeEntryId id;
  ExchangePropertyArray folderProps;
  ExchangeEntryIdProperty idProp(folderProps, PR_ENTRYID, id);
  // The tests run left to right, so a null store is not read. IsSameObject compares the objects,
  // as one folder can have entry IDs that differ in their bytes. A subfolder or a failed read
  // gives an empty name.
  if (!store || !storeProps.Get(store) || !folderProps.Get(folder) || !top.IsSameObject(id))
    return SString();
  SString owner;
  ExchangePropertyArray ownerProps;
  ExchangeStringProperty ownerProp(ownerProps, PR_MAILBOX_OWNER_NAME, owner);
  if (!ownerProps.Get(store))
    return SString();
  return owner;
}

} // namespace

// The caller owns the new context and frees it with Vosk_DestroyContext. Null names are stored as
// empty strings; 0 is returned only when there is nowhere to put the pointer.
int Vosk_CreateContext(LPCSTR serverName, LPCSTR logPath, CompressionContext **context) {
  if (!context)
    return 0;
  auto *created = new CompressionContext;
  created->name = serverName ? serverName : "";
  created->logPath = logPath ? logPath : "";
  *context = created;
  return 1;
}

// Nulls the caller's pointer, so a second call with the same variable finds nothing to do and
// returns 1.
int Vosk_DestroyContext(CompressionContext **context) {
  if (!context || !*context)
    return 1;
  // An open period is closed first, because writing the final log needs the context and its store
  // still in place.
  if ((*context)->persisting)
    Vosk_StopPersistCompressionStats(*context);
  if ((*context)->session || (*context)->store)
    Vosk_DetachStore(*context);
  delete *context;
  *context = nullptr;
  return 1;
}

void Vosk_ConfigureScope(CompressionContext *context, LONG scope, LPCSTR name) {
  if (noContext(context, "Vosk_ConfigureScope"))
    return;
  // Scope 2 is stored as kReplicatedScopeCode; other values are stored as given, with no range
  // check here.
  context->scopeCode = scope == 2 ? kReplicatedScopeCode : scope;
  context->scopeName = name ? name : "";
}

void Vosk_ConfigureDeletedItems(CompressionContext *context, LONG mode) {
  if (noContext(context, "Vosk_ConfigureDeletedItems"))
    return;
  context->deletedItemsMode = mode;
}

void Vosk_ConfigureLDAPPort(CompressionContext *context, LONG port) {
  if (context)
    context->ldapPort = port;
}

void ConfigureMessageAge(CompressionContext *context, LONG days) {
  if (noContext(context, "ConfigureMessageAge"))
    return;
  context->messageAge = days;
}

void Vosk_ConfigureSingleInstance(CompressionContext *context, LONG count, LONG ageDays) {
  if (noContext(context, "Vosk_ConfigureSingleInstance"))
    return;
  context->singleInstanceCount = count;
  context->singleInstanceAge = ageDays;
}

void ConfigureIniFileDir(CompressionContext *context, LPCSTR directory) {
  if (noContext(context, "ConfigureIniFileDir"))
    return;
  context->settingsDirectory = directory ? directory : "";
}

void Vosk_ConfigureCompressionThreads(CompressionContext *context, LONG threads) {
  if (noContext(context, "Vosk_ConfigureCompressionThreads"))
    return;
  // Counts below 1 become 1, so both 0 and -3 give one thread.
  const LONG wanted = threads < 1 ? 1 : threads;
  // Workers are dropped only when the count really changes; setting the same count again keeps
  // them.
  if (wanted != context->compressionThreads)
    context->workers.reset(); // the next walk makes them with the new count
  context->compressionThreads = wanted;
}

int Vosk_InitialiseCompressionLog(CompressionContext *context) {
  if (noContext(context, "Vosk_InitialiseCompressionLog"))
    return 0;
  ServiceCompressFolder(*context).WriteInitialLog();
  return 1;
}

int Vosk_StartPersistCompressionStats(CompressionContext *context, LPCSTR description) {
  if (noContext(context, "Vosk_StartPersistCompressionStats"))
    return 0;
  // Only traced: the statistics are started afresh with the new description even so.
  if (context->persisting)
    Trace(1, "Vosk_StartPersistCompressionStats called when already persisting data");
  // A stop asked for before the period began was for an earlier run; one asked for from
  // here on stands until a store's walk has seen it, even between stores.
  ClearEngineAbort();
  ServiceCompressFolder(*context).StartStats(description ? description : "");
  // From now on Vosk_CompressFolder leaves starting the statistics and writing the final log to
  // the period, so several stores share one log.
  context->persisting = 1;
  return 1;
}

int Vosk_StopPersistCompressionStats(CompressionContext *context) {
  if (noContext(context, "Vosk_StopPersistCompressionStats"))
    return 0;
  // A call without an open period is traced, yet the final log is still written.
  if (!context->persisting)
    Trace(1, "Vosk_StopPersistCompressionStats called when not persisting data");
  ServiceCompressFolder(*context).WriteLog(true);
  context->persisting = 0;
  return 1;
}

// Works in two ways. Inside a persisting period it only adds to the running statistics; outside
// one it starts them, compresses and writes the final log itself. The result is that of the walk,
// or 0 when there is no context or no attached store.
int Vosk_CompressFolder(CompressionContext *context, LPMAPIFOLDER folder, LONG mode,
                        LONG subfolders) {
  // Outside a persisting period each call is a request of its own, and a flag left set
  // belongs to an earlier one; inside a period it is this run's stop and is honoured.
  if (engineAbort.load() && (!context || !context->persisting)) {
    Trace(1, "Vosk_CompressFolder startup found abort comp flag true - reset & continue");
    ClearEngineAbort();
  }
  if (noContext(context, "Vosk_CompressFolder"))
    return 0;
  if (!context->session) {
    Trace(1, "Vosk_CompressFolder called when no store attached");
    return 0;
  }
  ServiceCompressFolder compressFolder(*context);
  compressFolder.SetFolder(folder);
  if (!context->persisting) {
    // For a folder named Inbox with subfolders this gives "folder 'Inbox' and subfolders".
    SString description = SString(kFolderWord) + " '" + compressFolder.GetFolderName(folder) + "'";
    if (subfolders)
      description += SString(" ") + kSubfoldersWords;
    compressFolder.StartStats(description);
  }
  context->statistics.compressionMode = mode;
  // Replaced on each call, and empty when the folder is not the top of a mailbox.
  context->statistics.storeName = mailboxOwnerOf(context->store, folder);
  int result = subfolders ? compressFolder.CompressTree() : compressFolder.CompressOne();
  if (!context->persisting)
    compressFolder.WriteLog(true);
  return result;
}

void Vosk_StopCompression() {
  Trace(1, "Vosk_StopCompression called - abort previously=%d",
        static_cast<int>(engineAbort.load()));
  // One flag serves the whole process, so it reaches the walk whichever context it uses. It stays
  // set until ClearEngineAbort is called, for instance when the next period starts.
  engineAbort.store(1);
}

bool IsEngineAbortRequested() { return engineAbort.load() != 0; }

void ClearEngineAbort() { engineAbort.store(0); }

