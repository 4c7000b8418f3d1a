// platform/hosts/smtp_host/smtp_host_install.h - what installing the SMTP service puts on a machine
//
// Registers in-process server libraries (the layer's CDO and event objects, and any
// sink library) in the current machine's HKCR by calling their DllRegisterServer, and
// makes the metabase nodes of the SMTP service ("IIS://<machine>/SmtpSvc", class
// IIsSmtpService) and of one virtual server ("SmtpSvc/<N>", class IIsSmtpServer) when
// they are missing. Running it again changes nothing.
// For the service account the host runs as, prepareMachineRoot lets it read what it
// only reads and gives it its own state, root keeping everything else:
//   <root>                    root, 0755
//   <root>/event_bindings/    root, the account's group, 0750; files 0640 (read-only to it)
//   <root>/metabase/          the account's, 0750; files 0640 (the sinks write statistics)
//   <root>/temp/              the account's, 0700 (work folders of the sinks)
//   <root>/logs/              the account's, 0750 (the host's log)
// The registry is left as its store makes it: readable by all, written by root.
// Failures: the first failing library, metabase or file call, with a diagnostic naming
//   it; a machine root not owned by root, or an entry that is a link or not a regular
//   file where a file belongs, is refused (E_ACCESSDENIED) and nothing more is changed.
// Security: loads the libraries it is given; give it only installed ones. Every entry is
//   opened without following links and changed through its descriptor.
#pragma once

#include "platform/hosts/smtp_host/smtp_host_account.h"

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <string>
#include <vector>

namespace platform::hosts::smtp {

Result<void> registerServerLibrary(const std::string& path);
Result<void> ensureVirtualServer(LONG instance);

inline constexpr const char* kLogFolder = "logs";
Result<void> prepareMachineRoot(const std::string& root, const ServiceAccount& account);

} // namespace platform::hosts::smtp
