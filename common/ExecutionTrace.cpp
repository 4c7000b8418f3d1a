// common/ExecutionTrace.cpp - trace objects, the key map and the line writer
//
// Divisions: process-wide state; the trace object; the line writer and output step;
// mode, level and profile set-up; per-thread and per-object traces and their merge;
// dump, block and question helpers.

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/codepage.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/base/win_error.h"
#include "platform/com/security.h"
#include "platform/win/app.h"
#include "platform/win/debug_output.h"
#include "platform/win/environment.h"
#include "platform/win/file.h"
#include "platform/win/file_stream.h"
#include "platform/win/message_box.h"
#include "platform/win/sync.h"
#include "platform/win/temp.h"
#include "platform/win/thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kNoAppCaption = "Qarv Systems";
constexpr const char* kProfileSection = "Settings";
constexpr const char* kProfileTrace = "trace";
constexpr const char* kProfileTraceMode = "TraceMode";
constexpr const char* kProfileTraceLevel = "TraceLevel";
constexpr const char* kProfileTracePath = "TracePath";
constexpr const char* kTraceFileName = "trace.log";
constexpr size_t kTempPathLimit = 244;
constexpr size_t kLineBuffer = 400;
constexpr size_t kDumpBlock = 1000;
constexpr size_t kDumpLineOlder = 999;
constexpr int kLastFileNumber = 9999;

// =============================================================================
// Process-wide state
// =============================================================================

// Shared by every trace object of the deliverable. Lock order: traceSection, then the
// file-mode lock, then a trace object's fileLock. mapLock is a leaf: nothing else is
// taken while it is held.
struct TraceGlobals {
  CRITICAL_SECTION mapLock;
  CRITICAL_SECTION traceSection;
  // Key (thread id or object key) -> trace. Guarded by mapLock. Several keys may share
  // one trace (threads attached to an object's trace).
  std::unordered_map<ULONG_PTR, std::shared_ptr<ExecutionTrace>> keyMap;
  std::atomic<HANDLE> fileModeLock{nullptr};
  std::atomic<LONGLONG> ticksPerMicrosecond{1};
  std::atomic<TraceBuild> build{TraceBuild::Newer};
  std::atomic<bool> warningIcon{true};

  TraceGlobals() {
    InitializeCriticalSection(&mapLock);
    InitializeCriticalSection(&traceSection);
  }
};

TraceGlobals& globals() {
  static TraceGlobals* instance = new TraceGlobals; // lives as long as the process
  return *instance;
}

std::shared_ptr<ExecutionTrace>& mainTraceHolder() {
  static auto* instance = new std::shared_ptr<ExecutionTrace>(std::make_shared<ExecutionTrace>());
  return *instance;
}

ULONG_PTR currentThreadKey() { return static_cast<ULONG_PTR>(GetCurrentThreadId()); }

std::shared_ptr<ExecutionTrace> findMapped(ULONG_PTR key) {
  TraceGlobals& g = globals();
  platform::win::CriticalSectionLock lock(g.mapLock);
  auto it = g.keyMap.find(key);
  return it == g.keyMap.end() ? nullptr : it->second;
}

std::shared_ptr<ExecutionTrace> traceForKey(ULONG_PTR key) {
  std::shared_ptr<ExecutionTrace> mapped = findMapped(key);
  return mapped ? mapped : mainTraceHolder();
}

void readTicksPerMicrosecond() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  globals().ticksPerMicrosecond.store(std::max<LONGLONG>(1, frequency.QuadPart / 1000000));
}

HANDLE ensureFileModeLock() {
  TraceGlobals& g = globals();
  HANDLE existing = g.fileModeLock.load();
  if (existing)
    return existing;
  HANDLE created = CreateMutexA(nullptr, FALSE, nullptr);
  if (!g.fileModeLock.compare_exchange_strong(existing, created)) {
    CloseHandle(created);
    return existing;
  }
  return created;
}

