// server/CompServer.cpp - ICompServer's methods over the run state

#include "server/CompServer.h"

#include "server/CompressionContext.h"
#include "server/ServiceTimeText.h"

#include "common/ExecutionTrace.h"

#include "platform/win/sync.h"

#include <cstdint>
#include <mutex>

namespace {

constexpr const char* kAttachedTrace = "Client attached to CCompServer interface, this=%x";
constexpr const char* kReleasedTrace = "Client released from CCompServer interface, this=%x";
constexpr const char* kRunningTrace = "IsServerBatchCompressonRunning returning %d";
constexpr const char* kRequestTrace = "CCompServer::ServerBatchCompression called";
constexpr const char* kInvokingTrace =
    "ServerBatchCompression::Invoking the subthread with only DoBatch set to TRUE";
constexpr const char* kStopHistory = "User requested to stop Compression";
// A request waiting for start-up looks at the stop flag this often.
constexpr DWORD kStartupWaitStepMs = 1000;

// Allocated once and never deleted, so it still exists for objects created or released while the
// process is shutting down.
std::mutex& contextMutex() {
  static auto* mutex = new std::mutex(); // guards currentContext()
  return *mutex;
}

// Callers must hold contextMutex() for as long as they use the returned reference.
std::shared_ptr<CompServerContext>& currentContext() {
  static auto* context = new std::shared_ptr<CompServerContext>();
  return *context;
}

// Keeps the low 32 bits of the address to fit %x; the number only pairs attach and release lines
// in the trace.
unsigned traceId(const void* object) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(object));
}

} // namespace

void SetCompServerContext(std::shared_ptr<CompServerContext> context) {
  std::lock_guard lock(contextMutex());
  currentContext() = std::move(context);
}

platform::com::AccessRule CompServerAccessRule(const std::string& serviceAccount,
                                               const std::string& administratorsGroup,
                                               const std::string& usersGroup) {
  platform::com::AccessRule rule;
  if (!serviceAccount.empty())
    rule.accounts.push_back(serviceAccount);
  // Walks pointers so that the strings are not copied into the list. With an empty administrators'
  // group and a users group Staff, the rule's groups hold just Staff.
  for (const std::string* group : {&administratorsGroup, &usersGroup})
    if (!group->empty())
      rule.groups.push_back(*group);
  return rule;
}

CCompServer::CCompServer() {
  {
    // The copy is taken under the lock, and later calls use this object's own reference without
    // locking. It may be null, which the methods test for.
    std::lock_guard lock(contextMutex());
    context_ = currentContext();
  }
  Trace(1, kAttachedTrace, traceId(this));
}

CCompServer::~CCompServer() { Trace(1, kReleasedTrace, traceId(this)); }

STDMETHODIMP CCompServer::IsServerBatchCompressionRunning(LONG* running) {
  if (!running)
    return E_POINTER;
  if (!context_ || !context_->runs)
    return E_UNEXPECTED;
  *running = context_->runs->RunningState();
  Trace(4, kRunningTrace, static_cast<int>(*running));
  return S_OK;
}

STDMETHODIMP CCompServer::ServerBatchCompression() {
  if (!context_ || !context_->runs)
    return E_UNEXPECTED;
  Trace(1, kRequestTrace);
  // Waits for start-up; a service that stops instead ends the wait.
  for (;;) {
    // The event is manual-reset, so once start-up is complete later requests pass straight
    // through. Until then the one-second step bounds how long a stop goes unnoticed.
    DWORD waited = WaitForSingleObject(context_->startupEvent, kStartupWaitStepMs);
    if (waited == WAIT_OBJECT_0)
      break;
    // A failed wait would fail again at once, so it ends the call instead of spinning in the loop.
    if (waited != WAIT_TIMEOUT)
      return E_UNEXPECTED;
    // Answers S_OK although no run was started, since the service is going down.
    if (context_->stopping.load())
      return S_OK;
  }
  Trace(1, kInvokingTrace);
  RunRequest request;
  request.batch = 1;
  request.processingTime = CurrentUnixSeconds();
  context_->runs->RunServerBatchCompression(request);
  return S_OK;
}

STDMETHODIMP CCompServer::StopServerBatchCompression() {
  if (!context_ || !context_->runs)
    return E_UNEXPECTED;
  // The share is optional here, unlike the run slot: without it the stop still goes ahead, only
  // with no history entry.
  if (context_->share)
    context_->share->AddToTaskHistory(kStopHistory);
  context_->runs->RequestAbort();
  // The engine stops inside the store it is walking, not only between stores.
  Vosk_StopCompression();
  return S_OK;
}

STDMETHODIMP CCompServer::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_ICompServer ? S_OK : S_FALSE;
}
