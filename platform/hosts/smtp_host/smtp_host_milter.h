// platform/hosts/smtp_host/smtp_host_milter.h - the milter front: messages from the MTA to the sinks
//
// Registers with libmilter as a filter that may change headers and the body, collects
// each message (client address, HELO name, envelope, authenticated user, headers, body),
// hands it to the sink worker through the link and, when a sink changed the content,
// replaces the body and the changed top-level headers. A failure of a sink or of the
// worker lets the message go on as it came, and is logged; so does a change the MTA
// did not negotiate. Once changes to the MTA's copy were begun, a refused one makes
// the message a temporary failure (the client sends it again), never a half-rewritten
// message going on. The messages held at once (being collected or with the sinks) are
// capped in bytes of memory (each buffer's whole capacity, the sinks' answer included):
// one that would pass the cap goes on without the sinks. Dropped buffers go back to
// the system at once.
// SIGTERM (and SIGINT, SIGHUP) stop the milter; then the link is closed and the
// worker ends.
// Failures: runMilter returns 1 when the socket cannot be opened or the worker cannot be
//   started, 0 after a clean stop. Log lines are platform diagnostics.
// Security: the milter socket is for the local MTA (bind it to 127.0.0.1 or a local
//   path); content from the network is only passed on, capped at maxMessage bytes. The
//   caller has left root before (smtp_host_account.h).
#pragma once

#include "platform/hosts/smtp_host/smtp_host_link.h"

#include "platform/smtp/mail_origin.h"

#include <string>
#include <vector>

struct smfiDesc;

namespace platform::hosts::smtp {

struct MilterSettings {
  std::string connection; // libmilter's form: "inet:PORT@127.0.0.1" or "unix:/path"
  size_t maxMessage = 64u << 20; // larger messages go on without the sinks
  size_t maxHeld = 256u << 20;   // all messages held at once (at least maxMessage)
  std::vector<platform::smtp::Network> internalNetworks;
};

int runMilter(const MilterSettings& settings, WorkerLink& link);

// Makes `settings` and `link` the process's milter and fills `description` with the
// callbacks runMilter registers, for a caller that plays libmilter's part itself (the
// fuzz target). Both must outlive every callback.
void describeMilter(const MilterSettings& settings, WorkerLink& link, smfiDesc& description);

} // namespace platform::hosts::smtp
