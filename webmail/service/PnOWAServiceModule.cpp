// webmail/service/PnOWAServiceModule.cpp - module state, parameters, events, callers

#include "webmail/service/PnOWAServiceModule.h"

#include "webmail/service/AttachmentCache.h"

#include "common/ExecutionTrace.h"
#include "common/SStringArray.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/base/format_message.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/com/bstr.h"
#include "platform/win/account.h"
#include "platform/win/event_log.h"
#include "platform/win/file.h"
#include "platform/win/file_stream.h"
#include "platform/win/temp.h"
#include "platform/win/registry.h"
#include "platform/win/system_info.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>

namespace {

// The terminator, if stored, counts too. A longer value makes the query fail, and GetProfileString
// then gives the default instead of a cut text.
constexpr DWORD kParameterBufferBytes = 500;
// Event texts are cut to 399 characters and a terminator.
constexpr size_t kEventTextBytes = 400;
constexpr const char* kGetStringTrace = "GetProfileString %s %s %s";
constexpr const char* kWriteStringFailedTrace =
    "Run: WriteProfileString EventLogged error '%s' for section '%s' key '%s' value '%s'";
constexpr const char* kWriteIntFailedTrace =
    "Run: WriteProfileInt EventLogged error '%s' for section '%s' key '%s' value %d";
constexpr const char* kLogEventTrace = "CPnOWAServiceModule::LogEvent %d '%s'";
constexpr const char* kCriticalTrace = "ReportCriticalFailure:EventLogged %s, id 0x%x";
constexpr const char* kClearCriticalTrace =
    "ClearCriticalFailure clearing out old failure file, if any";
constexpr const char* kTaskHistoryTrace = "AddToTaskHistory: %s";
constexpr const char* kCriticalLine1 = "Critical error in the PnOWA Service on server %s at %s\n";
constexpr const char* kCriticalLine3 = "The PnOWA Service has stopped and will not be able to "
                                       "start successfully until this problem is resolved\n";
constexpr const char* kRefusalTrace = "Refused %s for caller '%s'";
constexpr const char* kMainTraceLine = "PnOWA Service Main Trace";
constexpr const char* kRefusalEvent = "Refused %s for caller '%s'";
constexpr const char* kInProcess = "(in process)";

// In the order of SYSTEMTIME's wDayOfWeek, where 0 is Sunday.
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

} // namespace

// The result keeps its closing separator, so callers append a name directly. Either kind of slash
// is accepted; a path without one gives an empty string.
std::string CPnOWAServiceModule::ExecutableFolder() {
  char path[1024] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string full(path, length);
  size_t slash = full.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
}

namespace {

// The full path for reading a section. Writers go through openSectionForWrite instead, which opens
// the keys one at a time.
std::string sectionKey(const char* section) {
  return std::string(kServiceKeyPath) + "\\" + section;
}

// "%#H:%M:%S on %A %#d %B, %Y"
std::string longLocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[128];
  // wMonth runs from 1 to 12 and the table from 0: March is (3 + 11) % 12 = 2. The remainders also
  // keep both indexes within the tables for an odd value such as month 0, which would give
  // December.
  std::snprintf(text, sizeof text, "%u:%02u:%02u on %s %u %s, %u", now.wHour, now.wMinute,
                now.wSecond, kDays[now.wDayOfWeek % 7], now.wDay,
                kMonths[(now.wMonth + 11) % 12], now.wYear);
  return text;
}

// "%H:%M:%S %d/%m/%y"
std::string historyLocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u %02u/%02u/%02u", now.wHour, now.wMinute,
                now.wSecond, now.wDay, now.wMonth, now.wYear % 100);
  return text;
}

