// gateway/sink/EventSink.cpp - the sink object: library start, trace switch, life cycle, Load
//
// Divisions: library start and the trace switch; construction and destruction; the
// statistics thread; COM methods other than the message call (MessageRoad.cpp).

#include "gateway/sink/EventSink.h"

#include "gateway/sink/GatewayNodes.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry_cached_value.h"
#include "platform/win/system_info.h"
#include "platform/win/thread.h"
#include "platform/win/version.h"
#include "platform/zipkit/zipkit.h"

#include <mutex>
#include <string>
#include <vector>

using platform::com::Variant;

namespace {

constexpr char kTraceStart[] = "PlimGateway started";
constexpr char kTraceVersion[] = "PlimGateway version %s";
constexpr char kTraceConstructor[] = "EventSink constructor";
constexpr char kTraceThreadFailed[] =
    "EventSink constructor::CreateThread() failed for the statistics thread.";
constexpr char kTraceCloseEventFailed[] = "EventSink constructor::CreateEvent() failed for "
                                          "AppCloseEvent";
constexpr char kTraceTerminEventFailed[] = "EventSink constructor::CreateEvent() failed for "
                                           "StatThreadTerminEvent";
constexpr char kTraceDestructor[] = "EventSink destructor";
constexpr char kTraceThreadSignalled[] = "EventSink destructor: the statistics thread has ended";
constexpr char kTraceThreadSlow[] = "EventSink destructor: the statistics thread has not ended "
                                    "after %u ms; waiting for it";
constexpr char kTraceWaitFailed[] = "EventSink destructor: waiting for the statistics thread "
                                    "failed, error %u";
constexpr char kTraceFinalFlush[] = "EventSink destructor: writing the statistics itself";
constexpr char kTraceLoad[] = "EventSink::Load() called";
constexpr char kTraceLoadReadFailed[] = "Load()::Read() returned %x";
constexpr char kTraceLoadNotString[] = "Load(): SMTPServerInstanceNumber is of type %u, not a "
                                       "string; not used";
constexpr char kTraceLoadBadNumber[] = "Load(): SMTPServerInstanceNumber '%s' is no decimal "
                                       "number; the sink will pass every message";
constexpr char kTraceLoadInstance[] = "Load(): SMTP virtual server %s";
constexpr char kTraceInitNew[] = "EventSink::InitNew() called";
constexpr char kTraceSave[] = "EventSink::Save() called";
constexpr char kTraceGetClassID[] = "EventSink::GetClassID() called";
constexpr char kTraceIsCacheable[] = "EventSink::IsCacheable() called";
constexpr char kTraceStatStart[] = "StatisticsThread started, day %s";
constexpr char kTraceStatEnd[] = "StatisticsThread ending";
constexpr char kTraceStatDayChange[] = "StatisticsThread: the day changed from %s to %s";

constexpr char kStatThreadName[] = "Stat %x";
constexpr char kOldSuffix[] = ".old";
// Only the boundary between a silent wait and a traced one, in milliseconds. The destructor waits
// on without a limit after it.
constexpr DWORD kDestructorWait = 10000;
// Differs from 0, 1 and 2, the values ReadTraceSetting tells apart, so the first call in a process
// goes through even when the registry holds no value and 0 is read.
constexpr DWORD kTraceNotApplied = 10;

// The trace file in the machine's log folder (made when missing), never beside the
// library, whose folder belongs to the installation.
std::string traceFilePath() {
  std::string folder = platform::win::machinePath(platform::win::kLogsFolder);
  // The result is ignored because the call also fails when the folder already exists, which is the
  // usual case.
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder + "/" + kGatewayTraceFile;
}

// The gateway's machine-key values read per message: each is read from the registry
// again only when the machine hive's change count moved.
platform::win::CachedRegistryValue &traceValue() {
  // A function-local static is built on the first call, and the language makes that step
  // thread-safe, so threads arriving together share one cached value.
  static platform::win::CachedRegistryValue value(HKEY_LOCAL_MACHINE, kGatewayRegistryKey,
                                                  kTraceValue);
  return value;
}

platform::win::CachedRegistryValue &decompressionLimitValue() {
  static platform::win::CachedRegistryValue value(HKEY_LOCAL_MACHINE, kGatewayRegistryKey,
                                                  kDecompressionLimitValue);
  return value;
}

// Gives an empty string as soon as one step fails, and the start line in the trace then simply
// ends after the word "version".
std::string productVersion() {
  char path[MAX_PATH + 1] = {};
  DWORD length =
      GetModuleFileNameA(reinterpret_cast<HMODULE>(&GatewayLibraryStart), path, sizeof path);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (length == 0 || size == 0)
    return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoA(path, 0, size, data.data()))
    return {};
  void *translation = nullptr;
  UINT translationLength = 0;
  // The strings of a version resource are filed under a language and code page, so the first such
  // pair, two WORDs or 4 bytes, has to be read before the product version can be asked for.
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &translation,
                      &translationLength) ||
      translationLength < 4)
    return {};
  const auto *words = static_cast<const WORD *>(translation);
  char query[64];
  // The pair becomes eight hex digits in the block name: 0x0409 and 0x04b0 give
  // \StringFileInfo\040904b0\ProductVersion.
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", words[0],
                words[1]);
  void *text = nullptr;
  UINT textLength = 0;
  if (!VerQueryValueA(data.data(), query, &text, &textLength))
    return {};
  std::string_view raw(static_cast<const char *>(text));
  std::string version;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.substr(i, 2) == ", ") {
      version += '.';
      ++i;
    } else {
      version += raw[i];
    }
  }
  return version;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Library start and the trace switch

