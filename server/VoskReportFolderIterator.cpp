// server/VoskReportFolderIterator.cpp - the report walk and its lines

#include "server/VoskReportFolderIterator.h"

#include "server/ReportFiles.h"
#include "server/AuditFolder.h"
#include "server/ServiceTimeText.h"

#include "common/ExecutionTrace.h"
#include "common/TraceTimer.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/win/temp.h"

#include <cstdio>
#include <vector>

namespace {

using platform::com::ComPtr;
using platform::mapi::MapiBuffer;

// Writes two comma-separated reports about a server: a users file with lines for its stores and a
// daily file with lines for their folders. GenerateReport opens both files aside, runs
// IterateStores and puts the pair in place only if the walk and the writes succeeded. During the
// walk FoundStore sets the store's name, key and index, FoundFolder resets the per-folder sums and
// has the contents iterated, FoundMessage adds to those sums, and FoundFolder then writes the
// line. A stop seen by ShouldIteratorAbort makes the whole report fail.
constexpr const char* kDailyHeader =
    "date&,key$,name$,path$,store$,storeindex%,last_modified_when&,created_when&,count%,size%,"
    "storekey$,home_site$,home_server$,rep_count%,rep_servers$,first_created_when&,owner_key$,"
    "owners$,unread_count%,end%\n";
// The first eight columns describe the store, the next eighteen (given to email) its owner, and
// the last is written as 0. A change here must be matched in FoundStore and writeMailboxLine,
// which build their lines by position.
constexpr const char* kUsersHeader =
    "date&,type$,name$,store$,server$,filename$,storeindex%,storekey$,given$,company$,"
    "department$,office$,country$,custom1$,custom2$,custom3$,custom4$,custom5$,custom6$,"
    "custom7$,custom8$,custom9$,custom10$,home_site$,home_server$,email$,end%\n";
constexpr const char* kPublicStoreType = "PF";
constexpr const char* kPersonalStoreType = "PST";
constexpr const char* kMailboxType = "MB";
constexpr const char* kPersonalStoreName = "my-name";
constexpr const char* kPersonalStoreFile = "file-name";
constexpr const char* kAnyOwner = "*";
constexpr const char* kSettingsFolder = "PlimServer";
// The personal-store line leaves the owner columns, given name to e-mail, empty.
constexpr int kOwnerColumnCount = 18;
constexpr size_t kMaxHomeText = 100;
constexpr LONG kCustomPropertyBase = 0x22783;
constexpr LONG kCustomPropertyStep = 256;
// {5D388AE1-D6DC-43BD-A0DD-87B0DC80752F}
constexpr GUID kCustomPropertySet = {
    0x5D388AE1, 0xD6DC, 0x43BD, {0xA0, 0xDD, 0x87, 0xB0, 0xDC, 0x80, 0x75, 0x2F}};

constexpr const char* kNoDefaultStoreTrace =
    "VoskReportFolderIterator::GenerateReport failed to find default message store %x";
constexpr const char* kOpenDefaultStoreTrace =
    "VoskReportFolderIterator::GenerateReport failed to open default message store %x";
constexpr const char* kOpenReportTrace = "Failed to open report_file, file name = %s";
constexpr const char* kAddressBookTrace =
    "VoskReportFolderIterator::GenerateReport OpenAddressBook failed %x";
constexpr const char* kOpenUsersTrace = "Failed to open users_file, file name = %s";
constexpr const char* kNoStoreKeyTrace = "VoskReportFolderIterator:FoundStore Get for mdb key failed";
constexpr const char* kNoOwnerTrace =
    "VoskReportFolderIterator:FoundStore Get for mailbox id failed for store '%s' - assuming PST";
constexpr const char* kOpenOwnerTrace = "VoskReportFolderIterator:FoundStore open for user failed";
constexpr const char* kStoreParseTrace = "VoskReportFolderIterator::FoundStore parse failed %d";
constexpr const char* kCustomPropsTrace = "VoskReportFolderIterator::GetCustomProps failed %x";
constexpr const char* kFolderGetTrace = "VoskReportFolderIterator:FoundFolder Get failed";
constexpr const char* kBasicDataTimeTrace =
    "TIME_TRACING:VoskReportFolderIterator time to get basic folder data=%s";
constexpr const char* kMessagesTimeTrace =
    "TIME_TRACING:VoskReportFolderIterator time to check all messages in folder=%s";
constexpr const char* kFoundFolderTrace = "VoskReportFolderIterator:Found folder '%s', count %d, size %d";
constexpr const char* kFolderParseTrace = "VoskReportFolderIterator::FoundFolder parse failed %d";
constexpr const char* kDoneFolderTrace = "VoskReportFolderIterator done folder";
constexpr const char* kShutdownTrace = "Report Generation found service shutting down";
constexpr const char* kRejectedTrace =
    "VoskReportFolderIterator::PreFoundMailbox CheckStoreOptions rejecting '%s'";

std::string reportDateOf(const FILETIME& utc, const char* suffix) {
  FILETIME local{};
  SYSTEMTIME broken{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &broken))
    return {};
  return FormatReportDate(broken, suffix);
}

