// platform/directory/ldap_fault.cpp - failing chosen backend calls

#include "platform/directory/ldap_fault.h"

namespace platform::directory {

namespace {

// Passes calls through to a real connection, but first asks the owning backend whether this one is
// due to fail. Both kinds of bind share one count, and startTls and modify are passed on
// uncounted. The counts live in the backend, which therefore has to outlive its connections.
class FaultyConnection final : public LdapConnection {
public:
  FaultyConnection(FaultyLdapBackend &owner, std::unique_ptr<LdapConnection> real)
      : owner_(owner), real_(std::move(real)) {}

  ULONG startTls() override { return real_->startTls(); }
  ULONG bindSimple(const std::string &dn, const std::string &password) override {
    if (ULONG code = owner_.nextFault(LdapCall::Bind))
      return code;
    return real_->bindSimple(dn, password);
  }
  ULONG bindExternal() override {
    if (ULONG code = owner_.nextFault(LdapCall::Bind))
      return code;
    return real_->bindExternal();
  }
  ULONG search(const LdapSearchRequest &request, LdapSearchAnswer &answer) override {
    if (ULONG code = owner_.nextFault(LdapCall::Search)) {
      // The answer is reset so that a reused object shows no entries from an earlier search beside
      // the failure code.
      answer = LdapSearchAnswer{};
      answer.code = code;
      return code;
    }
    return real_->search(request, answer);
  }
  ULONG modify(const std::string &dn, const std::vector<LdapModification> &changes) override {
    return real_->modify(dn, changes);
  }
  bool isPrivate() const override { return real_->isPrivate(); }

private:
  FaultyLdapBackend &owner_;
  std::unique_ptr<LdapConnection> real_;
};

} // namespace

void FaultyLdapBackend::failCall(LdapCall call, int nth, ULONG code, bool fromThenOn) {
  std::lock_guard lock(mutex_);
  Plan &p = plan(call);
  // The position is counted from now: after 3 calls, nth 2 plans call 5. The running count is not
  // reset.
  p.nth = p.count + nth;
  p.code = code;
  p.fromThenOn = fromThenOn;
}

int FaultyLdapBackend::calls(LdapCall call) const {
  std::lock_guard lock(mutex_);
  return plans_[static_cast<int>(call)].count;
}

ULONG FaultyLdapBackend::nextFault(LdapCall call) {
  std::lock_guard lock(mutex_);
  Plan &p = plan(call);
  // Counting comes before the comparison, so planned positions start at 1. Once the count has
  // passed a one-time position, that plan does not fire again.
  ++p.count;
  if (p.code == 0 || p.nth <= 0)
    return 0;
  if (p.count == p.nth || (p.fromThenOn && p.count > p.nth))
    return p.code;
  return 0;
}

std::unique_ptr<LdapConnection> FaultyLdapBackend::connect(const LdapEndpoint &endpoint,
                                                           ULONG &code) {
  // A planned failure returns before the real backend is contacted.
  if (ULONG fault = nextFault(LdapCall::Connect)) {
    code = fault;
    return nullptr;
  }
  auto real = real_.connect(endpoint, code);
  if (!real)
    return nullptr;
  return std::make_unique<FaultyConnection>(*this, std::move(real));
}

} // namespace platform::directory
