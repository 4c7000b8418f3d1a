// platform/directory/ldap_fault.h - a backend that fails chosen calls of another
//
// Wraps a backend and fails the Nth connect, bind or search (counted from 1 across all
// connections it made), once or from then on, with a chosen code, so that error paths
// (the directory server gone mid-walk, a refused bind, one failing search among many)
// are tested against a real server.
// Locking: the counters are guarded by one mutex; connections are used by one thread.
#pragma once

#include "platform/directory/ldap_backend.h"

#include <mutex>

namespace platform::directory {

enum class LdapCall { Connect, Bind, Search };

class FaultyLdapBackend : public LdapBackend {
public:
  explicit FaultyLdapBackend(LdapBackend &real) : real_(real) {}

  // Fails call number `nth` of `call` (1 = the next one) with `code`; with `fromThenOn`
  // every later call of that kind fails too. Replaces an earlier plan for `call`.
  void failCall(LdapCall call, int nth, ULONG code, bool fromThenOn = false);
  // How many calls of `call` were made so far.
  int calls(LdapCall call) const;

  std::unique_ptr<LdapConnection> connect(const LdapEndpoint &endpoint, ULONG &code) override;

  // For the connections: counts the call and gives the code to fail it with, or 0.
  ULONG nextFault(LdapCall call);

private:
  struct Plan {
    int nth = 0;
    ULONG code = 0;
    bool fromThenOn = false;
    int count = 0;
  };
  Plan &plan(LdapCall call) { return plans_[static_cast<int>(call)]; }

  LdapBackend &real_;
  mutable std::mutex mutex_; // guards plans_
  Plan plans_[3];
};

} // namespace platform::directory