bool isEarlier(const FILETIME& a, const FILETIME& b) {
  return CompareFileTime(&a, &b) < 0;
}

// The text between the n-th '=' (counting from 1) and the next '/', or the parse
// failure: `missingFirst` without any '=', `missingLater` without the n-th one,
// `missingSlash` when no '/' follows it.
struct Parsed {
  std::string text;
  int failure = 0;
};
// With n = 2, "/o=Org/ou=Site/cn=X" passes the '=' at 2, stops at the one at 9 and returns "Site",
// up to the '/' at 14. With the codes 3, 4, 5 an empty text gives 3, "/o=Org" gives 4 and
// "/o=Org/ou=Site" gives 5, since the closing '/' is required.
Parsed afterEquals(std::string_view dn, int n, int missingFirst, int missingLater, int missingSlash) {
  size_t at = std::string_view::npos;
  for (int i = 0; i < n; ++i) {
    at = dn.find('=', at == std::string_view::npos ? 0 : at + 1);
    if (at == std::string_view::npos)
      return {{}, i == 0 ? missingFirst : missingLater};
  }
  size_t slash = dn.find('/', at + 1);
  if (slash == std::string_view::npos)
    return {{}, missingSlash};
  return {std::string(dn.substr(at + 1, std::min(slash - at - 1, kMaxHomeText))), 0};
}

std::string hexOf(const SBinary& bin) {
  return ExchangeEntryId(bin.cb, bin.lpb).ToHexString();
}

// MAPI returns an error-typed value in place of a property it cannot give; the type test keeps
// that error code from being read as a pointer.
std::string textOf(const SPropValue& value) {
  return PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA ? value.Value.lpszA : "";
}

} // namespace

// One report file: written aside in its folder and renamed into place when complete.
class VoskReportFolderIterator::ReportFile {
public:
  // The aside file is made in the target's own folder, so that commit can rename it. `path` must
  // contain a folder part. Returns null when the file cannot be created.
  static std::unique_ptr<ReportFile> create(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    auto aside = platform::win::TempFile::create(path.substr(0, slash), "report");
    if (!aside)
      return nullptr;
    return std::unique_ptr<ReportFile>(new ReportFile(path, std::move(aside.value())));
  }
  // Lines end in CR LF, as text files of the console's driver do.
  void writeLine(const std::string& line) {
    // A line ending in "0\n" goes out ending in "0\r\n". A failed or short write is remembered in
    // failed_ instead of being returned, so callers learn of it at commit.
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
      text.insert(text.size() - 1, "\r");
    DWORD written = 0;
    if (!WriteFile(file_.handle(), text.data(), static_cast<DWORD>(text.size()), &written,
                   nullptr) ||
        written != text.size())
      failed_ = true;
  }
  bool commit() { return !failed_ && static_cast<bool>(file_.commit(target_)); }
  // Drops the file aside and any file of the same name a former collection left.
  void discard() {
    file_.discard();
    // Also removes a target that this run has already committed, which GenerateReport needs when
    // the second of its two commits fails.
    DeleteFileA(target_.c_str());
  }

private:
  ReportFile(std::string target, platform::win::TempFile file)
      : target_(std::move(target)), file_(std::move(file)) {}
  std::string target_;
  platform::win::TempFile file_;
  bool failed_ = false;
};

