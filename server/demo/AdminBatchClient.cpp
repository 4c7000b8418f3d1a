// server/demo/AdminBatchClient.cpp - the administrator's side of ICompServer for one batch run

#include "server/demo/AdminBatchClient.h"

#include "common/CompServerInterface.h"

#include "platform/com/activation.h"
#include "platform/com/rpc.h"
#include "platform/com/security.h"
#include "platform/win/sync.h"

#include <chrono>

namespace {

// Runs one batch on an out-of-process COM server and blocks until it has ended. PrepareProcess
// sets the security and the proxy that the calls of RunBatchCompression depend on, so it goes
// first. RunBatchCompression then checks that the server is idle, starts the run and alternates
// between asking the server and sleeping until the server and the caller's check agree.
constexpr DWORD kPollMs = 100;

} // namespace

HRESULT AdminBatchClient::PrepareProcess() {
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr))
    return hr;
  platform::com::registerInterfaceProxy<ICompServer, CompServerProxy>();
  return S_OK;
}

HRESULT AdminBatchClient::RunBatchCompression(const std::function<bool()> &finished,
                                              DWORD timeoutMs, std::string *progress) {
  platform::com::ComPtr<ICompServer> server;
  HRESULT hr = CoCreateInstance(CLSID_CompServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ICompServer,
                                server.putVoid());
  if (FAILED(hr))
    return hr;
  LONG running = 0;
  if (FAILED(hr = server->IsServerBatchCompressionRunning(&running)))
    return hr;
  if (running != 0)
    return HRESULT_FROM_WIN32(ERROR_BUSY);
  if (FAILED(hr = server->ServerBatchCompression()))
    return hr;
  // The time counts from the return of the start call. With a timeoutMs of 0 the loop is never
  // entered and the run is asked to stop at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool seenRunning = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FAILED(hr = server->IsServerBatchCompressionRunning(&running)))
      return hr;
    if (running != 0 && !seenRunning && progress)
      *progress += "The service reports the run in progress.\n";
    seenRunning = seenRunning || running != 0;
    // Idle alone proves nothing, as a poll may come before the run has begun; finished() is asked
    // only while the server is idle.
    if (running == 0 && finished())
      return S_OK;
    Sleep(kPollMs);
  }
  server->StopServerBatchCompression();
  return RPC_E_TIMEOUT;
}