bool startsWithWarning(const char* text, size_t offset) {
  size_t length = std::strlen(text);
  return length >= offset + 7 && _strnicmp(text + offset, "warning", 7) == 0;
}

std::string appCaption() {
  CWinApp* app = AfxGetApp();
  return app && app->m_pszAppName ? std::string(app->m_pszAppName) : std::string(kNoAppCaption);
}

} // namespace

// =============================================================================
// The trace object
// =============================================================================

struct ExecutionTrace::State {
  std::atomic<int> mode{kTraceModeNone};
  std::atomic<int> level{3};
  std::string name;

  // Guarded by fileLock (always the innermost lock).
  CRITICAL_SECTION fileLock;
  std::string fileName;
  std::string modeFile; // the file the mode in force was set up on
  platform::win::FileStream file;
  bool closedForGood = false; // merged: later writes are dropped, never recreate the file
  // The file was opened at some time, so it has lines to merge; a trace that never wrote
  // (mode "none") ends without touching the disk.
  bool fileMade = false;

  // The trace this per-thread trace replaced for the same thread; merged first.
  std::shared_ptr<ExecutionTrace> replaced;
  ULONG_PTR ownerKey = 0;
  bool ended = false; // guarded by globals().mapLock

  // Size limit (newer build); guarded by fileLock.
  std::string limitBase;
  ULONGLONG limitBytes = 0;
  int filesToKeep = 0;
  bool keepAll = true;
  int fileNumber = 1;
  ULONGLONG bytesInFile = 0;

  State() { InitializeCriticalSection(&fileLock); }
  ~State() { DeleteCriticalSection(&fileLock); }
};

// Access to the private state for the free functions of this file.
struct TraceInternals {
  static ExecutionTrace::State& state(ExecutionTrace& trace) { return *trace.state_; }
  static const ExecutionTrace::State& state(const ExecutionTrace& trace) { return *trace.state_; }
};

namespace {

ExecutionTrace::State& stateOf(ExecutionTrace& trace) { return TraceInternals::state(trace); }

bool isMain(const ExecutionTrace& trace) { return !trace.IsPerThread(); }

// Opens the trace's file (caller holds fileLock) and records that it was made.
bool openFileOf(ExecutionTrace::State& s, platform::win::FileStream::Mode mode) {
  bool opened = s.file.open(s.fileName, mode);
  s.fileMade = s.fileMade || opened;
  return opened;
}

// Writes finished text into an open file (caller holds fileLock) and rotates a
// size-limited main file.
void writeToFile(ExecutionTrace::State& s, const char* text, size_t length, bool flush) {
  if (!s.file.isOpen())
    return;
  s.file.write(text, length);
  if (flush)
    s.file.flush();
  s.bytesInFile += length;
  if (s.limitBytes == 0 || s.bytesInFile <= s.limitBytes)
    return;
  // Move on to the next numbered file.
  s.file.close();
  s.fileNumber = s.fileNumber >= kLastFileNumber ? 1 : s.fileNumber + 1;
  char numbered[MAX_PATH + 16];
  std::snprintf(numbered, sizeof numbered, "%s%04d.log", s.limitBase.c_str(), s.fileNumber);
  s.fileName = numbered;
  s.modeFile = numbered;
  if (!s.keepAll && s.filesToKeep > 0) {
    int stale = s.fileNumber - s.filesToKeep;
    if (stale < 1)
      stale += kLastFileNumber;
    char old[MAX_PATH + 16];
    std::snprintf(old, sizeof old, "%s%04d.log", s.limitBase.c_str(), stale);
    DeleteFileA(old);
  }
  s.bytesInFile = 0;
  openFileOf(s, platform::win::FileStream::Mode::Truncate);
}

} // namespace

ExecutionTrace::ExecutionTrace() : state_(std::make_unique<State>()) {}