// `stopFlag` may be null and is not owned; it has to stay alive during the walk, where
// ShouldIteratorAbort reads it.
VoskReportFolderIterator::VoskReportFolderIterator(int processingScope, const SString& serverName,
                                                   const SString& siteDN, int mailboxScope,
                                                   const std::atomic<bool>* stopFlag)
    : FolderIterator(processingScope, serverName, siteDN, kReportOptionMask, mailboxScope, false,
                     kSettingsFolder, "", kDefaultLdapPort),
      stopFlag_(stopFlag), serverName_(serverName) {}

// Defined here because deleting the report files through unique_ptr needs the complete ReportFile
// type above.
VoskReportFolderIterator::~VoskReportFolderIterator() = default;

// Returns 1 when both files are in place and 0 otherwise. A session without a usable default store
// is turned away before a file is created; later failures discard what was created so far.
int VoskReportFolderIterator::GenerateReport(LPMAPISESSION session) {
  bool failed = false;
  ULONG defaultIdSize = 0;
  MapiBuffer<ENTRYID> defaultId;
  HRESULT hr = HrMAPIFindDefaultMsgStore(session, &defaultIdSize, defaultId.put());
  if (FAILED(hr)) {
    Trace(1, kNoDefaultStoreTrace, static_cast<unsigned>(hr));
    return 0;
  }
  ComPtr<IMsgStore> defaultStore;
  hr = session->OpenMsgStore(0, defaultIdSize, defaultId.get(), nullptr,
                             MDB_NO_DIALOG | MAPI_BEST_ACCESS, defaultStore.put());
  if (FAILED(hr)) {
    Trace(1, kOpenDefaultStoreTrace, static_cast<unsigned>(hr));
    return 0;
  }

  SYSTEMTIME now = CurrentLocalTime();
  reportDate_ = FormatReportDate(now, "");
  char day[16];
  // Two digits each for year, month and day, so 2009 gives 09 and month 3 gives 03. Two runs on
  // one day therefore aim at the same file names.
  std::snprintf(day, sizeof day, "%02u%02u%02u", now.wYear % 100u, now.wMonth, now.wDay);
  const std::string audit =
      "\\\\" + serverName_ + "\\Add-ins\\" + kSettingsFolder + "\\" + kAuditFolderName + "\\";
  const std::string dailyPath = audit + kDailyReportPrefix + day + kReportExtension;
  const std::string usersPath = audit + kUsersReportPrefix + day + kReportExtension;

  (void)WriteSchemaIni(dailyPath); // a driver without it still reads the file
  dailyFile_ = ReportFile::create(dailyPath);
  if (!dailyFile_) {
    Trace(1, kOpenReportTrace, dailyPath.c_str());
    return 0;
  }
  dailyFile_->writeLine(kDailyHeader);

  ComPtr<IAddrBook> book;
  hr = session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put());
  if (FAILED(hr)) {
    Trace(1, kAddressBookTrace, static_cast<unsigned>(hr));
    dailyFile_->discard();
    return 0;
  }
  (void)WriteSchemaIni(usersPath);
  usersFile_ = ReportFile::create(usersPath);
  if (!usersFile_) {
    Trace(1, kOpenUsersTrace, usersPath.c_str());
    dailyFile_->discard();
    return 0;
  }
  usersFile_->writeLine(kUsersHeader);

  storeIndex_ = 0;
  publicPhase_ = false;
  stopped_ = false;
  reportBook_ = book;
  // stopped_ is tested on its own, so an aborted walk fails the report whatever IterateStores
  // returns.
  if (!IterateStores(session) || stopped_)
    failed = true;
  reportBook_.reset();

  // If the daily commit fails, the users file is already in place; the discard below then deletes
  // that one too, so neither is left without the other.
  if (!failed && usersFile_->commit() && dailyFile_->commit())
    return 1;
  usersFile_->discard();
  dailyFile_->discard();
  return 0;
}

