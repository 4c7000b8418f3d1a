// server/MainThreadController.cpp - the controller thread's start-up, loop and exit

#include "server/MainThreadController.h"

#include "server/CompressionContext.h"
#include "server/EnvironmentReport.h"
#include "server/ServiceEvents.h"
#include "server/ServiceFormat.h"
#include "server/ServiceModule.h"
#include "server/ServiceParameters.h"
#include "server/ServiceTimeText.h"
#include "server/TextFormat.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/com/activation.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/event_log.h"
#include "platform/win/file.h"
#include "platform/win/message_queue.h"
#include "platform/win/path.h"
#include "platform/win/share.h"
#include "platform/win/sync.h"
#include "platform/win/system_info.h"
#include "platform/win/thread.h"

#include <cstdio>

namespace {

// Runs the service's controller thread: it starts MAPI, the class objects, the share, the
// settings, the mail session and the timers, then pumps messages until a stop is asked for.
// BxMainThreadController calls startUp, loops only if that succeeded, and calls tearDown in either
// case, so tearDown must cope with a start that ended halfway. The start-up steps depend on their
// order, and a failing one goes through fatal, which wakes the main thread. Run requests reach the
// controller's objects through a shared context whose stopping flag is raised before runs are
// ended.
constexpr const char *kStartedTrace = "BxMainThreadController Started thread ID=0x%x";
constexpr const char *kEndingTrace = "BxMainThreadController Ending ID=0x%x";
constexpr const char *kMapiFailedText = "Service failed to initialise MAPI - error 0x%x";
constexpr const char *kClassFailedText = "Service failed to register class object, 0x%x";
constexpr const char *kShareFailedText = "Service failed to get access to Add-ins share";
constexpr const char *kExchangeMissingText = "Service failed to find Exchange server '%s'";
constexpr const char *kLogonFailedText =
    "Service failed to log into the Exchange server - check the server is running, and try "
    "logging into it using Outlook on the system that is running the Plim Compression Service";
constexpr const char *kProfileFailedText =
    "Service failed to create a MAPI profile to connect to the Exchange server - check you can "
    "run Outlook on the system that is running the Plim Compression Service. If you have only "
    "just installed, you may have to wait for the mailbox to be enabled by the RUS.";
constexpr const char *kStoreFileFailedText =
    "Service failed to open the message store file %s - the service's account must be able "
    "to read and write it";
constexpr const char *kSessionTrace = "GlobalSession created, 0x%x";
constexpr const char *kStartedEventText = "%s, connected to Exchange server '%s'";
constexpr const char *kStartedEventTrace = "Run: EventLogged service started";
constexpr const char *kStartedHistory = "Plim Compression Service started on '%s'";
constexpr const char *kConnectingHistory = "Plim Compression Service connecting to '%s'";
constexpr const char *kChangeConfigTrace = "About to call ChangeServiceConfig with %s %s";
constexpr const char *kStartingTimersTrace = "Run: Starting timers";
constexpr const char *kPolicyStatusFailedTrace =
    "BxMainThreadController failed to reset the policy status file";
constexpr const char *kLoopTrace = "BxMainThreadController entering message loop";
constexpr const char *kLeftLoopTrace = "BxMainThreadController left message loop";
// MAPI_NO_COINIT leaves COM to BxMainThreadController, which initialises it before startUp;
// MAPI_MULTITHREAD_NOTIFICATIONS has notifications delivered on a thread of MAPI's own instead of
// through this thread's message loop.
constexpr ULONG kMapiInitFlags = MAPI_NT_SERVICE | MAPI_NO_COINIT | MAPI_MULTITHREAD_NOTIFICATIONS;
constexpr DWORD kRunWaitStepMs = 100;

} // namespace

std::string AddinsFolderOf(const std::string &server) { return AddinsLocalFolder(server); }

