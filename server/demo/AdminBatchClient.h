// server/demo/AdminBatchClient.h - the administrator's side of ICompServer for one batch run
//
// Connects to the running compression service (CompServer.CompServer, out of process,
// over the authenticated RPC with privacy), asks for one batch compression and waits,
// polling IsServerBatchCompressionRunning every 100 ms, until the run has been seen to
// end: the service reports no run and the run log has its final form.
// Failures: the HRESULT of the failing call; RPC_E_TIMEOUT when the run did not end in
//   the time given (the run is then asked to stop). Blocks the calling thread; call
//   CoInitializeEx (multithreaded) first.
#pragma once

#include "platform/base/types.h"

#include <functional>
#include <string>

class AdminBatchClient {
public:
  // Sets the process's call security (privacy) and registers the interface's proxy;
  // once per process, before the first call.
  static HRESULT PrepareProcess();

  // `finished` tells from the run log's text whether the run has written its final form.
  // `timeoutMs`: how long the run may take.
  static HRESULT RunBatchCompression(const std::function<bool()> &finished, DWORD timeoutMs,
                                     std::string *progress);
};