// The result tells whether the store's folders are to be walked. Failed reads here cost the users
// line, not the folders; a mailbox whose home cannot be parsed is the one case of false.
bool VoskReportFolderIterator::FoundStore(LPMDB store, const SString& name, bool isPublic) {
  // Counted for stores without a users line as well. Folder lines carry the same number, which
  // ties the two files together.
  ++storeIndex_;
  storeKey_.clear();
  if (isPublic) {
    storeName_ = kPublicFoldersStoreName;
    publicPhase_ = true;
    std::string line = reportDate_ + "," + CsvTextColumn(kPublicStoreType) + "," +
                       CsvTextColumn(kPublicFoldersStoreName) + "," + CsvTextColumn("") + "," +
                       CsvTextColumn(serverName_) + "," + CsvTextColumn("") + "," +
                       std::to_string(storeIndex_);
    for (int i = 0; i < 1 + kOwnerColumnCount; ++i) // the store key, then the owner columns
      line += "," + CsvTextColumn("");
    usersFile_->writeLine(line + ",0\n");
    return true;
  }
  publicPhase_ = false;
  storeName_ = name;
  MapiBuffer<SPropValue> key;
  if (FAILED(HrGetOneProp(store, PR_STORE_RECORD_KEY, key.put()))) {
    Trace(1, kNoStoreKeyTrace);
    return true;
  }
  storeKey_ = hexOf(key->Value.bin);
  const std::string start = reportDate_ + ",";
  MapiBuffer<SPropValue> owner;
  // A store without a mailbox owner is taken to be a personal store; its name and file columns get
  // fixed texts.
  if (FAILED(HrGetOneProp(store, PR_MAILBOX_OWNER_ENTRYID, owner.put()))) {
    Trace(1, kNoOwnerTrace, storeName_.c_str());
    std::string line = start + CsvTextColumn(kPersonalStoreType) + "," +
                       CsvTextColumn(kPersonalStoreName) + "," + CsvTextColumn(storeName_) + "," +
                       CsvTextColumn(serverName_) + "," + CsvTextColumn(kPersonalStoreFile) + "," +
                       std::to_string(storeIndex_) + "," + CsvTextColumn(storeKey_);
    for (int i = 0; i < kOwnerColumnCount; ++i)
      line += "," + CsvTextColumn("");
    usersFile_->writeLine(line + ",0\n");
    return true;
  }
  if (!reportBook_)
    return true;
  ULONG type = 0;
  ComPtr<IMAPIProp> entry;
  // With deferred errors the open may succeed for an entry that cannot be read. writeMailboxLine
  // copes with that: its GetProps then fails and the texts stay empty.
  if (FAILED(reportBook_->OpenEntry(owner->Value.bin.cb,
                                    reinterpret_cast<LPENTRYID>(owner->Value.bin.lpb), nullptr,
                                    MAPI_DEFERRED_ERRORS, &type,
                                    reinterpret_cast<LPUNKNOWN*>(entry.put())))) {
    Trace(1, kOpenOwnerTrace);
    return true;
  }
  bool walkFolders = true;
  writeMailboxLine(entry.get(), &walkFolders);
  return walkFolders;
}

