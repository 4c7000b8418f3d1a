// server/BatchCompressionIterator.cpp - the batch compression run and its store walk

#include "server/BatchCompressionIterator.h"

#include "server/CompressionRunLog.h"
#include "server/CompressionWorkers.h"
#include "server/DataCollection.h"
#include "server/GlobalSession.h"
#include "server/HistoricalLog.h"
#include "server/ServerShare.h"
#include "server/ServiceEvents.h"
#include "server/ServiceParameters.h"
#include "server/TextFormat.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"

#include "platform/mapi/mapi_tags.h"
#include "platform/win/event_log.h"
#include "platform/win/profile.h"

#include <memory>
#include <utility>

namespace {

constexpr const char* kInvalidScopeTrace = "DoBatchCompression given invalid scope %d - aborting";
constexpr const char* kFoundStoreTrace = "BatchCompressionIterator::FoundStore '%s'";
constexpr const char* kFoundFolderTrace = "BatchCompressionIterator::FoundFolder '%s'";
constexpr const char* kNoIpmRootTrace = "BatchCompressionIterator::FoundStore failed to get ipm_root";
constexpr const char* kOpenIpmRootTrace =
    "BatchCompressionIterator::FoundStore failed to open ipm_root %x";
constexpr const char* kPublicFailedTrace =
    "BatchCompressionIterator::FoundStore found Vosk_CompressFolder partially failed processing "
    "public folders, logging but continuing";
constexpr const char* kMailboxFailedTrace =
    "BatchCompressionIterator::FoundStore found Vosk_CompressFolder partially failed processing "
    "a mailbox, logging but continuing";
constexpr const char* kStoreSaveFailedEvent =
    "Compression could not save its changes in store '%s': %d messages kept their attachments "
    "as they were (error 0x%08X)";
constexpr const char* kAbortTrace = "Batch Compression requested to abort";
constexpr const char* kShutdownTrace = "Batch Compression found service shutting down";
// The run description's parts.
constexpr const char* kConfiguredMailboxes = "configured mailboxes";
constexpr const char* kAnd = " and ";
constexpr const char* kAllPublicFolders = "all public folders";
constexpr const char* kNothing = "nothing";

// The context freed on every path out of the run.
struct ContextRelease {
  // The engine takes the address of the pointer so it can null it, but here it nulls only this
  // parameter's copy. That is enough, because unique_ptr has already let go of the value. The
  // destroy call also closes a statistics period and detaches a store if either is still open.
  void operator()(CompressionContext* context) const { Vosk_DestroyContext(&context); }
};
using ContextHold = std::unique_ptr<CompressionContext, ContextRelease>;

// The profile call hands back an unsigned number, and the cast turns 0xFFFFFFFF into -1 again, the
// value kCompressAllPublicFolders is compared with.
int readInt(const char* section, const char* key, int fallback, const std::string& file) {
  return static_cast<int>(GetPrivateProfileIntA(section, key, fallback, file.c_str()));
}

// A missing key yields an empty string, through the empty default. Text longer than `chars` is
// cut: with chars = 1024 the buffer holds 1025 bytes, one of them for the terminator, so at most
// 1024 characters come back.
SString readString(const char* section, const char* key, size_t chars, const std::string& file) {
  std::string buffer(chars + 1, '\0');
  DWORD got = GetPrivateProfileStringA(section, key, "", buffer.data(),
                                       static_cast<DWORD>(buffer.size()), file.c_str());
  // The returned count leaves out the terminator, so this drops both it and the unused zero
  // padding.
  buffer.resize(got);
  return SString(buffer);
}

// An entry of `store` opened with best access as a folder; null when it is not one.
platform::com::ComPtr<IMAPIFolder> openFolder(LPMDB store, ULONG size, LPENTRYID id,
                                              HRESULT* result) {
  ULONG type = 0;
  platform::com::ComPtr<IUnknown> opened;
  HRESULT hr = store->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type, opened.put());
  // An entry ID can name a message as well as a folder. Another type becomes an error here, so the
  // caller's trace shows a code and not a success.
  if (SUCCEEDED(hr) && type != MAPI_FOLDER)
    hr = MAPI_E_INVALID_ENTRYID;
  platform::com::ComPtr<IMAPIFolder> folder;
  if (SUCCEEDED(hr))
    hr = opened->QueryInterface(IID_IMAPIFolder, folder.putVoid());
  // The mailbox path passes `result` to trace the code; the public path passes null and only tests
  // the returned pointer.
  if (result)
    *result = hr;
  return SUCCEEDED(hr) ? folder : platform::com::ComPtr<IMAPIFolder>();
}

} // namespace