ExecutionTrace::ExecutionTrace(const ExecutionTrace& main, const std::string& name)
    : state_(std::make_unique<State>()), perThread_(true) {
  state_->mode = main.GetMode();
  state_->level = main.GetLevel();
  state_->name = name;
  std::string mainFile = main.GetFileName();
  std::string stem = mainFile.size() >= 4 ? mainFile.substr(0, mainFile.size() - 4) : mainFile;
  state_->fileName = stem + "_" + name + ".log";
}

ExecutionTrace::~ExecutionTrace() {
  platform::win::CriticalSectionLock lock(state_->fileLock);
  state_->file.close();
}

int ExecutionTrace::GetLevel() const { return state_->level.load(); }
int ExecutionTrace::GetMode() const { return state_->mode.load(); }

bool ExecutionTrace::IsFileOpen() const {
  platform::win::CriticalSectionLock lock(state_->fileLock);
  return state_->file.isOpen();
}

std::string ExecutionTrace::GetName() const { return state_->name; }

std::string ExecutionTrace::GetFileName() const {
  platform::win::CriticalSectionLock lock(state_->fileLock);
  return state_->fileName;
}

void ExecutionTrace::SetFileName(const std::string& path) {
  platform::win::CriticalSectionLock lock(state_->fileLock);
  state_->fileName = path;
}

bool ExecutionTrace::OpenTraceFile(bool takeSection) {
  TraceGlobals& g = globals();
  if (takeSection)
    EnterCriticalSection(&g.traceSection);
  bool opened;
  {
    platform::win::CriticalSectionLock lock(state_->fileLock);
    opened = !state_->closedForGood &&
             (state_->file.isOpen() ||
              openFileOf(*state_, platform::win::FileStream::Mode::Append));
  }
  if (!opened && takeSection)
    LeaveCriticalSection(&g.traceSection);
  return opened;
}

void ExecutionTrace::CloseTraceFile(bool leaveSection) {
  {
    platform::win::CriticalSectionLock lock(state_->fileLock);
    state_->file.close();
  }
  if (leaveSection)
    LeaveCriticalSection(&globals().traceSection);
}

void ExecutionTrace::SetSizeLimit(const std::string& baseName, int maxSizeKB, int filesToKeep,
                                  bool keepAll) {
  platform::win::CriticalSectionLock lock(state_->fileLock);
  state_->limitBase = baseName;
  state_->limitBytes = maxSizeKB > 0 ? static_cast<ULONGLONG>(maxSizeKB) * 1024 : 0;
  state_->filesToKeep = filesToKeep;
  state_->keepAll = keepAll;
  char numbered[MAX_PATH + 16];
  std::snprintf(numbered, sizeof numbered, "%s%04d.log", baseName.c_str(), state_->fileNumber);
  state_->fileName = numbered;
}

void ExecutionTrace::SetFileNumber(int number) {
  platform::win::CriticalSectionLock lock(state_->fileLock);
  state_->fileNumber = number < 1 || number > kLastFileNumber ? 1 : number;
  state_->bytesInFile = 0;
  if (!state_->limitBase.empty()) {
    char numbered[MAX_PATH + 16];
    std::snprintf(numbered, sizeof numbered, "%s%04d.log", state_->limitBase.c_str(),
                  state_->fileNumber);
    state_->fileName = numbered;
  }
}

int ExecutionTrace::GetFileNumber() const {
  platform::win::CriticalSectionLock lock(state_->fileLock);
  return state_->fileNumber;
}

// =============================================================================
// The line writer and the output step
// =============================================================================