void VoskReportFolderIterator::writeMailboxLine(LPMAPIPROP owner, bool* walkFolders) {
  SizedSPropTagArray(7, tags) = {7,
                                 {PR_DISPLAY_NAME, PR_GIVEN_NAME, PR_COMPANY_NAME,
                                  PR_OFFICE_LOCATION, PR_COUNTRY, PR_EMS_AB_HOME_MTA,
                                  PR_EMAIL_ADDRESS}};
  ULONG count = 0;
  MapiBuffer<SPropValue> values;
  std::string text[7];
  // SUCCEEDED also admits the warning MAPI gives when some properties are missing; textOf turns
  // those into empty columns.
  if (SUCCEEDED(owner->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, values.put())) &&
      values) {
    for (ULONG i = 0; i < count && i < 7; ++i)
      text[i] = textOf(values.get()[i]);
  }
  const std::string& homeMta = text[5];
  const std::string& email = text[6];
  std::string line = reportDate_ + "," + CsvTextColumn(kMailboxType) + "," + CsvTextColumn(text[0]) +
                     "," + CsvTextColumn(storeName_) + "," + CsvTextColumn(serverName_) + "," +
                     CsvTextColumn("") + "," + std::to_string(storeIndex_) + "," +
                     CsvTextColumn(storeKey_) + "," + CsvTextColumn(text[1]) + "," +
                     CsvTextColumn(text[2]) + "," + CsvTextColumn("") + "," +
                     CsvTextColumn(text[3]) + "," + CsvTextColumn(text[4]);

  GetCustomProps(owner);
  std::vector<std::string> custom(kCustomColumnCount);
  if (customTagsKnown_) {
    std::vector<BYTE> buffer(CbNewSPropTagArray(kCustomColumnCount));
    auto* customTags = reinterpret_cast<LPSPropTagArray>(buffer.data());
    customTags->cValues = kCustomColumnCount;
    for (int k = 0; k < kCustomColumnCount; ++k)
      customTags->aulPropTag[k] = customTags_[k];
    ULONG got = 0;
    MapiBuffer<SPropValue> customValues;
    if (SUCCEEDED(owner->GetProps(customTags, 0, &got, customValues.put())) && customValues)
      for (ULONG k = 0; k < got && k < kCustomColumnCount; ++k)
        custom[k] = textOf(customValues.get()[k]);
  }
  for (const std::string& value : custom)
    line += "," + CsvTextColumn(value);

  // /o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV/cn=Microsoft MTA: the server is the
  // last name before the MTA's, the site the second.
  std::string homeSite, homeServer;
  // Traced codes: 1 for no '/' in the home MTA, 2 for no '=' before its last part, 3 to 5 when
  // afterEquals could not cut out the site.
  int failure = 0;
  if (!homeMta.empty()) {
    size_t last = homeMta.rfind('/');
    if (last == std::string::npos) {
      failure = 1;
    } else {
      std::string rest = homeMta.substr(0, last);
      size_t equals = rest.rfind('=');
      if (equals == std::string::npos) {
        failure = 2;
      } else {
        homeServer = rest.substr(equals + 1, kMaxHomeText);
        // The added '/' closes the site even if it is the last part. The temporary lives until the
        // call has returned, and the result holds its own copy of the text.
        Parsed site = afterEquals(rest + "/", 2, 3, 4, 5);
        homeSite = site.text;
        failure = site.failure;
      }
    }
  } else {
    // Without a home MTA the site is cut from the e-mail address, which works for one in
    // directory-name form, and the server stays empty. An address with no '=' gives failure 3.
    Parsed site = afterEquals(email, 2, 3, 4, 5);
    homeSite = site.text;
    failure = site.failure;
  }
  // Both texts are dropped so that no half-parsed home is reported. The line is still written, but
  // the store's folders are not walked.
  if (failure) {
    Trace(1, kStoreParseTrace, failure);
    homeSite.clear();
    homeServer.clear();
    *walkFolders = false;
  }
  line += "," + CsvTextColumn(homeSite) + "," + CsvTextColumn(homeServer) + "," +
          CsvTextColumn(email) + ",0\n";
  usersFile_->writeLine(line);
}

// Finds the property tags of the custom columns once and keeps them. After a failure the next
// mailbox tries again, and until then the columns stay empty.
void VoskReportFolderIterator::GetCustomProps(LPMAPIPROP entry) {
  if (customTagsKnown_)
    return;
  GUID set = kCustomPropertySet;
  MAPINAMEID names[kCustomColumnCount];
  LPMAPINAMEID pointers[kCustomColumnCount];
  for (int k = 0; k < kCustomColumnCount; ++k) {
    names[k].lpguid = &set;
    names[k].ulKind = MNID_ID;
    // Identifiers go up in steps of 256: 0x22783 for k = 0, 0x22883 for k = 1, 0x22A83 for k = 3.
    names[k].Kind.lID = kCustomPropertyBase + kCustomPropertyStep * k;
    pointers[k] = &names[k];
  }
  MapiBuffer<SPropTagArray> ids;
  HRESULT hr = entry->GetIDsFromNames(kCustomColumnCount, pointers, 0, ids.put());
  // Flags of 0 mean that unknown names are not created. The warning that a name is unknown also
  // counts as failure, so the columns get all their tags or none.
  if (hr != S_OK || !ids || ids->cValues != kCustomColumnCount) {
    Trace(1, kCustomPropsTrace, static_cast<unsigned>(FAILED(hr) ? hr : MAPI_W_ERRORS_RETURNED));
    return;
  }
  // The ids come back without a type; PT_STRING8 is put in, the type textOf accepts.
  for (int k = 0; k < kCustomColumnCount; ++k)
    customTags_[k] = PROP_TAG(PT_STRING8, PROP_ID(ids->aulPropTag[k]));
  customTagsKnown_ = true;
}

