// platform/hosts/mail_client/mail_client_script.h - the host's script of steps
//
// One step per line; "#" starts a comment; words are separated by blanks and "..."
// quotes a word (\" and \\ inside):
//   logon <profile>            log on (session and main viewer contexts)
//   use <profile>              make a logged-on session the current one
//   compose [<subject>]        open a compose window with a new message
//   to <name or address>       add a recipient
//   body <text>                the message text
//   insert <file>              insert a file as an attachment
//   write                      save the message being composed
//   send                       send it (delivery reaches every logged-on session)
//   inbox                      list the Inbox, numbered from 1
//   read <n>                   open message n of the list (read window)
//   save <n> <file>            save attachment n of the open message as <file> (into
//                              <file> under the attachment's name when it is a folder)
//   open <n>                   open attachment n of the open message
//   close                      close the read window
//   logoff                     log the current session off
// The run stops at the first step that fails.
// Failures: the failing step's HRESULT; E_INVALIDARG with "line N: ..." for a step
//   that cannot be read.
#pragma once

#include "platform/hosts/mail_client/mail_client_host.h"

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace platform::hosts::mail_client {

// The words of one line (empty for a blank or comment line); false when a quote is
// left open.
bool splitScriptLine(const std::string &line, std::vector<std::string> *words);

HRESULT runScript(MailClientHost &host, std::istream &script, std::ostream &report);

} // namespace platform::hosts::mail_client
