// platform/hosts/smtp_host/smtp_host_worker.h - the sink worker: a process that runs the sinks
//
// The worker reads requests from its link to the milter front, runs the bound sinks on
// each (smtp_host_sinks.h) on a pool of threads, and writes each answer back as soon as
// it is done, in any order. It ends when the link ends: the calls under way finish,
// waiting requests are dropped (the front has let their messages go on), and the sinks
// are released, so that a sink's own end (statistics written at destruction) runs.
// The bindings are read once, when the worker starts (a worker started after a crash,
// or at the host's next start, reads them again). Its temp folder is its own, made
// and removed by the front (smtp_host_link.h).
// Failures: a binding store that cannot be read leaves the worker without sinks: it
//   answers "unchanged" to everything. A malformed request ends the worker (the front
//   never sends one). Log lines go to the platform diagnostics.
#pragma once

#include "platform/hosts/smtp_host/smtp_host_sinks.h"

#include <cstddef>

namespace platform::hosts::smtp {

struct WorkerSettings {
  int linkFd = -1;
  SinkHost::Settings sinks;
  unsigned threads = 4;
  size_t maxFrame = 0;   // the largest request accepted
  size_t maxMessage = 0; // the largest content answered; larger results go on unchanged
  size_t maxQueued = 1000; // requests waiting for a thread; more are answered "unchanged"
};

// Runs until the link ends; returns the process's exit code.
int runWorker(const WorkerSettings& settings);

} // namespace platform::hosts::smtp