bool VoskReportFolderIterator::FoundFolder(LPMAPIFOLDER folder, const SString& name,
                                           const SString& parentPath) {
  TraceTimer timer;
  SizedSPropTagArray(4, tags) = {4,
                                 {PR_DISPLAY_NAME, PR_CONTENT_COUNT, PR_CREATION_TIME,
                                  PR_REPLICA_LIST}};
  ULONG count = 0;
  MapiBuffer<SPropValue> values;
  HRESULT hr = folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, values.put());
  // Name and content count are required; creation time and replica list may be missing and are
  // tested where they are used.
  if (FAILED(hr) || !values || count != 4 || PROP_TYPE(values.get()[0].ulPropTag) == PT_ERROR ||
      PROP_TYPE(values.get()[1].ulPropTag) == PT_ERROR) {
    Trace(1, kFolderGetTrace);
    return true;
  }
  const SPropValue* v = values.get();
  const std::string displayName = textOf(v[0]);
  const LONG contentCount = v[1].Value.l;
  std::string createdWhen;
  if (PROP_TYPE(v[2].ulPropTag) == PT_SYSTIME)
    createdWhen = reportDateOf(v[2].Value.ft, kReportTimeSuffix);
  Trace(4, kBasicDataTimeTrace, timer.GetElapsedText().c_str());

  // FoundMessage adds to these during IterateFolderContents, so they have to be reset before it
  // for every folder.
  sizeSum_ = 0;
  unreadCount_ = 0;
  lastModified_ = {};
  firstCreated_ = {};
  (void)IterateFolderContents(folder, true); // a folder whose messages fail keeps its line
  Trace(4, kMessagesTimeTrace, timer.GetElapsedText().c_str());
  Trace(3, kFoundFolderTrace, name.c_str(), static_cast<int>(contentCount),
        static_cast<int>(sizeSum_));

  // The root's backslash is not doubled: store "S", parent "\" and name "Inbox" give "S\Inbox",
  // while parent "\Inbox" and name "Old" give "S\Inbox\Old".
  const std::string key =
      storeName_ + (parentPath == "\\" ? std::string("\\") : parentPath + "\\") + name;
  std::string replicaServers;
  int replicaCount = 0;
  bool parsing = true; // an entry that cannot be parsed ends rep_servers there
  if (PROP_TYPE(v[3].ulPropTag) == PT_BINARY) {
    // The property is a run of zero-terminated directory names. The view points into values, which
    // lives until the method returns.
    std::string_view list(reinterpret_cast<const char*>(v[3].Value.bin.lpb), v[3].Value.bin.cb);
    while (!list.empty()) {
      size_t end = list.find('\0');
      std::string_view dn = list.substr(0, end);
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      if (dn.empty())
        continue;
      // Every entry counts; a server's DN names the server last, so the entry's end
      // closes the server part as a '/' would.
      ++replicaCount;
      if (parsing) {
        const std::string entry = std::string(dn) + "/";
        // For "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV" the second name is Site and the
        // fifth SRV, so "Site/SRV" is added; several are joined with ';'.
        Parsed site = afterEquals(entry, 2, 3, 4, 5);
        Parsed server = site.failure ? site : afterEquals(entry, 5, 3, 4, 5);
        if (server.failure) {
          Trace(1, kFolderParseTrace, server.failure);
          // Later entries are still counted, so rep_count can be higher than the number of names
          // in rep_servers.
          parsing = false;
          continue;
        }
        replicaServers += (replicaServers.empty() ? "" : ";") + site.text + "/" + server.text;
      }
    }
  }
  SString homeServer, homeSite;
  if (publicPhase_ &&
      !Vosk_GetHomeServer(reportBook_.get(), folder, homeServer, homeSite, exchange2000)) {
    homeServer.clear();
    homeSite.clear();
  }
  // The lookup gives the site's directory name; the column holds its last name.
  if (size_t equals = homeSite.rfind('='); equals != std::string::npos)
    homeSite = homeSite.substr(equals + 1);
  // A sum of 0 stands for no message read; the two dates are then left empty rather than printed
  // from zeroed times.
  const bool hasMessages = sizeSum_ != 0;
  // Twenty columns in the order of kDailyHeader. The count is the folder's own property, while
  // size and unread count come from the messages read, so they can disagree when messages are
  // skipped.
  std::string line =
      reportDate_ + "," + CsvTextColumn(key) + "," + CsvTextColumn(displayName) + "," +
      CsvTextColumn(parentPath) + "," + CsvTextColumn(storeName_) + "," +
      std::to_string(storeIndex_) + "," +
      (hasMessages ? reportDateOf(lastModified_, kReportTimeSuffix) : std::string()) + "," +
      createdWhen + "," + std::to_string(contentCount) + "," + std::to_string(sizeSum_) + "," +
      CsvTextColumn(storeKey_) + "," + CsvTextColumn(homeSite) + "," +
      CsvTextColumn(homeServer) + "," + std::to_string(replicaCount) + "," +
      CsvTextColumn(replicaServers) + "," +
      (hasMessages ? reportDateOf(firstCreated_, kReportTimeSuffix) : std::string()) + "," +
      CsvTextColumn(kAnyOwner) + "," + CsvTextColumn(kAnyOwner) + "," +
      std::to_string(unreadCount_) + ",0\n";
  dailyFile_->writeLine(line);
  Trace(3, kDoneFolderTrace);
  return true;
}

