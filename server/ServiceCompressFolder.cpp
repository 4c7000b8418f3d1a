// server/ServiceCompressFolder.cpp - the folder walk, server name, options and statistics

#include "server/ServiceCompressFolder.h"

#include "server/CompressionIterator.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/FolderIteratorDirectory.h"
#include "common/RegistryKey.h"

#include "platform/base/time.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/store_saves.h"
#include "platform/win/profile.h"

#include <algorithm>
#include <cctype>
#include <vector>

using platform::com::ComPtr;

namespace {

// Compresses the attachments of one store's folder, or its whole tree, for one compression
// context. CompressTree and CompressOne set up an iterator, hand it this object, and bracket the
// walk with beginStore and endStore. Between those two, MessageSaved pushes the deferred saves to
// disk at intervals, and endStore does a last sync and turns failed saves into a failed store.
// Counters, options and the worker threads live in the shared context, not in this object.
// StartStats loads the options and opens the run log for a statistics period.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

constexpr const char *kServersContainer = "SERVERS";
constexpr const char *kSaveFailuresTrace =
    "CompressFolder: %d saves failed in this store, the first with 0x%x; the store failed";
constexpr const char *kSyncFailedTrace =
    "CompressFolder: the saves of this store could not be put on the disk (0x%x)";
// From the start of "SERVERS" to the server's name: "SERVERS/CN=".
constexpr size_t kServerNameOffset = 11;

// For server "EX1" this is \\EX1\, the share name, then Tessaly\CompDB.qarv.
SString clientSettingsFile(const SString &server) {
  return SString("\\\\") + server + "\\" + kAddInsShare + "\\" + kClientSettingsFolder + "\\" +
         kClientSettingsFile;
}

SString readProfileString(const char *section, const char *key, const char *defaultValue,
                          size_t length, const SString &file) {
  // The extra byte holds the terminator: a length of 255 gives a 256-byte buffer and at most 255
  // characters of value; a longer value is cut.
  std::vector<char> buffer(length + 1, '\0');
  GetPrivateProfileStringA(section, key, defaultValue, buffer.data(),
                           static_cast<DWORD>(buffer.size()), file.c_str());
  return SString(buffer.data());
}

} // namespace

// The context is kept by reference and must outlive this object. rewrite_ takes worker_, so
// worker_ has to stay declared before it in the class: members are built in declaration order,
// whatever this list says.
ServiceCompressFolder::ServiceCompressFolder(CompressionContext &context)
    : CompressionContextFolderStore(context), CompressFolder(folderStore), context_(context),
      rewrite_(context, worker_), singleInstance_(context, context.singleInstanceCount) {
  SString docTypes = kDefaultZipAliasDocTypes;
  // CreateUserKey is reached only for a key that already exists. A missing key, a failed open or
  // an empty value each leave the default document types in place.
  if (RegistryKey::UserKeyExists(kBatchSettingsKey)) {
    RegistryKey settings;
    if (settings.CreateUserKey(kBatchSettingsKey)) {
      std::string value = settings.GetString(kZipAliasDocTypesValue, "");
      if (!value.empty()) {
        docTypes = value.substr(0, kZipAliasDocTypesLength);
        Trace(1, "Using 'Office2007docs' value of '%s'", docTypes.c_str());
      }
    }
  }
  rewrite_.SetZipAliasDocTypes(docTypes);
}

int ServiceCompressFolder::CompressTree() {
  CompressionIterator iterator(context_.scopeCode, context_.scopeName, context_.scopeName,
                               context_.settingsDirectory, *this);
  iterator.SetLdapPort(context_.ldapPort);
  iterator.SetDeletedItemsMode(context_.deletedItemsMode);
  iterator.SetMessageAge(context_.messageAge);
  iterator.SetSingleInstance(context_.singleInstanceCount, context_.singleInstanceAge);
  SString server;
  // The server name is optional: when it cannot be found the walk still runs, only without a name
  // set on the iterator.
  if (GetServerName(server))
    iterator.SetExchangeServerName(server);
  auto *folder = static_cast<LPMAPIFOLDER>(GetFolder());
  // Runs right before the walk, so that the failures endStore counts belong to this store alone.
  beginStore();
  bool walked = iterator.IterateFromFolder(context_.session, folder, SString(), nullptr);
  return endStore(walked);
}

// The threads belong to the context, so a later ServiceCompressFolder on the same context reuses
// them. The thread count is read only at that first creation; changing it afterwards has no effect
// on them.
CompressionWorkers &ServiceCompressFolder::Workers() {
  if (!context_.workers)
    context_.workers = std::make_shared<CompressionWorkers>(context_.compressionThreads);
  return *context_.workers;
}

void ServiceCompressFolder::beginStore() {
  context_.statistics.storeSaveFailures = 0;
  context_.statistics.storeSaveError = S_OK;
  // A save the walk makes is kept by a killed run at once and put on the disk within
  // kSaveSyncInterval and a sync: a power cut may take back only the newest saves, whose
  // attachments are then the documents they were, for the next run to compress.
  deferSync_ = SUCCEEDED(platform::mapi::setStoreSyncDeferred(context_.store, true));
  // The interval counts from the start of the walk, so the first sync aside comes at least 250 ms
  // in.
  lastSync_ = std::chrono::steady_clock::now();
}

