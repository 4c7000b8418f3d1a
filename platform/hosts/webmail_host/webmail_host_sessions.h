// platform/hosts/webmail_host/webmail_host_sessions.h - who is logged on to the web-mail host
//
// A session is made when a user's password was accepted: a random identifier (the
// cookie's value, 32 random bytes as hex) and a random form token that every page
// puts into its forms and every request that changes something must give back. A
// session ends at logout, or after `idle` without a request; the user's mailbox
// (its logon and temporary MAPI profile) goes with the last request that holds it.
// Threads: any; one mutex guards the table, never held while clean-up runs.
// Security: identifiers and tokens come from getrandom; tokens are compared in constant
//   time; neither is ever logged.
// Clean-up: a session removed while a request still holds it ends with that request.
#pragma once

#include "platform/hosts/webmail_host/webmail_host_mailbox.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webmail_host {

struct WebSession {
  std::string id;
  std::string token;
  std::string alias;       // the user's directory alias
  std::string displayName;
  std::string mail;        // the user's address
  std::unique_ptr<UserMailbox> mailbox;
  std::chrono::steady_clock::time_point lastUse;
};

class SessionTable {
public:
  explicit SessionTable(std::chrono::seconds idle = std::chrono::minutes(30)) : idle_(idle) {}

  // A new session for `session`'s user (id, token and time are set here).
  std::shared_ptr<WebSession> add(std::unique_ptr<WebSession> session);
  // The live session of that identifier (its time renewed), or null.
  std::shared_ptr<WebSession> find(const std::string& id);
  void remove(const std::string& id);
  // Ends the sessions idle too long.
  void expire();
  std::size_t size();

  // 32 random bytes as 64 hex digits; empty when the system has no randomness to give.
  static std::string randomToken();
  // Equal texts, compared without an early exit.
  static bool sameToken(const std::string& a, const std::string& b);

private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WebSession>> sessions_;
  std::chrono::seconds idle_;
};

} // namespace webmail_host