// Returns true on every path, so an unreadable message does not stop the folder. One that lacks
// any of the four properties is left out of size, dates and unread count alike.
bool VoskReportFolderIterator::FoundMessage(LPMESSAGE message, LPMAPIFOLDER) {
  SizedSPropTagArray(4, tags) = {4,
                                 {PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME,
                                  PR_CREATION_TIME}};
  ULONG count = 0;
  MapiBuffer<SPropValue> values;
  HRESULT hr = message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, values.put());
  if (FAILED(hr) || !values || count != 4)
    return true;
  const SPropValue* v = values.get();
  for (ULONG i = 0; i < 4; ++i)
    if (PROP_TYPE(v[i].ulPropTag) == PT_ERROR)
      return true;
  // The first message sets both times. Compared with the zeroed firstCreated_, no creation time
  // would be earlier and the column would stay wrong.
  if (sizeSum_ == 0) {
    lastModified_ = v[2].Value.ft;
    firstCreated_ = v[3].Value.ft;
  } else {
    if (isEarlier(lastModified_, v[2].Value.ft))
      lastModified_ = v[2].Value.ft;
    if (isEarlier(v[3].Value.ft, firstCreated_))
      firstCreated_ = v[3].Value.ft;
  }
  // Unread messages are counted outside the public store; its folders report 0.
  if (!publicPhase_ && !(v[0].Value.l & MSGFLAG_READ))
    ++unreadCount_;
  sizeSum_ += v[1].Value.l;
  return true;
}

bool VoskReportFolderIterator::ShouldIteratorAbort() {
  if (!stopFlag_ || !stopFlag_->load())
    return false;
  Trace(1, kShutdownTrace);
  // Tells GenerateReport that the walk was cut short, so that it discards both files.
  stopped_ = true;
  return true;
}

bool VoskReportFolderIterator::PreFoundMailbox() {
  if (CheckStoreOptions())
    return true;
  Trace(1, kRejectedTrace, currentMailbox.c_str());
  return false;
}
