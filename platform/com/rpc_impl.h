// platform/com/rpc_impl.h - what the RPC client, server and activation share
//
// A server process publishes each class it offers to other processes as a small file
// <machine root>/com/classes/{CLSID} holding its pid, its Unix socket path and, when
// it listens on TCP, its address and port. The folder belongs to the servers' user
// and is readable by all (0755); clients trust a published socket only when the
// process behind it runs as the publication file's owner.
// Included only from platform/com.
#pragma once

#include "platform/base/result.h"
#include "platform/com/activation.h"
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

struct Publication {
  long pid = 0;
  std::string unixPath;
  std::string tcpHost;
  int tcpPort = 0;
  long ownerUid = -1;
};

std::string comFolder(const std::string &machineRoot);
std::string publicationPath(const std::string &machineRoot, REFCLSID clsid);
// The published endpoint of a class on a machine; REGDB_E_CLASSNOTREG when none.
Result<Publication> readPublication(const std::string &machineRoot, REFCLSID clsid);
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

// Makes a folder (and its parents) with mode 0755.
HRESULT makeSharedFolder(const std::string &path);
// True while process `pid` (of any user) exists.
bool processAlive(long pid);

} // namespace platform::com::detail