namespace {

std::mutex g_libraryLock;
bool g_libraryStarted = false; // guarded by g_libraryLock

} // namespace

void GatewayLibraryStart() {
  // Held for the whole start, so a second sink constructed at the same moment waits until the ZIP
  // kit and the trace are ready instead of merely seeing the flag set.
  std::lock_guard guard(g_libraryLock);
  if (g_libraryStarted)
    return;
  g_libraryStarted = true;
  SetTraceBuild(TraceBuild::Older);
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  // Must come before the first Trace call, since it chooses the trace file and level that the two
  // start lines are written with.
  ReadTraceSetting();
  Trace(1, kTraceStart);
  Trace(1, kTraceVersion, productVersion().c_str());
}

void GatewayLibraryEnd() {
  std::lock_guard guard(g_libraryLock);
  if (!g_libraryStarted)
    return;
  g_libraryStarted = false;
  // Ends the two halves of the kit in the reverse order of their start.
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
}

void ReadTraceSetting() {
  static std::mutex lock;                      // one change is applied exactly once
  // Outlives GatewayLibraryEnd: a later start with an unchanged value returns early and does not
  // move the log aside again.
  static DWORD lastApplied = kTraceNotApplied; // guarded by lock
  DWORD value = traceValue().dword(0);
  std::lock_guard guard(lock);
  if (value == lastApplied)
    return;
  lastApplied = value;
  // These defaults stand for 0, for a missing value and for numbers other than 1 and 2, so tracing
  // is then off.
  const char *mode = "none";
  int level = 0;
  if (value == 1) {
    mode = "flushed";
    level = 3;
  } else if (value == 2) {
    mode = "flushed";
    level = 9;
  }
  const std::string file = traceFilePath();
  std::string old = file + kOldSuffix;
  // MoveFileA does not replace an existing target, so the older copy has to go first. One previous
  // log is kept, not a series. Both calls may fail harmlessly when there is no file yet.
  DeleteFileA(old.c_str());
  MoveFileA(file.c_str(), old.c_str());
  SetTraceMode(mode, level, file.c_str());
}

ULONGLONG ReadDecompressionLimit() {
  DWORD megabytes = decompressionLimitValue().dword(kDefaultDecompressionLimitMB);
  // A stored 0 means the default, not "no limit" and not "nothing allowed".
  if (megabytes == 0)
    megabytes = kDefaultDecompressionLimitMB;
  // Widened before multiplying: 64 gives 67108864 bytes, while 4096 would already wrap to 0 in 32
  // bits.
  return static_cast<ULONGLONG>(megabytes) * 1024 * 1024;
}

// ---------------------------------------------------------------------------------------
// Construction and destruction