// The text of the file at `path`, never through a link at its name; empty when there is
// none (or it is no regular file).
std::string readFileText(const std::string& path) {
  platform::win::FileStream in;
  if (!in.open(path, platform::win::FileStream::Mode::Read))
    return {};
  std::string text;
  char buffer[8192];
  // A read of 0 bytes ends the loop, and what was gathered so far is the result. An empty file and
  // an absent one therefore look alike to the caller.
  for (size_t got; (got = in.read(buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  return text;
}

// Puts `content` in place as `folder` + `name`: written to a new file beside it
// (O_EXCL|O_NOFOLLOW) and renamed over the name, so that no link planted there is
// followed and no reader sees half a file. Fails silently, as these files always have.
void replaceFileText(const std::string& folder, const char* name, const std::string& content) {
  // The temporary file is made in the target's own folder so that the final rename stays on one
  // volume. The two early returns come before commit(), so a failed or short write leaves the
  // former file in place under its name.
  auto temp = platform::win::TempFile::create(folder, std::string(".") + name);
  if (!temp)
    return;
  DWORD written = 0;
  if (!WriteFile(temp.value().handle(), content.data(), static_cast<DWORD>(content.size()),
                 &written, nullptr) ||
      written != content.size())
    return;
  (void)temp.value().commit(folder + name); // silent, as before
}

// A null `text` reports an event without insertion strings, which is not the same as one empty
// string. When the event source cannot be opened the event is dropped, as there is nowhere else to
// report it.
void reportEvent(DWORD id, WORD type, const std::string* text) {
  HANDLE source = RegisterEventSourceA(nullptr, kServiceName);
  if (!source)
    return;
  LPCSTR strings[1] = {text ? text->c_str() : nullptr};
  ReportEventA(source, type, 0, id, nullptr, text ? 1 : 0, 0, text ? strings : nullptr, nullptr);
  DeregisterEventSource(source);
}

} // namespace

CPnOWAServiceModule& Module() {
  // Made on first use, which the language makes thread-safe, and never deleted, so that calls
  // arriving while the process ends do not meet a destroyed module.
  static auto* module = new CPnOWAServiceModule(); // the one module of the process
  return *module;
}

// --- Service parameters ---------------------------------------------------------------

std::string CPnOWAServiceModule::GetProfileString(const char* section, const char* name,
                                                  const std::string& defaultValue) {
  // The default stands in for a missing key, a missing value, a type other than REG_SZ and a value
  // longer than the buffer. A value that exists but is empty is returned as empty, so callers that
  // need text must test for it themselves.
  std::string path = sectionKey(section);
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return defaultValue;
  char buffer[kParameterBufferBytes];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return defaultValue;
  // The registry keeps a string with or without its terminator, as the writer chose, and `size`
  // counts it if it is there. Four bytes "abc" and a null become "abc"; three bytes "abc" stay as
  // they are.
  std::string value(buffer, size);
  if (!value.empty() && value.back() == '\0')
    value.pop_back();
  Trace(4, kGetStringTrace, path.c_str(), name, value.c_str());
  return value;
}

int CPnOWAServiceModule::GetProfileInt(const char* section, const char* name, int defaultValue) {
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sectionKey(section).c_str(), 0, KEY_READ, key.put()) !=
      ERROR_SUCCESS)
    return defaultValue;
  // Both type and size must fit before the number is used. It is stored unsigned and cast back, so
  // the -1 that WriteProfileInt stores as 0xFFFFFFFF is read as -1 again.
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return defaultValue;
  return static_cast<int>(value);
}

namespace {

// The section key with full access, below keys opened one by one.
LONG openSectionForWrite(const char* section, platform::win::UniqueKey* key) {
  // These four keys must already exist; a missing one ends the walk with its error. Only the
  // section below them is created when it is absent, so a write cannot bring a service key into
  // being by itself.
  const char* const path[] = {"SYSTEM", "CurrentControlSet", "Services", kServiceName};
  platform::win::UniqueKey parent(HKEY_LOCAL_MACHINE);
  for (const char* part : path) {
    platform::win::UniqueKey next;
    LONG status = RegOpenKeyExA(parent.get(), part, 0,
                                KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, next.put());
    if (status != ERROR_SUCCESS)
      return status;
    parent = std::move(next);
  }
  return RegCreateKeyExA(parent.get(), section, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key->put(),
                         nullptr);
}

} // namespace