namespace {
// The machine's folder of folder shares, which a fresh machine root does not have yet;
// open to every account's traversal, as a machine's share list is.
void makeSharesFolder(const std::string &server) {
  // Without a known root nothing is created; startUp then meets the empty or unusable folder in
  // its own check.
  auto root = platform::win::machineRootOf(server);
  if (!root)
    return;
  std::string shares = root.value() + "/" + kSharesFolderName;
  // The outcome is not looked at here, because the check of the share folder that follows in
  // startUp decides whether the start goes on.
  if (GetFileAttributesA(shares.c_str()) == INVALID_FILE_ATTRIBUTES)
    platform::win::createDirectoryWithMode(shares.c_str(), 0755);
}
} // namespace

// Builds the objects in order of need: the directory settings, the steps and the timers work on
// the share, the steps also on the session, the run slot on the steps, and the timers on the slot.
// Nothing is started here; that is left to startUp.
MainThreadController::MainThreadController(CServiceModule &module, ControllerParameters parameters)
    : module_(module), parameters_(parameters), computerName_(platform::win::computerName()) {
  share_ = std::make_unique<ServerShare>(AddinsFolderOf(module_.ExchangeServer()), computerName_);
  directory_ = std::make_unique<ServerDirectorySettings>(*share_, module_.ExchangeServer());
  share_->UseShareSecurity(module_.ExchangeServer(),
                           ReadServiceParameterString(kParametersSubKey, kGroupNameParameter, ""));
  session_ = std::make_unique<GlobalSession>(share_->SettingsFile());
  steps_ = std::make_unique<ServiceRunSteps>(*share_, *session_);
  runs_ = std::make_unique<RunSlot>(*steps_);
  ServiceTimerHooks hooks;
  hooks.exchangeServer = module_.ExchangeServer();
  // The hook captures this object, so the timers must not call it once the controller is gone.
  hooks.exchangeStoreState = [this] {
    return module_.GetExchangeStoreState(module_.ExchangeServer());
  };
  timers_ = std::make_unique<ServiceTimers>(*share_, *runs_, std::move(hooks));
  context_ = std::make_shared<CompServerContext>();
  // The context holds plain pointers to members owned here. Holding the context itself does not
  // keep the run slot or the share alive.
  context_->runs = runs_.get();
  context_->share = share_.get();
  context_->startupEvent = parameters_.startupEvent;
}

// Ends a run while the members it works with still exist; they are destroyed only after this body.
MainThreadController::~MainThreadController() {
  context_->stopping.store(true);
  runs_->StopRunOnShutdown();
}

// Blocks until the slot is free, with no time limit of its own. The flag is raised before the slot
// is looked at, so that new requests are refused while the present run winds down.
void MainThreadController::StopRuns(const std::function<void()> &waitStep) {
  context_->stopping.store(true);
  if (runs_->Claimed()) {
    runs_->RequestAbort();
    Vosk_StopCompression();
    Trace(1, "Stop Compression called on service shutdown");
    // `waitStep` runs after each pause, on the calling thread. Leaving its own duration aside, a
    // run that ends after 250 ms is noticed at 300 ms, after three calls.
    while (runs_->Claimed()) {
      Sleep(kRunWaitStepMs);
      waitStep();
    }
  } else {
    Trace(1, "Service shutdown - Batch Compression not running");
  }
  runs_->StopRunOnShutdown();
}

// Only signals the main thread and returns, so the caller must leave startUp itself. The exit code
// is set before the event, since the main thread may go on as soon as it is signalled.
void MainThreadController::fatal(bool setExitCode) {
  if (setExitCode)
    module_.SetExitCode(kStartupFailedExitCode);
  SetEvent(parameters_.exitEvent);
  PostThreadMessageA(parameters_.mainThreadId, WM_QUIT, 0, 0);
}