CEventSink::CEventSink() {
  GatewayLibraryStart();
  // Has to exist before the thread is created, because the thread takes this lock through
  // InstanceNumber.
  InitializeCriticalSection(&m_configurationLock);
  // Gives PublishedSettings an object with default values to return until the first Publish.
  m_settings = std::make_shared<const GatewaySettings>();
  Trace(2, kTraceConstructor);
  // Auto-reset and initially unsignalled. A signal set before the thread reaches its wait is kept
  // until that wait consumes it, so an early destruction is not missed.
  m_appCloseEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!m_appCloseEvent)
    Trace(1, kTraceCloseEventFailed);
  m_statThreadTerminEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!m_statThreadTerminEvent)
    Trace(1, kTraceTerminEventFailed);
  if (m_appCloseEvent && m_statThreadTerminEvent) {
    // Started last, when the lock and both events are in place. The instance number is normally
    // still empty here, as Load comes after construction; the thread asks for it anew at each
    // wake-up.
    m_statisticsThread = CreateThread(nullptr, 0, &StatisticsThread, this, 0, nullptr);
    if (!m_statisticsThread)
      Trace(1, kTraceThreadFailed);
  } else {
    Trace(1, kTraceThreadFailed);
  }
}

CEventSink::~CEventSink() {
  Trace(2, kTraceDestructor);
  m_tempDirectories.SweepAll();
  // The wait is on the thread handle, not on m_statThreadTerminEvent: the thread still reads the
  // sink to set that event, so only the end of the thread itself shows that the object is no
  // longer used.
  if (m_statisticsThread) {
    SetEvent(m_appCloseEvent);
    // The thread uses this object until it ends, so the wait has no time limit; the
    // limit only decides whether the delay is traced.
    DWORD result = WaitForSingleObject(m_statisticsThread, kDestructorWait);
    if (result == WAIT_TIMEOUT) {
      Trace(1, kTraceThreadSlow, kDestructorWait);
      result = WaitForSingleObject(m_statisticsThread, INFINITE);
    }
    if (result == WAIT_FAILED)
      Trace(1, kTraceWaitFailed, GetLastError());
    else
      Trace(2, kTraceThreadSignalled);
    CloseHandle(m_statisticsThread);
  } else {
    // Without a thread the counts would be lost: write them here.
    std::string instance = InstanceNumber();
    // A sink that never got a number from Load has no virtual server to write its counts under, so
    // nothing is flushed.
    if (IsValidInstanceNumber(instance)) {
      Trace(1, kTraceFinalFlush);
      (void)m_statistics.Flush(instance, {StatisticsDate()});
    }
  }
  if (m_appCloseEvent)
    CloseHandle(m_appCloseEvent);
  if (m_statThreadTerminEvent)
    CloseHandle(m_statThreadTerminEvent);
  // Comes after the thread's end and after the fallback flush, as both call InstanceNumber, which
  // enters this section.
  DeleteCriticalSection(&m_configurationLock);
}

// ---------------------------------------------------------------------------------------
// The statistics thread

DWORD StatisticsThread(LPVOID argument) {
  auto *sink = static_cast<CEventSink *>(argument);
  char name[32];
  std::snprintf(name, sizeof name, kStatThreadName, GetCurrentThreadId());
  TraceStartThread(name);
  // The day the unwritten counts are taken to belong to; it moves on only after a flush for the
  // old day has been tried.
  std::string lastDate = StatisticsDate();
  Trace(2, kTraceStatStart, lastDate.c_str());
  for (;;) {
    DWORD result = WaitForSingleObject(sink->m_appCloseEvent, StatisticsWakeInterval());
    std::string today = StatisticsDate();
    // Read again on each round, since Load may deliver the number after the thread has started.
    std::string instance = sink->InstanceNumber();
    bool canWrite = IsValidInstanceNumber(instance);
    // Anything but a timeout ends the thread, a failed wait included; otherwise a broken handle
    // would make the loop spin without pause.
    if (result != WAIT_TIMEOUT) {
      if (canWrite)
        (void)sink->m_statistics.Flush(instance, {lastDate, today});
      Trace(2, kTraceStatEnd);
      TraceEndThread();
      SetEvent(sink->m_statThreadTerminEvent);
      return 0;
    }
    // Leaves lastDate untouched as well, so a day change that happens before the number is known
    // is still handled at the first wake-up that can write.
    if (!canWrite)
      continue;
    if (today != lastDate) {
      Trace(2, kTraceStatDayChange, lastDate.c_str(), today.c_str());
      // Counts stay with their own day when a write fails, so the day may move on.
      (void)sink->m_statistics.Flush(instance, {lastDate});
      lastDate = today;
    } else {
      (void)sink->m_statistics.Flush(instance);
    }
  }
}