int ExecutionTrace::WriteLine(int level, const char* format, va_list args) {
  State& s = *state_;
  int objectLevel = s.level.load();
  if (level < 0 || level > objectLevel)
    return 0;
  int mode = s.mode.load();

  // A flushed write opens, writes and closes as one step: under the trace section for
  // the main trace (and every trace of the older build), under the object's own lock
  // for a per-thread trace that several threads may share.
  bool tookSection = false;
  bool tookOwnLock = false;
  if (mode == kTraceModeFlushed) {
    tookSection = isMain(*this) || GetTraceBuild() == TraceBuild::Older;
    if (!tookSection) {
      EnterCriticalSection(&s.fileLock);
      tookOwnLock = true;
    }
    if (!OpenTraceFile(tookSection)) {
      if (tookOwnLock)
        LeaveCriticalSection(&s.fileLock);
      return 0;
    }
  }

  char line[kLineBuffer];
  size_t used = 0;
  if (objectLevel >= 2 && level >= 1) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    used += std::snprintf(line, kTraceLineLimit + 1, "%02u %02u:%02u:%02u ", now.wDay, now.wHour,
                          now.wMinute, now.wSecond);
    if (objectLevel >= 4) {
      LARGE_INTEGER counter;
      QueryPerformanceCounter(&counter);
      auto micro = static_cast<std::uint32_t>(counter.QuadPart /
                                              globals().ticksPerMicrosecond.load()) %
                   1000000u;
      used += std::snprintf(line + used, kTraceLineLimit + 1 - used, "%06u ", micro);
    }
    if (!s.name.empty())
      used += std::snprintf(line + used, kTraceLineLimit + 1 - used, "@%s", s.name.c_str());
    used = std::min(used, kTraceLineLimit);
  }
  // Two blanks per level, never past the line limit.
  size_t indent = std::min(static_cast<size_t>(level) * 2, kTraceLineLimit - used);
  std::memset(line + used, ' ', indent);
  used += indent;

  int n = std::vsnprintf(line + used, kTraceLineLimit + 1 - used, format, args);
  if (n > 0)
    used = std::min(used + static_cast<size_t>(n), kTraceLineLimit);
  line[used++] = '\n';
  line[used] = '\0';

  OutputInMode(level, line, mode);

  if (mode == kTraceModeFlushed) {
    CloseTraceFile(tookSection);
    if (tookOwnLock)
      LeaveCriticalSection(&s.fileLock);
  }
  return static_cast<int>(used);
}

void ExecutionTrace::Output(int level, const char* text) {
  OutputInMode(level, text, state_->mode.load());
}

void ExecutionTrace::OutputInMode(int level, const char* text, int mode) {
  State& s = *state_;
  if (level == 0) {
    std::string shown(text);
    if (!shown.empty() && shown.back() == '\n')
      shown.pop_back();
    bool warning = startsWithWarning(text, 0) || startsWithWarning(text, 9);
    UINT icon = warning && globals().warningIcon.load() ? MB_ICONWARNING : MB_ICONINFORMATION;
    UINT type = MB_OK | icon | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST;
    CWinApp* app = AfxGetApp();
    if (app && app->m_pMainWnd)
      MessageBoxA(app->m_pMainWnd, shown.c_str(), appCaption().c_str(), type);
    else
      MessageBoxA(nullptr, shown.c_str(), kNoAppCaption, type);
  }

  size_t length = std::strlen(text);
  switch (mode) {
  case kTraceModeNone:
    return;
  case kTraceModeFile: {
    HANDLE lock = ensureFileModeLock();
    WaitForSingleObject(lock, INFINITE);
    {
      platform::win::CriticalSectionLock fileLock(s.fileLock);
      if (!s.closedForGood &&
          (s.file.isOpen() || openFileOf(s, platform::win::FileStream::Mode::Append)))
        // Each line reaches the kernel at once, so that a crash loses nothing written.
        writeToFile(s, text, length, true);
    }
    ReleaseMutex(lock);
    return;
  }
  case kTraceModeFlushed: {
    platform::win::CriticalSectionLock fileLock(s.fileLock);
    writeToFile(s, text, length, true);
    return;
  }
  default:
    OutputDebugStringA(text);
    return;
  }
}

// =============================================================================
// Mode, level and profile set-up
// =============================================================================

namespace {

// The local time in asctime's form, with its own newline.
std::string asctimeNow() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof text, "%.3s %.3s%3u %.2u:%.2u:%.2u %u\n", kDays[now.wDayOfWeek % 7],
                kMonths[(now.wMonth + 11) % 12], now.wDay, now.wHour, now.wMinute, now.wSecond,
                now.wYear);
  return text;
}