// Builds the text from up to two parts, joined by " and " only when both are there. Values (1, -1)
// give "configured mailboxes and all public folders"; (0, 0) with root name Sales gives "public
// folder 'Sales' and subfolders"; the defaults (0, 1) match no part and give "nothing".
SString BatchRunDescription(int compressWhatMBoxes, int compressWhatFolders,
                            const SString& rootName) {
  SString description;
  if (compressWhatMBoxes != 0)
    description += kConfiguredMailboxes;
  if (compressWhatFolders == kCompressAllPublicFolders) {
    if (!description.empty())
      description += kAnd;
    description += kAllPublicFolders;
  } else if (compressWhatFolders == kCompressOnePublicFolder) {
    if (!description.empty())
      description += kAnd;
    description += "public folder '" + rootName + "' and subfolders";
  }
  if (description.empty())
    description = kNothing;
  return description;
}

// The context is kept by reference, so it must outlive the iterator; DoBatchCompression ends the
// walk's block before it frees the context. The settings path and the flags are the iterator's own
// copies.
BatchCompressionIterator::BatchCompressionIterator(int processingScope, const SString& serverName,
                                                   const SString& siteDN, bool allPublic,
                                                   CompressionContext& context,
                                                   LONG compressionMode, std::string settingsFile,
                                                   BatchRunFlags flags)
    : FolderIterator(processingScope, serverName, siteDN, 1, kMailboxScopeFromProcessing, false,
                     kServerFolderName, "", kDefaultLdapPort),
      allPublic_(allPublic), compressionMode_(compressionMode), context_(context),
      settingsFile_(std::move(settingsFile)), flags_(std::move(flags)) {}

// Picks the one folder whose tree the engine should walk, then leaves the rest to compressStore. A
// public store uses its public folders root or the configured root folder; a mailbox uses its IPM
// subtree. When no folder is found the store is skipped and the all-succeeded flag stays as it
// was.
bool BatchCompressionIterator::FoundStore(LPMDB store, const SString& name, bool isPublic) {
  Trace(1, kFoundStoreTrace, name.c_str());
  if (isPublic) {
    platform::com::ComPtr<IMAPIFolder> folder;
    if (allPublic_) {
      ExchangeEntryId top;
      ExchangePropertyArray props;
      // Binds the tag to `top` in `props`, so it has to stand before the Get call that fills the
      // entry ID in.
      ExchangeEntryIdProperty topProp(props, PR_IPM_PUBLIC_FOLDERS_ENTRYID, top);
      if (props.Get(store))
        folder = openFolder(store, top.GetSize(), top.GetEntryId(), nullptr);
    } else if (rootFolderId.GetSize() != 0) {
      folder = openFolder(store, rootFolderId.GetSize(), rootFolderId.GetEntryId(), nullptr);
    }
    if (folder)
      compressStore(store, folder.get(), name, true, kPublicFailedTrace);
    return false;
  }
  // Only mailbox stores reach this check, since the public branch has already returned.
  if (!CheckStoreOptions())
    return false;
  ExchangeEntryId top;
  ExchangePropertyArray props;
  ExchangeEntryIdProperty topProp(props, PR_IPM_SUBTREE_ENTRYID, top);
  // The size is tested as well as the read, because MAPI takes an empty entry ID as the store's
  // root folder, which holds more than the IPM subtree.
  if (!props.Get(store) || top.GetSize() == 0) {
    Trace(1, kNoIpmRootTrace);
    return false;
  }
  HRESULT hr = S_OK;
  platform::com::ComPtr<IMAPIFolder> folder = openFolder(store, top.GetSize(), top.GetEntryId(), &hr);
  if (!folder) {
    Trace(1, kOpenIpmRootTrace, static_cast<unsigned>(hr));
    return false;
  }
  compressStore(store, folder.get(), name, false, kMailboxFailedTrace);
  return false;
}