void CPnOWAServiceModule::WriteProfileString(const char* section, const char* name,
                                             const std::string& value) {
  platform::win::UniqueKey key;
  if (openSectionForWrite(section, &key) != ERROR_SUCCESS)
    return;
  // The length leaves out the terminator; GetProfileString reads such a value correctly.
  LONG status = RegSetValueExA(key.get(), name, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(value.data()),
                               static_cast<DWORD>(value.size()));
  if (status == ERROR_SUCCESS)
    return;
  // The status comes from the registry call's return value, not from GetLastError, which the
  // registry functions do not set. The event receives error text and value name joined as one
  // insertion string, while the trace also has section and value.
  std::string error = platform::errorText(static_cast<DWORD>(status));
  LogEvent(kEventFailure, EVENTLOG_WARNING_TYPE, "%s%s", error.c_str(), name);
  Trace(1, kWriteStringFailedTrace, error.c_str(), section, name, value.c_str());
}

void CPnOWAServiceModule::WriteProfileInt(const char* section, const char* name, int value) {
  platform::win::UniqueKey key;
  if (openSectionForWrite(section, &key) != ERROR_SUCCESS)
    return;
  DWORD number = static_cast<DWORD>(value);
  LONG status = RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                               sizeof number);
  if (status == ERROR_SUCCESS)
    return;
  std::string error = platform::errorText(static_cast<DWORD>(status));
  LogEvent(kEventFailure, EVENTLOG_WARNING_TYPE, "%s%s", error.c_str(), name);
  Trace(1, kWriteIntFailedTrace, error.c_str(), section, name, value);
}

// --- Events and files on the first front end ------------------------------------------

