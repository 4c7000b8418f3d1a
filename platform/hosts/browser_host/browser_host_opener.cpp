// platform/hosts/browser_host/browser_host_opener.cpp - opening through a named program

#include "platform/hosts/browser_host/browser_host_opener.h"

#include "platform/win/process.h"

namespace platform::hosts::browser {

namespace {
// Runs a named program on one file or address and reports success only when it ends in time with
// exit code 0.
constexpr DWORD kOpenerLimitMs = 30000;
} // namespace

bool ProgramOpener::open(const std::string &fileOrAddress) {
  platform::win::ProcessStart start;
  start.arguments = {program_, fileOrAddress};
  auto ran = platform::win::runProcess(start, kOpenerLimitMs);
  // A timeout counts as failure, whatever the exit code.
  return ran && !ran.value().timedOut && ran.value().exitCode == 0;
}

} // namespace platform::hosts::browser
