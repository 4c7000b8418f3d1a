// platform/hosts/smtp_host/smtp_host_install.h - what installing the SMTP service puts on a machine
//
// Registers in-process server libraries (the layer's CDO and event objects, and any
// sink library) in the current machine's HKCR by calling their DllRegisterServer, and
// makes the metabase nodes of the SMTP service ("IIS://<machine>/SmtpSvc", class
// IIsSmtpService) and of one virtual server ("SmtpSvc/<N>", class IIsSmtpServer) when
// they are missing. Running it again changes nothing.
// Failures: the first failing library or metabase call, with a diagnostic naming it.
// Security: loads the libraries it is given; give it only installed ones.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <string>
#include <vector>

namespace platform::hosts::smtp {

Result<void> registerServerLibrary(const std::string& path);
Result<void> ensureVirtualServer(LONG instance);

} // namespace platform::hosts::smtp