int writeLineF(ExecutionTrace& trace, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int writeLineF(ExecutionTrace& trace, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = trace.WriteLine(level, format, args);
  va_end(args);
  return n;
}

} // namespace

void ExecutionTrace::SetMode(int mode) {
  readTicksPerMicrosecond();
  State& s = *state_;
  {
    // The mode in force on the same file stays as it is; a new file name is a switch.
    platform::win::CriticalSectionLock lock(s.fileLock);
    bool usesFile = mode == kTraceModeFile || mode == kTraceModeFlushed;
    if (s.mode.load() == mode && (!usesFile || s.modeFile == s.fileName))
      return;
    s.file.close();
  }
  if (mode != kTraceModeFile && mode != kTraceModeFlushed) {
    s.mode = mode;
    return;
  }
  bool opened;
  std::string fileName;
  {
    platform::win::CriticalSectionLock lock(s.fileLock);
    fileName = s.fileName;
    opened = openFileOf(s, platform::win::FileStream::Mode::Truncate);
    if (opened) {
      s.modeFile = s.fileName;
      std::string header = "Trace opened " + asctimeNow() + " \n";
      s.file.write(header);
      s.file.flush();
      s.bytesInFile = header.size();
      if (mode == kTraceModeFlushed)
        s.file.close();
    }
  }
  if (!opened) {
    s.mode = kTraceModeDebugger;
    writeLineF(*this, 1, "*** Cannot open log file %s ***", fileName.c_str());
    return;
  }
  s.mode = mode;
}

void ExecutionTrace::SetLevel(int level) {
  state_->level = 1;
  writeLineF(*this, 1, "Change trace level to %d", level);
  state_->level = level;
}

ExecutionTrace* GetMainTrace() { return mainTraceHolder().get(); }

void SetTraceBuild(TraceBuild build) { globals().build = build; }
TraceBuild GetTraceBuild() { return globals().build.load(); }
void SetTraceWarningIcon(bool warningIcon) { globals().warningIcon = warningIcon; }

int TraceV(int level, ULONG_PTR key, const char* format, va_list args) {
  return traceForKey(key)->WriteLine(level, format, args);
}

int Trace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = TraceV(level, currentThreadKey(), format, args);
  va_end(args);
  return n;
}

int TraceForKey(int level, ULONG_PTR key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = TraceV(level, key, format, args);
  va_end(args);
  return n;
}

void SetTraceMode(const char* modeName, int level, const char* fileName) {
  std::string name = modeName ? modeName : "";
  int mode = kTraceModeDebugger;
  if (platform::iequals(name, "none")) {
    mode = kTraceModeNone;
  } else if (platform::iequals(name, "file")) {
    mode = kTraceModeFile;
    ensureFileModeLock();
  } else if (platform::iequals(name, "flushed")) {
    mode = kTraceModeFlushed;
  }
  ExecutionTrace* main = GetMainTrace();
  main->SetFileName(fileName ? fileName : "");
  main->SetMode(mode);
  main->SetLevel(level);
}

namespace {

bool environmentHas(const char* name) {
  char value[8];
  return GetEnvironmentVariableA(name, value, sizeof value) > 0;
}

std::string withSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
    folder += '/';
  return folder;
}