void CPnOWAServiceModule::LogEvent(DWORD id, WORD type, const char* format, ...) {
  // A null format is the way to report an event whose message takes no insertion. It must be
  // caught here, since vsnprintf needs a format.
  if (!format) {
    Trace(1, kLogEventTrace, static_cast<int>(id), "");
    reportEvent(id, type, nullptr);
    return;
  }
  char buffer[kEventTextBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string text = buffer;
  Trace(1, kLogEventTrace, static_cast<int>(id), text.c_str());
  reportEvent(id, type, &text);
}

std::vector<std::string> CPnOWAServiceModule::FrontEnds() const { return SplitList(frontEndList); }

// Empty pieces are left out, so "A,,B" gives A and B, and an empty list gives no names. Order and
// duplicates are kept; the order matters because the first name is the front end that receives the
// files.
std::vector<std::string> CPnOWAServiceModule::SplitList(const std::string& list) {
  SStringArray pieces;
  pieces.Split(list, ',');
  std::vector<std::string> names;
  for (const SString& piece : pieces)
    if (!piece.empty())
      names.push_back(piece);
  return names;
}

// Ends in a backslash, so a file name can be appended: "WEB1,WEB2" gives \\WEB1\Add-ins\PnOwa\.
// Empty when no front end is configured. Takes no lock, which lets FinishStartupTrace call it
// while it holds mutex_.
std::string CPnOWAServiceModule::FirstFrontEndFolder() const {
  std::vector<std::string> names = FrontEnds();
  if (names.empty())
    return {};
  return "\\\\" + names.front() + "\\" + kAddinsShare + "\\" + kOwaFolder + "\\";
}

// Tells the event log first and the front end's file second, so the event does not depend on the
// share being reachable. With kNoOwnEventId the general failure event carries the whole text; any
// other id has a message of its own and gets only `insertion`, or nothing when that is empty. The
// file holds the whole text in every case.
void CPnOWAServiceModule::ReportCriticalFailure(const std::string& text, DWORD id,
                                                const std::string& insertion) {
  Trace(1, kCriticalTrace, text.c_str(), static_cast<unsigned>(id));
  if (id == kNoOwnEventId)
    LogEvent(kEventFailure, EVENTLOG_ERROR_TYPE, "%s", text.c_str());
  else if (insertion.empty())
    LogEvent(id, EVENTLOG_ERROR_TYPE, nullptr);
  else
    LogEvent(id, EVENTLOG_ERROR_TYPE, "%s", insertion.c_str());
  std::string folder = FirstFrontEndFolder();
  if (folder.empty())
    return;
  // Only the first line is formatted in the fixed buffer; `text` is joined as a string and is not
  // cut by it.
  char first[512];
  std::snprintf(first, sizeof first, kCriticalLine1, thisComputer.c_str(), longLocalTime().c_str());
  replaceFileText(folder, kCriticalErrorFile, std::string(first) + text + "\n" + kCriticalLine3);
}

// The result of the deletion is ignored, since on most starts there may be no such file to remove.
void CPnOWAServiceModule::ClearCriticalFailure() {
  Trace(3, "%s", kClearCriticalTrace);
  std::string folder = FirstFrontEndFolder();
  if (!folder.empty())
    DeleteFileA((folder + kCriticalErrorFile).c_str());
}

void CPnOWAServiceModule::AddToTaskHistory(const std::string& text) {
  Trace(3, kTaskHistoryTrace, text.c_str());
  std::string folder = FirstFrontEndFolder();
  if (folder.empty())
    return;
  // Adding a line means reading the whole file and replacing it. Without the lock two threads
  // could read the same content, and the later replacement would lose the other's line. A lock of
  // its own keeps this file work from holding up users of mutex_.
  std::lock_guard lock(historyMutex_);
  std::string content = readFileText(folder + kTaskHistoryFile);
  content += historyLocalTime() + " " + text + "\n";
  replaceFileText(folder, kTaskHistoryFile, content);
}

// --- Who may call ---------------------------------------------------------------------

platform::com::AccessRule CPnOWAServiceModule::CallerRule() const {
  // Front-end accounts are admitted by name and administrators by group. An unset group is left
  // out, so that no empty name enters the rule.
  platform::com::AccessRule rule;
  rule.accounts = frontEndAccounts;
  if (!administratorsGroup.empty())
    rule.groups.push_back(administratorsGroup);
  return rule;
}

// Relies on CallerRule having admitted the caller already: it only sorts out the front-end
// accounts and takes everyone else for an administrator. Called ahead of that check, it would
// answer true for a stranger. A call from inside the process has no caller identity and counts as
// an administrator. Names are compared without regard to case.
bool CPnOWAServiceModule::IsAdministrator() const {
  std::optional<platform::com::CallerIdentity> caller = platform::com::currentCaller();
  if (!caller)
    return true;
  for (const std::string& account : frontEndAccounts)
    if (platform::iequals(caller->user, account))
      return false;
  // Everyone else the rule admitted is root, this account or an administrator.
  return true;
}

std::string CPnOWAServiceModule::CallerName() {
  std::optional<platform::com::CallerIdentity> caller = platform::com::currentCaller();
  return caller ? caller->principal : kInProcess;
}

// The two strings are given in the opposite order to the parameters, because the texts name the
// refused action first. The caller's name is passed as an argument and never as the format, so a
// percent sign in it stays plain text.
void CPnOWAServiceModule::LogRefusal(const std::string& caller, const std::string& what) {
  Trace(1, kRefusalTrace, what.c_str(), caller.c_str());
  LogEvent(kEventFailure, EVENTLOG_WARNING_TYPE, kRefusalEvent, what.c_str(), caller.c_str());
}

// --- The global session and stores ----------------------------------------------------

void CPnOWAServiceModule::SetSession(platform::com::ComPtr<IMAPISession> session,
                                     platform::com::ComPtr<IMsgStore> serviceStore,
                                     platform::com::ComPtr<IMsgStore> publicStore) {
  // All three are exchanged under one lock. Two getters called in turn lock separately, though, so
  // a SetSession between them can give a session and a store from different logons.
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  serviceStore_ = std::move(serviceStore);
  publicStore_ = std::move(publicStore);
}

void CPnOWAServiceModule::ClearSession() {
  platform::com::ComPtr<IMAPISession> session;
  platform::com::ComPtr<IMsgStore> serviceStore, publicStore;
  {
    // The lock covers only the moving out. Logging off may take long, and holding mutex_ meanwhile
    // would stop every getter and trace change.
    std::lock_guard lock(mutex_);
    session = std::move(session_);
    serviceStore = std::move(serviceStore_);
    publicStore = std::move(publicStore_);
  }
  // The stores were opened through the session, so they are logged off before it. Either may be
  // null.
  for (IMsgStore* store : {serviceStore.get(), publicStore.get()})
    if (store) {
      // StoreLogoff also writes to its flags, so each store gets a fresh variable. LOGOFF_NO_WAIT
      // asks the store not to wait for outgoing mail.
      ULONG flags = LOGOFF_NO_WAIT;
      store->StoreLogoff(&flags);
    }
  if (session)
    session->Logoff(0, 0, 0);
}

bool CPnOWAServiceModule::HasSession() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(session_);
}