// Attaches the store, sets the context up, compresses and detaches, in that order.
// Vosk_CompressFolder returns 0 at once when no session is attached, and the detach at the end
// keeps the context from holding on to a store the walk has finished with.
void BatchCompressionIterator::compressStore(LPMDB store, LPMAPIFOLDER folder,
                                             const SString& name, bool isPublic,
                                             const char* failureTrace) {
  Vosk_AttachStore(&context_, GetSession(), store);
  Vosk_ConfigureLDAPPort(&context_, readInt(kSettingsSection, kLdapPortKey, kDefaultLdapPort,
                                            settingsFile_));
  if (isPublic)
    ConfigureIniFileDir(&context_, kServerFolderName);
  ConfigureMessageAge(&context_, messageAge_);
  Vosk_ConfigureSingleInstance(&context_, singleInstanceCount_, singleInstanceAge_);
  std::vector<StoreSaveFailure>& failures = context_.statistics.saveFailures;
  // The failure list belongs to the whole run, so its length beforehand tells this store's
  // failures from earlier ones. With 2 entries before and 3 after, the last entry came from this
  // store; with 2 and 2 nothing is reported.
  const size_t failedBefore = failures.size();
  // The final 1 asks for the folder with all its subfolders. A 0 result marks the run as not fully
  // successful but does not end it, so the next store is still tried.
  if (Vosk_CompressFolder(&context_, folder, compressionMode_, 1) == 0) {
    Trace(1, "%s", failureTrace);
    allSucceeded_ = 0;
  }
  if (failures.size() > failedBefore) {
    StoreSaveFailure& failure = failures.back();
    // The store's name is filled in here, while the entry is still part of the run's statistics;
    // the final run log is written only after the walk.
    failure.store = name;
    LogServiceEvent(kEventStoreSaveFailed, EVENTLOG_ERROR_TYPE,
                    FormatText(kStoreSaveFailedEvent, name.c_str(),
                               static_cast<int>(failure.messages),
                               static_cast<unsigned>(failure.firstError)));
  }
  Vosk_DetachStore(&context_);
}

// Traces the name and nothing more. Folder compression happens inside the engine, since FoundStore
// answers false for every store.
bool BatchCompressionIterator::FoundFolder(LPMAPIFOLDER, const SString& name, const SString&) {
  Trace(1, kFoundFolderTrace, name.c_str());
  return true;
}

// Both flags are read on each call, even when the first is already set, so the trace names each
// reason that holds. An unset function counts as false; calling an empty std::function would
// throw.
bool BatchCompressionIterator::ShouldIteratorAbort() {
  bool abort = flags_.abortRequested && flags_.abortRequested();
  bool stopping = flags_.serviceStopping && flags_.serviceStopping();
  if (abort)
    Trace(1, kAbortTrace);
  if (stopping)
    Trace(1, kShutdownTrace);
  // Set once and not cleared again, so WasAborted still tells of the stop after the walk has
  // returned.
  if (abort || stopping)
    aborted_ = true;
  return abort || stopping;
}

