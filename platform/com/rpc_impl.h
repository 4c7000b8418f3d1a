// platform/com/rpc_impl.h - what the RPC client, server and activation share
//
// Where servers publish their classes: publication_impl.h.
// Included only from platform/com.
#pragma once

#include "platform/base/result.h"
#include "platform/com/activation.h"
#include "platform/com/publication_impl.h"
#include "platform/com/unknown.h"

#include <string>

namespace platform::com::detail {

inline constexpr int kHandshakeTimeoutMs = 5000;
// Once a frame has begun, the rest must follow within this time.
inline constexpr int kFrameTimeoutMs = 10000;
// Calls one connection may have running at once on the server.
inline constexpr int kMaxCallsInFlight = 64;

DWORD callTimeout();
DWORD connectTimeout();
DWORD idleTimeout();
std::string listenAddress();

// Where a client connects: a local Unix socket (whose server must run as
// `expectedUid`, -1 for any) or a TCP address.
struct Endpoint {
  bool tcp = false;
  std::string unixPath;
  std::string host;
  int port = 0;
  long expectedUid = -1;
};

// Creates the object at the endpoint and fills `results` as CoCreateInstanceEx does.
HRESULT activateAt(const Endpoint &endpoint, REFCLSID clsid, DWORD count, MULTI_QI *results);

// True while process `pid` (of any user) exists.
bool processAlive(long pid);

} // namespace platform::com::detail