// Returns a reference of the caller's own, which keeps the object in being after ClearSession,
// though it is logged off by then. Null when there is no session, and a test with HasSession
// beforehand does not rule that out: test the returned pointer.
platform::com::ComPtr<IMAPISession> CPnOWAServiceModule::Session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

platform::com::ComPtr<IMsgStore> CPnOWAServiceModule::ServiceStore() const {
  std::lock_guard lock(mutex_);
  return serviceStore_;
}

platform::com::ComPtr<IMsgStore> CPnOWAServiceModule::PublicStore() const {
  std::lock_guard lock(mutex_);
  return publicStore_;
}

// --- What ServerForConfig changes -----------------------------------------------------

void CPnOWAServiceModule::SetCompDbPath(std::string path) {
  std::lock_guard lock(mutex_);
  compDbPath_ = std::move(path);
}

std::string CPnOWAServiceModule::CompDbPath() const {
  std::lock_guard lock(mutex_);
  return compDbPath_;
}

// Comparing and writing happen under one lock, so of two callers wanting the same change only one
// gets true. True tells the caller that the value differed and a write was made; false that there
// is nothing to do. A value that is not set counts as 0.
bool CPnOWAServiceModule::SwitchTrace(int wanted) {
  std::lock_guard lock(mutex_);
  if (GetProfileInt(kParametersSection, kTraceValue, 0) == wanted)
    return false;
  WriteProfileInt(kParametersSection, kTraceValue, wanted);
  return true;
}

namespace {

// `legacy` is true when the single trace switch is 1. That switch outranks the separate mode and
// level values, which are then not read at all.
struct TraceSettings {
  bool legacy;
  std::string mode;
  int level;
};

TraceSettings traceSettings() {
  const bool legacy = CPnOWAServiceModule::GetProfileInt(kParametersSection, kTraceValue, 0) == 1;
  if (legacy)
    return {true, kFlushedTraceMode, 3};
  return {false,
          CPnOWAServiceModule::GetProfileString(kParametersSection, kTraceModeValue,
                                                kDefaultTraceMode),
          CPnOWAServiceModule::GetProfileInt(kParametersSection, kTraceLevelValue, 0)};
}

} // namespace

// Moves the trace to a new place or a new file and remembers the path that the other trace methods
// use, so it has to run before them. The settings are read ahead of the lock, and the file of the
// previous run is kept as ".old", one generation only.
std::string CPnOWAServiceModule::SetupTrace(bool onShare) {
  std::string folder;
  if (onShare) {
    folder = FirstFrontEndFolder() + kLogsFolder + "\\";
  } else {
    // The configured folder is joined to the file name as it stands, so the value has to bring its
    // own closing separator. The fallback beside the program adds one.
    folder = GetProfileString(kParametersSection, kTracePathValue, "");
    if (folder.empty())
      folder = ExecutableFolder() + kLogsFolder + "/";
  }
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string file = folder + kTraceFileName;
  const TraceSettings settings = traceSettings();
  std::lock_guard lock(mutex_);
  // The trace is turned away from any file before the renaming, because Windows may refuse to move
  // a file that is open.
  SetTraceMode(kDefaultTraceMode, 0, "");
  const std::string old = file + ".old";
  // MoveFileA does not replace an existing target, so the older copy has to go first. On a first
  // run there is nothing to delete or move, and both failures are harmless.
  DeleteFileA(old.c_str());
  MoveFileA(file.c_str(), old.c_str());
  SetTraceMode(settings.mode.c_str(), settings.level, file.c_str());
  traceFile_ = file;
  return file;
}