void ServiceCompressFolder::MessageSaved() {
  // No timer runs here; only a save can trigger a sync. With the last sync at 0 ms, saves at 100
  // and 200 ms return at once, one at 260 ms syncs, and the next interval counts from there. When
  // the store refused deferral, deferSync_ is false and there is nothing to do.
  if (!deferSync_ || std::chrono::steady_clock::now() - lastSync_ < kSaveSyncInterval)
    return;
  syncSaves(true);
}

void ServiceCompressFolder::syncSaves(bool aside) {
  // Set before the sync and whatever its result, so a failing sync is not repeated on every save
  // that follows.
  lastSync_ = std::chrono::steady_clock::now();
  // Aside: the walk does not wait for the disk (a large run's syncs took a sixth of it).
  const HRESULT hr = aside ? platform::mapi::syncStoreSavesAside(context_.store)
                           : platform::mapi::syncStoreSaves(context_.store);
  if (FAILED(hr)) {
    // The saves since the last sync may not survive a power cut: the store failed.
    Trace(1, kSyncFailedTrace, hex(hr));
    context_.statistics.SaveFailed(hr);
  }
}

int ServiceCompressFolder::endStore(bool walked) {
  CompressionStatistics &stats = context_.statistics;
  // This must come before the failure count is tested, so that an error in the last sync can still
  // fail the store.
  if (deferSync_) {
    // What the run log counts for this store is on the disk before the walk leaves it.
    syncSaves(false);
    (void)platform::mapi::setStoreSyncDeferred(context_.store, false);
    // Cleared so that a MessageSaved outside a walk does not sync.
    deferSync_ = false;
  }
  // Without failed saves the walk's own result stands; with any, the answer is 0 even when the
  // walk went through.
  if (stats.storeSaveFailures == 0)
    return walked ? 1 : 0;
  Trace(1, kSaveFailuresTrace, static_cast<int>(stats.storeSaveFailures),
        static_cast<unsigned>(stats.storeSaveError));
  // The entry is added before the count is cleared. A store with two failed saves leaves an entry
  // with its name, 2 and the kept error, and the count returns to 0.
  stats.saveFailures.push_back({stats.storeName, stats.storeSaveFailures, stats.storeSaveError});
  stats.storeSaveFailures = 0;
  return 0;
}

int ServiceCompressFolder::CompressOne() {
  CompressionIterator iterator(context_.scopeCode, context_.scopeName, context_.scopeName,
                               context_.settingsDirectory, *this);
  iterator.SetLdapPort(context_.ldapPort);
  iterator.SetDeletedItemsMode(context_.deletedItemsMode);
  SString server;
  if (GetServerName(server))
    iterator.SetExchangeServerName(server);
  auto *folder = static_cast<LPMAPIFOLDER>(GetFolder());
  beginStore();
  // Calls the iterator's step for a single folder directly, where CompressTree starts from
  // IterateFromFolder.
  bool walked = iterator.FoundFolder(folder, GetFolderName(folder), SString());
  return endStore(walked);
}

bool ServiceCompressFolder::GetServerName(SString &name) {
  // Cleared first, so every failing return leaves the name empty.
  name.clear();
  if (!context_.session) {
    Trace(1, "CompressFolder::GetServerName session in context NULL");
    return false;
  }
  ComPtr<IAddrBook> book;
  // AB_NO_DIALOG keeps the address book from showing a dialog, which nobody could answer in a
  // service.
  if (HRESULT hr = context_.session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put());
      FAILED(hr)) {
    Trace(1, "CompressFolder::GetServerName failed to open address book %x", hex(hr));
    return false;
  }
  ULONG idSize = 0;
  platform::mapi::MapiBuffer<ENTRYID> identity;
  // The identity is the entry id of the session's own user; opening it in the address book gives
  // the object that carries the home MTA.
  if (HRESULT hr = context_.session->QueryIdentity(&idSize, identity.put()); FAILED(hr)) {
    Trace(1, "CompressFolder::GetServerName:QueryIdentity failed %x", hex(hr));
    return false;
  }
  ULONG type = 0;
  ComPtr<IUnknown> entry;
  if (HRESULT hr = book->OpenEntry(idSize, identity.get(), nullptr, 0, &type, entry.put());
      FAILED(hr)) {
    Trace(1, "CompressFolder::GetServerName:OpenEntry for mailuser failed %x", hex(hr));
    return false;
  }
  ComPtr<IMAPIProp> user;
  SString homeMta;
  ExchangePropertyArray props;
  // Ties the home MTA property to homeMta and must be declared before props.Get, which fills the
  // string.
  ExchangeStringProperty mtaProp(props, PR_EMS_AB_HOME_MTA, homeMta);
  // The order matters: the entry is tested before it is queried, and the query fills user before
  // Get uses it. The traced code is the same fixed value whichever of the three fails.
  if (!entry || FAILED(entry.as(user)) || !props.Get(user.get())) {
    Trace(1, "CompressFolder::GetServerName:Get for mailuser failed %x", hex(MAPI_E_NOT_FOUND));
    return false;
  }
  // Upper case makes the search for "SERVERS" independent of the directory's spelling. The
  // unsigned char parameter matters because toupper is undefined for negative values.
  std::transform(homeMta.begin(), homeMta.end(), homeMta.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  size_t servers = homeMta.find(kServersContainer);
  // In "/O=ORG/OU=SITE/CN=CONFIGURATION/CN=SERVERS/CN=EX1/CN=MICROSOFT MTA" the container is found
  // at 35, so the name starts at 46 and the next slash at 49 ends it, giving "EX1".
  size_t start = servers == SString::npos ? SString::npos : servers + kServerNameOffset;
  size_t end =
      start == SString::npos || start > homeMta.size() ? SString::npos : homeMta.find('/', start);
  // A name needs a slash after it: a DN that stops at the server, or has nothing between the
  // slashes, is refused.
  if (end == SString::npos || end == start) {
    Trace(1, "CompressFolder::GetServerName failed to find server in DN");
    return false;
  }
  name = homeMta.substr(start, end - start);
  Trace(4, "CompressFolder::GetServerName returning server name '%s'", name.c_str());
  return true;
}