// CREATE_ALWAYS empties an existing file, so nothing of the previous status survives. A failure is
// traced and the start goes on.
void MainThreadController::resetPolicyStatus() {
  std::string path = share_->PathOf(kPolicyStatusFileName);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Trace(1, kPolicyStatusFailedTrace);
    return;
  }
  DWORD written = 0;
  // Counts the characters without the terminating null, which therefore does not get into the
  // file.
  const DWORD length = static_cast<DWORD>(std::char_traits<char>::length(kPolicyStatusInitialText));
  // A write that succeeds but stores fewer bytes than asked counts as a failure too.
  if (!WriteFile(file, kPolicyStatusInitialText, length, &written, nullptr) || written != length)
    Trace(1, kPolicyStatusFailedTrace);
  CloseHandle(file);
}

// Brings the service up step by step and answers false at the first step it cannot do without. It
// undoes nothing itself: the flags it sets tell tearDown what has to be undone.
bool MainThreadController::startUp() {
  MAPIINIT_0 init{0, kMapiInitFlags};
  if (HRESULT hr = MAPIInitialize(&init); FAILED(hr)) {
    share_->ReportCriticalFailure(
        true, FormatServiceText(kMapiFailedText, static_cast<unsigned>(hr)), kEventMapiInitFailed,
        FormatServiceText("0x%x", static_cast<unsigned>(hr)));
    fatal(true);
    return false;
  }
  // Set only after success, so that MAPIUninitialize is called just when there is an
  // initialisation to balance.
  mapiInitialised_ = true;

  // The context goes in before the classes are registered, because a client may call as soon as
  // registration succeeds.
  SetCompServerContext(context_);
  if (HRESULT hr = module_.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                                REGCLS_MULTIPLEUSE);
      FAILED(hr)) {
    share_->ReportCriticalFailure(
        true, FormatServiceText(kClassFailedText, static_cast<unsigned>(hr)),
        kEventClassRegistrationFailed, FormatServiceText("0x%x", static_cast<unsigned>(hr)));
    // Reported as a failure to the manager, unlike the original's silent success.
    fatal(true);
    return false;
  }
  classesRegistered_ = true;
  const std::string &server = module_.ExchangeServer();
  // The share's permissions need the users group this finds; it has reported.
  if (!directory_->InitialiseDetermineGroupName()) {
    fatal(true);
    return false;
  }

  // Must come before the check below, which needs the parent folder on a fresh machine.
  makeSharesFolder(server);
  // An unknown server has no share folder: nothing may be made elsewhere instead.
  if (share_->AddinsFolder().empty() || !share_->CheckIniFileDir()) {
    share_->ReportCriticalFailure(true, kShareFailedText, kEventShareAccessFailed);
    fatal(true);
    return false;
  }
  if (!share_->CreateSettingsFiles()) {
    fatal(true);
    return false;
  }
  (void)share_->WriteVersion();
  // Only -1 is treated as a missing server; any other state lets the start continue.
  if (module_.GetExchangeStoreState(server) == -1) {
    share_->ReportCriticalFailure(true, FormatServiceText(kExchangeMissingText, server.c_str()),
                                  kEventExchangeNotFound, server);
    fatal(true);
    return false;
  }
  if (!share_->WriteStartupHeartbeat(CurrentUnixSeconds())) {
    fatal(true);
    return false;
  }
  // The start-up trace goes on in the share's logs folder.
  module_.ConfigureTrace(share_->PathOf(kLogsFolderName));
  if (!directory_->InitialiseSettingsFile()) {
    fatal(true);
    return false;
  }
  share_->DoAddinsChecks();
  module_.RaiseCheckpoint();

  // Start receives this by address, and it matters only on failure: nonzero selects the logon
  // text, zero the profile text. A store file that could not be opened takes precedence over both.
  int created = 1;
  if (!session_->Start(&created, kGlobalProfileTag)) {
    // A store file the account cannot open is named with its cause: neither a profile
    // nor a logon is at fault then.
    if (std::string store = platform::mapi::storeOpenFailure(); !store.empty()) {
      std::string text = FormatText(kStoreFileFailedText, store.c_str());
      share_->ReportCriticalFailure(true, text.c_str(), kEventProfileFailed, text.c_str());
    } else if (created)
      share_->ReportCriticalFailure(true, kLogonFailedText, kCriticalFailureOwnText);
    else
      share_->ReportCriticalFailure(true, kProfileFailedText, kEventProfileFailed,
                                    kProfileFailedText);
    fatal(true);
    return false;
  }
  Trace(1, kSessionTrace, 1u);
  // A failure recorded by an earlier start is cleared only now, when the steps that can stop this
  // one have all passed.
  share_->ClearCriticalFailure();
  VersionsBlockFacts facts;
  facts.computerName = computerName_;
  facts.exchangeServer = server;
  facts.modulePath = module_.ProgramPath();
  WriteVersionsBlock(facts);

  LogServiceEvent(
      kEventServiceStarted, EVENTLOG_INFORMATION_TYPE,
      FormatServiceText(kStartedEventText, module_.ProductVersion().c_str(), server.c_str()));
  Trace(1, kStartedEventTrace);
  share_->AddToTaskHistory(FormatServiceText(kStartedHistory, computerName_.c_str()));
  share_->AddToTaskHistory(FormatServiceText(kConnectingHistory, server.c_str()));
  // Without a service manager, as in a run from the console, there is no one to report the status
  // to.
  if (module_.RunningAsService())
    module_.SetStatus(SERVICE_RUNNING);

  Trace(1, kChangeConfigTrace, server.c_str(), computerName_.c_str());
  // True when no server is named or the server is this computer. The comparison ignores case, so
  // "MAIL1" and "mail1" count as the same machine.
  module_.ChangeServiceConfig(server.empty() ||
                              lstrcmpiA(server.c_str(), computerName_.c_str()) == 0);
  Trace(1, kStartingTimersTrace);
  timers_->Start();
  resetPolicyStatus();
  // Reached only by a complete start; the failing paths signal exitEvent through fatal instead.
  SetEvent(parameters_.startupEvent);
  Trace(1, kLoopTrace);
  module_.RenameThreadTraces(share_->PathOf(kLogsFolderName));
  module_.SwitchToMainTrace(share_->PathOf(kLogsFolderName));
  return true;
}