// Raises the trace to flushed mode at level 3 during the start, but only when the settings ask for
// nothing else: the old switch or any mode but the default is respected. FinishStartupTrace later
// puts the configured mode back.
void CPnOWAServiceModule::ApplyStartupTraceRule(bool keepContent) {
  const TraceSettings settings = traceSettings();
  if (settings.legacy || !platform::iequals(settings.mode, kDefaultTraceMode))
    return;
  std::lock_guard lock(mutex_);
  const std::string saved = traceFile_ + ".tmp";
  // The content is put aside before the mode changes and moved back over the file afterwards. If
  // the copy fails, `kept` is false and the trace goes on without the earlier lines; if the move
  // back fails, the spare copy is deleted and not left lying beside the trace.
  const bool kept = keepContent && CopyFileA(traceFile_.c_str(), saved.c_str(), FALSE);
  SetTraceMode(kFlushedTraceMode, 3, traceFile_.c_str());
  if (kept && !MoveFileExA(saved.c_str(), traceFile_.c_str(), MOVEFILE_REPLACE_EXISTING))
    DeleteFileA(saved.c_str());
}

void CPnOWAServiceModule::CarryStartupTrace(const std::string& from) {
  {
    std::lock_guard lock(mutex_);
    // When both names are the same there is nothing to carry over, and a file must not be copied
    // onto itself.
    if (from != traceFile_ && CopyFileA(from.c_str(), traceFile_.c_str(), FALSE))
      // A file kept open would still write to the replaced one: the next line reopens it.
      GetMainTrace()->CloseTraceFile(false);
  }
  // Stands outside the block above because ApplyStartupTraceRule takes mutex_ itself; called with
  // the lock still held, it would wait for its own thread.
  ApplyStartupTraceRule(true);
}

// Closes the start-up phase: the trace gathered so far goes to the front end's folder under the
// start-up name, and tracing begins again at traceFile_ with the configured mode and level. Needs
// SetupTrace to have set traceFile_.
void CPnOWAServiceModule::FinishStartupTrace() {
  const std::vector<std::string> names = FrontEnds();
  const TraceSettings settings = traceSettings();
  std::lock_guard lock(mutex_);
  // The name becomes part of a network path, so one that is no plain file name is not used. The
  // start-up trace then stays where it is and only the mode changes.
  if (!names.empty() && IsPlainFileName(names.front())) {
    const std::string startup = FirstFrontEndFolder() + kStartupTraceFileName;
    const std::string old = startup + ".old";
    // The same order as in SetupTrace: let go of the file, delete the older copy, then rename. The
    // ".old" step comes before the last move, which would otherwise find its target taken.
    SetTraceMode(kDefaultTraceMode, 0, "");
    DeleteFileA(old.c_str());
    MoveFileA(startup.c_str(), old.c_str());
    MoveFileA(traceFile_.c_str(), startup.c_str());
  }
  SetTraceMode(settings.mode.c_str(), settings.level, traceFile_.c_str());
  Trace(1, "%s", kMainTraceLine);
}

std::string CPnOWAServiceModule::TraceFile() const {
  std::lock_guard lock(mutex_);
  return traceFile_;
}

// Gives every caller with the same key the same mutex, not yet locked. The map holds only weak
// references, so the callers own the mutex: each must keep the returned pointer until it has
// unlocked. If all let go earlier, the mutex is destroyed and the next caller gets a different
// one. mutex_ guards the map alone and is released on return, so waiting for one message does not
// hold up others.
std::shared_ptr<std::mutex> CPnOWAServiceModule::MessageLock(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Entries whose callers have all gone are dropped on each call, which keeps the map from growing
  // with every message ever opened. erase() returns the next position, so the loop must not
  // advance a second time.
  for (auto it = messageLocks_.begin(); it != messageLocks_.end();)
    it = it->second.expired() ? messageLocks_.erase(it) : std::next(it);
  // A new key makes an empty weak reference here, whose lock() gives null just as an expired one
  // does; both lead to a new mutex. If thread A still holds the mutex for a key, thread B gets
  // that same one.
  std::weak_ptr<std::mutex>& slot = messageLocks_[key];
  std::shared_ptr<std::mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}