void ServiceCompressFolder::GetCompressionOptions() {
  CompressionStatistics &stats = context_.statistics;
  // A named server decides the source completely: its file is read and the registry is not
  // consulted, even when the file is missing and each option takes its default.
  if (!context_.name.empty()) {
    SString file = clientSettingsFile(context_.name);
    stats.shortFilenames = static_cast<LONG>(
        GetPrivateProfileIntA(kClientSettingsSection, kShortFilenamesKey, 0, file.c_str()));
    stats.bannedExtensions =
        readProfileString(kClientSettingsSection, kBannedExtensionsKey, kDefaultBannedExtensions,
                          kBannedExtensionsLength, file);
    stats.minimumSizeKB = static_cast<LONG>(
        GetPrivateProfileIntA(kClientSettingsSection, kMinSizeToCompressKey, 0, file.c_str()));
    return;
  }
  // Set before the registry is read, because these values are the fallbacks passed into the
  // lookups below.
  stats.shortFilenames = 0;
  stats.bannedExtensions = kDefaultBannedExtensions;
  stats.minimumSizeKB = 0;
  RegistryKey settings;
  RegistryKey licence;
  bool haveSettings = RegistryKey::UserKeyExists(kClientExtSettingsKey) &&
                      settings.CreateUserKey(kClientExtSettingsKey);
  if (!haveSettings)
    Trace(1, "GetCompressionOptions failed to open Settings section in registry");
  bool haveLicence = RegistryKey::UserKeyExists(kClientExtLicenceKey) &&
                     licence.CreateUserKey(kClientExtLicenceKey);
  if (!haveLicence)
    Trace(1, "GetCompressionOptions failed to open LicenceSettings section in registry");
  // The Settings value wins, then the LicenceSettings value, then the default.
  auto dword = [&](const char *value, LONG fallback) {
    // Each read takes the previous result as its default. With 10 in LicenceSettings and 50 in
    // Settings the answer is 50; with no Settings value it stays 10; with neither it is the
    // fallback.
    DWORD result = static_cast<DWORD>(fallback);
    if (haveLicence)
      result = licence.GetDWORD(value, result);
    if (haveSettings)
      result = settings.GetDWORD(value, result);
    return static_cast<LONG>(result);
  };
  stats.shortFilenames = dword(kShortFilenamesKey, stats.shortFilenames);
  stats.minimumSizeKB = dword(kMinSizeToCompressKey, stats.minimumSizeKB);
  std::string banned = stats.bannedExtensions;
  if (haveLicence)
    banned = licence.GetString(kBannedExtensionsKey, banned);
  if (haveSettings)
    banned = settings.GetString(kBannedExtensionsKey, banned);
  // The registry text gets the same 255-character limit that readProfileString applies to the
  // central file.
  stats.bannedExtensions = banned.substr(0, kBannedExtensionsLength);
}

void ServiceCompressFolder::StartStats(const SString &description) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  context_.statistics.Start(
      static_cast<LONGLONG>(platform::timeTFromFileTimeValue(platform::fileTimeValue(now))));
  GetCompressionOptions();
  // Last, so that the context handed to the run log already holds the start time and the options.
  if (context_.runLog)
    context_.runLog->StartLog(context_, description);
}

// The run log is optional; without one, a walk still compresses and counts but writes no log.
void ServiceCompressFolder::WriteLog(bool final) {
  if (context_.runLog)
    context_.runLog->WriteLog(context_, final);
}

void ServiceCompressFolder::WriteInitialLog() {
  if (context_.runLog)
    context_.runLog->WriteInitialLog(context_);
}