// ---------------------------------------------------------------------------------------
// COM methods

STDMETHODIMP CEventSink::IsCacheable() {
  Trace(3, kTraceIsCacheable);
  return S_OK;
}

STDMETHODIMP CEventSink::GetClassID(CLSID *clsid) {
  Trace(2, kTraceGetClassID);
  if (!clsid)
    return E_POINTER;
  *clsid = CLSID_EventSink;
  return S_OK;
}

STDMETHODIMP CEventSink::InitNew() {
  Trace(2, kTraceInitNew);
  return S_OK;
}

STDMETHODIMP CEventSink::Save(IPropertyBag *, BOOL, BOOL) {
  Trace(2, kTraceSave);
  return S_OK;
}

// Each early return leaves the number as it was, so the member holds either the empty string or
// text that passed IsValidInstanceNumber.
STDMETHODIMP CEventSink::Load(IPropertyBag *bag, IErrorLog *errorLog) {
  // Load never fails: a binding without a usable number gives a sink that passes mail.
  (void)platform::guardEntry("CEventSink::Load", [&]() -> HRESULT {
    Trace(2, kTraceLoad);
    if (!bag)
      return S_OK;
    Variant value;
    std::u16string name = platform::com::utf8ToWide(kInstanceNumberProperty);
    HRESULT hr = bag->Read(name.c_str(), &value, errorLog);
    if (FAILED(hr)) {
      Trace(1, kTraceLoadReadFailed, static_cast<unsigned>(hr));
      return S_OK;
    }
    // No conversion is tried: a number stored as an integer variant is refused like any other
    // type.
    if (V_VT(&value) != VT_BSTR) {
      Trace(1, kTraceLoadNotString, static_cast<unsigned>(V_VT(&value)));
      return S_OK;
    }
    std::string instance = platform::com::wideToUtf8(platform::com::bstrView(V_BSTR(&value)));
    if (!IsValidInstanceNumber(instance)) {
      Trace(1, kTraceLoadBadNumber, instance.c_str());
      return S_OK;
    }
    {
      // The inner block ends the lock before the trace call, so no file output happens while
      // message threads wait for the settings.
      platform::win::CriticalSectionLock lock(m_configurationLock);
      m_instanceNumber = instance;
    }
    Trace(2, kTraceLoadInstance, instance.c_str());
    return S_OK;
  });
  // The result of guardEntry is dropped, so the caller gets S_OK whatever happened inside.
  return S_OK;
}

std::string CEventSink::InstanceNumber() {
  platform::win::CriticalSectionLock lock(m_configurationLock);
  return m_instanceNumber;
}

// Returns a counted reference, so a message keeps its settings unchanged to its end even when
// Publish replaces them meanwhile.
std::shared_ptr<const GatewaySettings> CEventSink::PublishedSettings() {
  platform::win::CriticalSectionLock lock(m_configurationLock);
  return m_settings;
}

void CEventSink::Publish(std::shared_ptr<const GatewaySettings> settings) {
  platform::win::CriticalSectionLock lock(m_configurationLock);
  // Swaps the pointer only; the settings object is const and is never edited in place. The old one
  // goes when its last reader lets go.
  m_settings = std::move(settings);
}

bool CEventSink::ShouldWarnInvalid(const std::string &stamp) {
  platform::win::CriticalSectionLock lock(m_configurationLock);
  // Only the latest stamp is remembered: reports for A, A, B, A give true, false, true, true. Test
  // and store share one lock, so of two threads with the same new stamp just one warns.
  if (m_warnedStamp == stamp)
    return false;
  m_warnedStamp = stamp;
  return true;
}

bool CEventSink::TakeFirstMessage(bool outbound) {
  std::atomic<int> &flag = outbound ? m_firstOutbound : m_firstInbound;
  // The exchange reads and clears in one step: the first caller of a direction gets 1 and thus
  // true, and those after it get 0, even when they run at the same time.
  return flag.exchange(0) != 0;
}