// Reads the settings, prepares the context, walks the stores inside one statistics period, then
// closes the logs and the history. The order matters at both ends: the scope is checked before the
// compressing flag goes up, and the final log is written before the context is freed.
int DoBatchCompression(ServerShare& share, LPMAPISESSION session, const BatchRunFlags& flags,
                       const std::string& runLogPath) {
  share.AddToTaskHistory(kCompressionStartedHistory);
  ServerIdentity identity = ReadServerIdentity(share.SettingsFile());
  // Longer names are cut to 255 characters and shorter ones pass unchanged.
  const SString server = identity.server.substr(0, kServerIdentityChars);
  const SString siteDn = identity.siteDn.substr(0, kServerIdentityChars);

  // Declared before the context, which writes its final form when freed.
  CompressionRunLog runLog(runLogPath, kRunLogRetryPause, flags.runLogInterval);
  CompressionContext* created = nullptr;
  Vosk_CreateContext(server.c_str(), runLogPath.c_str(), &created);
  // From here on each return frees the context, the early one for an invalid scope included.
  ContextHold context(created);
  // Must be set before the initial log is written below, as that step gets nothing but the
  // context.
  context->runLog = &runLog;
  Vosk_InitialiseCompressionLog(context.get());

  const std::string& settings = share.SettingsFile();
  const std::string compression = share.PathOf(kCompressionFileName);
  const int scope = readInt(kSettingsSection, kProcessingScopeKey, kDefaultProcessingScope, settings);
  const int ldapPort = readInt(kSettingsSection, kLdapPortKey, kDefaultLdapPort, settings);
  auto option = [&](const char* key, int fallback) {
    return readInt(kCompressionSection, key, fallback, compression);
  };
  const int whatMailboxes = option(kCompressWhatMBoxesKey, kDefaultCompressWhatMBoxes);
  const int howExe = option(kCompressHowExeKey, kDefaultCompressHowExe);
  // Of the possible values only -1 (all public folders) and 0 (one folder) select public folders;
  // the default 1 selects none.
  const int whatFolders = option(kCompressWhatFoldersKey, kDefaultCompressWhatFolders);
  const int includeDeleted =
      option(kCompressWhatIncludeDeletedKey, kDefaultCompressWhatIncludeDeleted);
  const int messageAge = option(kCompressMessageAgeKey, kDefaultCompressMessageAge);
  const int sisCount = option(kSisCountKey, kDefaultSingleInstanceCount);
  const int sisAge = option(kSisAgeKey, kDefaultSingleInstanceAge);

  // Scope 0 is named by the server, while 1 and 2 are named by the site DN. The walk below gets
  // the number as read, but the context stores its own code for 2.
  if (scope == 0) {
    Vosk_ConfigureScope(context.get(), 0, server.c_str());
  } else if (scope == 1 || scope == 2) {
    Vosk_ConfigureScope(context.get(), scope, siteDn.c_str());
  } else {
    Trace(1, kInvalidScopeTrace, scope);
    return 0; // the context goes with its hold; the run log keeps its initialising line

  }
  Vosk_ConfigureDeletedItems(context.get(), includeDeleted);
  // A missing parameter reads as 0, which asks for one thread per processor. This is done before
  // the walk because a changed count discards the context's workers.
  Vosk_ConfigureCompressionThreads(
      context.get(), CompressionThreadsFor(ReadServiceParameterInt(
                         kParametersSubKey, kCompressionThreadsParameter, 0)));

  const bool allPublic = whatFolders == kCompressAllPublicFolders;
  ExchangeEntryId rootId;
  SString rootName;
  if (whatFolders == kCompressOnePublicFolder) {
    SString rootHex = readString(kCompressionSection, kCompressWhatFolderRootIdKey,
                                 kFolderRootChars, compression);
    // Without a stored ID, rootId keeps its default, and FoundStore opens a chosen root only when
    // its ID has a size other than 0.
    if (!rootHex.empty())
      rootId = ExchangeEntryId(rootHex);
    rootName = readString(kCompressionSection, kCompressWhatFolderRootKey, kFolderRootChars,
                          compression);
  }
  const SString description = BatchRunDescription(whatMailboxes, whatFolders, rootName);

  // The only early return lies above, so the flag raised here is lowered again after the walk.
  if (flags.setCompressing)
    flags.setCompressing(true);
  int result = 0;
  bool stopped = false;
  {
    // The inner block destroys the iterator before context.reset(), because the iterator refers to
    // the context.
    BatchCompressionIterator walk(scope, server, siteDn, allPublic, *context, howExe, settings,
                                  flags);
    walk.SetLdapPort(ldapPort);
    walk.SetProcessRange(allPublic, whatMailboxes != 0, rootId, rootName, nullptr);
    walk.SetDeletedItemsMode(includeDeleted);
    walk.SetMessageAge(messageAge);
    walk.SetSingleInstance(sisCount, sisAge);
    // Opening the period clears a stop left from an earlier run and marks the context as
    // persisting. It must come before the walk: without it Vosk_CompressFolder would treat each
    // store as a request of its own and reset a stop meant for this run.
    Vosk_StartPersistCompressionStats(context.get(), description.c_str());
    walk.IterateStores(session);
    // A stop seen between stores is a stop of the run, whether or not a store's walk saw it.
    if (walk.WasAborted())
      context->statistics.aborted = 1;
    // Read while the context still exists. A stop that also left save failures does not count as a
    // plain stop: with result 0 and one failure the history says partially completed, while with
    // result 0 and no failure it says completed.
    stopped = context->statistics.aborted != 0 && context->statistics.saveFailures.empty();
    // Writes the final log, so the aborted mark has to be set before it. The historical log is
    // given the path only afterwards.
    Vosk_StopPersistCompressionStats(context.get());
    AddToHistoricalLog(runLogPath);
    result = walk.AllSucceeded();
  }
  if (flags.setCompressing)
    flags.setCompressing(false);
  // The period is already closed, so destroying the context does not write the final log a second
  // time.
  context.reset();
  // A stopped run completed as asked; a store that failed is a run partly done.
  share.AddToTaskHistory(result || stopped ? kCompressionCompletedHistory
                                           : kCompressionPartialHistory);
  return result;
}