std::string tempPath() {
  char buffer[kTempPathLimit + 1];
  DWORD n = GetTempPathA(sizeof buffer, buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// A folder of this program's own below `folder`: never a fixed file name in a folder
// that other programs write to.
std::string privateFolder(const std::string& folder, CWinApp* app) {
  std::string program = app && app->m_pszAppName ? app->m_pszAppName : "trace";
  std::replace_if(program.begin(), program.end(),
                  [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
  std::string own = withSeparator(folder) + program + ".trace";
  if (!CreateDirectoryA(own.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return withSeparator(folder);
  return withSeparator(own);
}

} // namespace

void InitTraceFromProfile(CWinApp* app) {
  if (!app)
    return;
  int trace = static_cast<int>(app->GetProfileIntA(kProfileSection, kProfileTrace, 0));
  std::string mode;
  int level;
  if (trace == 1 || trace == 2) {
    mode = "flushed";
    level = trace == 1 ? 3 : 4;
  } else {
    mode = app->GetProfileStringA(kProfileSection, kProfileTraceMode, "none");
    level = static_cast<int>(app->GetProfileIntA(kProfileSection, kProfileTraceLevel, 0));
    app->WriteProfileInt(kProfileSection, kProfileTrace, 0);
  }

  std::string folder;
  bool fromTemp = environmentHas("Tmp") || environmentHas("Temp");
  if (!fromTemp)
    folder = app->GetProfileStringA(kProfileSection, kProfileTracePath, "");
  if (folder.empty()) {
    // No configured folder: the temp path, never the current directory.
    folder = tempPath();
    fromTemp = true;
  }
  if (fromTemp)
    folder = privateFolder(folder, app);
  folder = withSeparator(folder);
  app->WriteProfileString(kProfileSection, kProfileTracePath, folder.c_str());
  SetTraceMode(mode.c_str(), level, (folder + kTraceFileName).c_str());
}

// =============================================================================
// Per-thread and per-object traces and their merge
// =============================================================================

namespace {

// True when some key still maps to `trace`. Caller holds mapLock.
bool isStillMapped(const TraceGlobals& g, const ExecutionTrace* trace) {
  return std::any_of(g.keyMap.begin(), g.keyMap.end(),
                     [&](const auto& entry) { return entry.second.get() == trace; });
}

// Copies the trace's file into the main trace and deletes it. Caller holds the trace
// section and the trace's fileLock, so that no write slips in between.
void dumpAndDelete(const std::string& file, const char* who) {
  GetMainTrace()->DumpFile(file);
  if (!DeleteFileA(file.c_str()))
    Trace(1, "%s: DeleteFile for '%s' failed, err=%d", who, file.c_str(),
          static_cast<int>(GetLastError()));
}

// Merges an ended trace into the main trace exactly once: the trace it replaced first,
// then its own file. Later writes to it are dropped.
void mergeIntoMain(ExecutionTrace& trace, const char* who) {
  TraceGlobals& g = globals();
  ExecutionTrace::State& s = stateOf(trace);
  platform::win::CriticalSectionLock section(g.traceSection);
  platform::win::CriticalSectionLock fileLock(s.fileLock);
  if (s.closedForGood)
    return;
  s.closedForGood = true;
  s.file.close();
  if (std::shared_ptr<ExecutionTrace> older = std::move(s.replaced))
    mergeIntoMain(*older, who);
  if (s.fileMade)
    dumpAndDelete(s.fileName, who);
}

// Removes the mapping of `key`. When the mapped trace is owned by `key` it is ended;
// an ended trace that no key maps any more is returned for merging.
std::shared_ptr<ExecutionTrace> unmap(ULONG_PTR key) {
  TraceGlobals& g = globals();
  platform::win::CriticalSectionLock lock(g.mapLock);
  auto it = g.keyMap.find(key);
  if (it == g.keyMap.end())
    return nullptr;
  std::shared_ptr<ExecutionTrace> trace = std::move(it->second);
  g.keyMap.erase(it);
  ExecutionTrace::State& s = stateOf(*trace);
  if (s.ownerKey == key)
    s.ended = true;
  if (!s.ended || isStillMapped(g, trace.get()))
    return nullptr;
  return trace;
}

void endMapping(ULONG_PTR key) {
  if (std::shared_ptr<ExecutionTrace> finished = unmap(key))
    mergeIntoMain(*finished, "TraceEndThread");
}

std::shared_ptr<ExecutionTrace> newPerThreadTrace(const char* name, ULONG_PTR owner) {
  auto trace = std::make_shared<ExecutionTrace>(*GetMainTrace(), name ? name : "");
  stateOf(*trace).ownerKey = owner;
  return trace;
}

} // namespace

void TraceStartThread(const char* name) {
  ULONG_PTR thread = currentThreadKey();
  std::shared_ptr<ExecutionTrace> trace = newPerThreadTrace(name, thread);
  std::shared_ptr<ExecutionTrace> finished;
  {
    TraceGlobals& g = globals();
    platform::win::CriticalSectionLock lock(g.mapLock);
    auto it = g.keyMap.find(thread);
    if (it != g.keyMap.end()) {
      std::shared_ptr<ExecutionTrace> previous = std::move(it->second);
      ExecutionTrace::State& old = stateOf(*previous);
      it->second = trace;
      if (old.ownerKey == thread) {
        // The older trace of this thread is merged first when the new one ends.
        stateOf(*trace).replaced = std::move(previous);
      } else if (old.ended && !isStillMapped(g, previous.get())) {
        finished = std::move(previous);
      }
    } else {
      g.keyMap.emplace(thread, trace);
    }
  }
  if (finished)
    mergeIntoMain(*finished, "TraceEndThread");
  writeLineF(*trace, 1, "START trace for ID 0x%x", static_cast<unsigned>(thread));
}

int DcomStartThread(ULONG_PTR key, const char* name, bool quiet) {
  std::shared_ptr<ExecutionTrace> trace;
  {
    TraceGlobals& g = globals();
    platform::win::CriticalSectionLock lock(g.mapLock);
    if (g.keyMap.count(key) != 0 || g.keyMap.count(currentThreadKey()) != 0)
      return 0;
    trace = newPerThreadTrace(name, key);
    g.keyMap.emplace(key, trace);
  }
  if (quiet)
    return 1;
  TraceAttachThread(key);
  auto shownKey = static_cast<unsigned>(key);
  Trace(1, "START trace for DCOM object 0x%x", shownKey);
  RPC_AUTHZ_HANDLE privileges = nullptr;
  HRESULT hr = CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privileges,
                                    nullptr);
  if (SUCCEEDED(hr) && privileges) {
    // The principal is a wide string; the trace is 8-bit text.
    std::string principal =
        platform::utf16ToUtf8(static_cast<const char16_t*>(static_cast<const void*>(privileges)));
    Trace(1, "DCOM object 0x%x created by '%s'", shownKey, principal.c_str());
  } else {
    Trace(1, "DcomStartThread CoQueryClientBlanket failed 0x%x", static_cast<unsigned>(hr));
  }
  TraceDetachThread();
  return 1;
}

bool TraceAttachThread(ULONG_PTR key) {
  TraceGlobals& g = globals();
  ULONG_PTR thread = currentThreadKey();
  platform::win::CriticalSectionLock lock(g.mapLock);
  auto it = g.keyMap.find(key);
  if (it == g.keyMap.end() || g.keyMap.count(thread) != 0)
    return false;
  std::shared_ptr<ExecutionTrace> trace = it->second;
  g.keyMap.emplace(thread, std::move(trace));
  return true;
}

// Detaching a thread from its own trace ends that trace, so that its file is merged
// rather than left behind unmapped.
void TraceDetachThread() { endMapping(currentThreadKey()); }

void TraceEndThread() { endMapping(currentThreadKey()); }

void TraceEndObject(ULONG_PTR key) { endMapping(key); }

void CleanupDcomTraces() {
  TraceGlobals& g = globals();
  std::vector<std::shared_ptr<ExecutionTrace>> traces;
  {
    platform::win::CriticalSectionLock lock(g.mapLock);
    for (const auto& [key, trace] : g.keyMap)
      if (std::find(traces.begin(), traces.end(), trace) == traces.end())
        traces.push_back(trace);
  }
  for (const std::shared_ptr<ExecutionTrace>& trace : traces) {
    ExecutionTrace::State& s = stateOf(*trace);
    platform::win::CriticalSectionLock section(g.traceSection);
    platform::win::CriticalSectionLock fileLock(s.fileLock);
    if (s.closedForGood)
      continue;
    s.file.close();
    if (s.fileMade)
      dumpAndDelete(s.fileName, "CleanupDcomTraces");
  }
}

// =============================================================================
// Dump, block and question helpers
// =============================================================================

void ExecutionTrace::DumpFile(const std::string& path) {
  platform::win::FileStream source;
  if (!source.open(path, platform::win::FileStream::Mode::Read)) {
    Trace(1, "ExecutionTrace::DumpFile _tfopen failed for '%s'", path.c_str());
    return;
  }
  TraceGlobals& g = globals();
  platform::win::CriticalSectionLock section(g.traceSection);
  bool openedHere = false;
  if (!IsFileOpen()) {
    if (!OpenTraceFile(false)) {
      Trace(1, "ExecutionTrace::DumpFile OpenTraceFile failed for '%s'", path.c_str());
      return;
    }
    openedHere = true;
  }
  if (GetTraceBuild() == TraceBuild::Older) {
    // The older build sends each line through the output step at level 1.
    std::string line;
    while (source.readLine(line, kDumpLineOlder))
      Output(1, line.c_str());
  } else {
    char block[kDumpBlock];
    platform::win::CriticalSectionLock fileLock(state_->fileLock);
    for (size_t n; (n = source.read(block, sizeof block)) > 0;)
      writeToFile(*state_, block, n, false);
    state_->file.flush();
  }
  source.close();
  if (openedHere)
    CloseTraceFile(false);
}

void TraceDumpFile(int level, const char* path) {
  const std::string bar(80, '=');
  const char* shown = path ? path : "";
  Trace(level, "%s", bar.c_str());
  Trace(level, "Start of File '%s'", shown);
  Trace(level, "%s", bar.c_str());
  std::shared_ptr<ExecutionTrace> trace = traceForKey(currentThreadKey());
  if (level >= 0 && level <= trace->GetLevel()) {
    int mode = trace->GetMode();
    bool takeSection = isMain(*trace) || GetTraceBuild() == TraceBuild::Older;
    bool ready = true;
    if (mode == kTraceModeFlushed)
      ready = trace->OpenTraceFile(takeSection);
    else if (mode == kTraceModeFile && !trace->IsFileOpen())
      ready = trace->OpenTraceFile(false);
    if (ready) {
      trace->DumpFile(shown);
      if (mode == kTraceModeFlushed)
        trace->CloseTraceFile(takeSection);
    }
  }
  Trace(level, "%s", bar.c_str());
  Trace(level, "End of File '%s'", shown);
  Trace(level, "%s", bar.c_str());
}

void TraceBlock(int level, const char* label, const char* text) {
  constexpr size_t kBlockLimit = 397;
  std::string line = "Block :";
  line += label ? label : "";
  line += " '";
  for (const char* p = text ? text : ""; *p && line.size() < kBlockLimit; ++p) {
    auto ch = static_cast<unsigned char>(*p);
    if (ch == '\r') {
      line += "\\r";
    } else if (ch == '\t') {
      line += "\\t";
    } else if (ch == '\n') {
      line += "\\n";
    } else if (ch >= 0x20 && ch < 0x7f) {
      line += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02x", ch);
      line += hex;
    }
  }
  line += "'\n";
  ExecutionTrace* main = GetMainTrace();
  // In flushed mode the file is opened for the block as for any line; otherwise a
  // block would be lost in the mode most deliverables run in.
  bool flushed = main->GetMode() == kTraceModeFlushed;
  if (flushed && !main->OpenTraceFile(true))
    return;
  main->Output(level, line.c_str());
  if (flushed)
    main->CloseTraceFile(true);
}

bool AskQuestion(const char* text) {
  const char* shown = text ? text : "";
  Trace(1, "AskQuestion:%s", shown);
  // Nobody to answer: the question's safe answer is No, never the box's default Yes.
  if (!platform::win::threadHasUser())
    return false;
  return MessageBoxA(nullptr, shown, appCaption().c_str(),
                     MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL) == IDYES;
}