// Undoes the start in an order that also suits a partial one. The timers stop first so that none
// begins a run while the runs are being ended.
void MainThreadController::tearDown() {
  timers_->Stop();
  // Runs end before MAPI goes; new requests are refused from here on.
  context_->stopping.store(true);
  runs_->StopRunOnShutdown();
  if (classesRegistered_)
    module_.RevokeClassObjects();
  SetCompServerContext(nullptr);
  // The session is closed while MAPI is still initialised, as it cannot be released properly
  // afterwards.
  session_->End();
  if (mapiInitialised_)
    MAPIUninitialize();
}

int MainThreadController::BxMainThreadController() {
  // The class object and MAPI live in the process's multithreaded apartment.
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  MSG msg{};
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // makes this thread's queue
  // Published only once the queue exists, since a message posted to a thread without one is lost.
  threadId_.store(GetCurrentThreadId());
  Trace(1, kStartedTrace, static_cast<unsigned>(GetCurrentThreadId()));
  // HKLM is root's in a deployment: the install step has written the same value, and a
  // start under the service's account changes nothing there.
  Vosk_ConfigureAppForMAPI(kMapiProgramFileName);
  if (startUp()) {
    // GetMessageA gives 0 for WM_QUIT and -1 for an error, and both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      // Looked at only after a message has arrived, so a stop request takes effect with the next
      // message and not by itself.
      if (module_.StopRequested())
        break;
      DispatchMessageA(&msg);
    }
    Trace(1, kLeftLoopTrace);
  }
  tearDown();
  if (com)
    CoUninitialize();
  Trace(1, kEndingTrace, static_cast<unsigned>(GetCurrentThreadId()));
  // On the normal path this comes after all teardown, so the waiter finds the work finished; after
  // a failed start fatal has already set it.
  SetEvent(parameters_.exitEvent);
  return 0;
}
