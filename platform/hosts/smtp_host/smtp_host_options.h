// platform/hosts/smtp_host/smtp_host_options.h - the SMTP host's command line
//
//   smtp_host run --socket inet:PORT@127.0.0.1 [--instance N] [--threads N]
//                 [--timeout SECONDS] [--max-message BYTES] [--max-held BYTES]
//                 [--internal-networks LIST] [--machine-root DIR] [--log FILE] [--user NAME]
//   smtp_host install --module PATH [--module PATH...] [--instance N] [--machine-root DIR]
//                     [--user NAME]
//   smtp_host worker --link-fd N ...   (started by "run", not by people)
//
// "run" serves the MTA's milter connections and runs the sinks bound to SMTP virtual
// server N (default 1) of the machine; "install" registers the system class libraries
// (CDO, the event objects, sinks) in the machine's registry and makes the metabase
// nodes of the SMTP service and of virtual server N, and with --user prepares the machine
// root for that account (smtp_host_install.h). Started as root, "run" and "worker" need
// --user and drop to it first (smtp_host_account.h). Options take "--name value" or
// "--name=value". --max-held caps the bytes of all messages the front holds at once
// (never below --max-message); messages beyond it go on without the sinks. Defaults:
// 4 threads, 120 s, 64 MiB a message, 256 MiB held, "127.0.0.0/8,::1".
// Failures: E_INVALIDARG with a line saying what is wrong with the command line.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <string>
#include <vector>

namespace platform::hosts::smtp {

enum class HostCommand { Run, Install, Worker };

struct HostOptions {
  HostCommand command = HostCommand::Run;
  std::string socket;
  LONG instance = 1;
  unsigned threads = 4;
  unsigned timeoutSeconds = 120;
  size_t maxMessage = 64u << 20;
  size_t maxHeld = 256u << 20;
  std::string internalNetworks = "127.0.0.0/8,::1";
  std::string machineRoot;
  std::string logFile;
  std::string user;
  int linkFd = -1;
  std::vector<std::string> modules;
};

Result<HostOptions> parseHostOptions(const std::vector<std::string>& args);

// The options "run" passes on to the worker it starts.
std::vector<std::string> workerArguments(const HostOptions& options);

inline constexpr const char* kHostUsage =
    "usage: smtp_host run --socket inet:PORT@127.0.0.1 [--instance N] [--threads N]\n"
    "                     [--timeout SECONDS] [--max-message BYTES] [--max-held BYTES]\n"
    "                     [--internal-networks LIST] [--machine-root DIR] [--log FILE]\n"
    "                     [--user NAME]\n"
    "       smtp_host install --module PATH [--module PATH...] [--instance N]\n"
    "                     [--machine-root DIR] [--user NAME]\n";

} // namespace platform::hosts::smtp
