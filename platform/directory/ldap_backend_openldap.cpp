// platform/directory/ldap_backend_openldap.cpp - LDAP connections over OpenLDAP's libldap
//
// Each connection is one libldap handle, LDAPv3, referrals never chased, with the
// endpoint's connect timeout and operation timeout set on the handle. Searches are
// sent asynchronously and waited for with the request's own bound, so a server that
// stops answering gives LDAP_TIMEOUT (the request is abandoned) instead of a hang.
// A write to a connection the server has closed raises SIGPIPE in libldap, which
// would end the process; every call that may write runs with SIGPIPE blocked on its
// thread and a SIGPIPE it raised is taken off again, so the caller gets
// LDAP_SERVER_DOWN and the process's own handling of the signal is left alone.
// Beneath: libldap (ldap_initialize, ldap_connect, ldap_sasl_bind_s, ldap_start_tls_s,
//   ldap_search_ext, ldap_result, ldap_parse_result, ldap_unbind_ext_s).
// Failures: library codes are mapped once, here, by windowsLdapCode; a failed connect
//   writes one diagnostic with the URI and the library's text.
// Security: passwords are passed to the library and not kept; nothing is traced of them.

#include "platform/directory/ldap_backend_openldap.h"

#include "platform/base/entry_guard.h"
#include "platform/directory/ldap_backend.h"

#include <ldap.h>

#include <signal.h>

#include <atomic>
#include <cstring>

namespace platform::directory {

namespace {

// Windows' numbers, written out here because this file cannot see ldap_client.h (its
// names are libldap's in this file).
constexpr ULONG kWinOther = 0x50;
constexpr ULONG kWinServerDown = 0x51;
constexpr ULONG kWinLocalError = 0x52;
constexpr ULONG kWinTimeout = 0x55;
constexpr ULONG kWinConnectError = 0x5b;

struct CodePair {
  int openLdap;
  ULONG windows;
};

constexpr CodePair kClientCodes[] = {
    {LDAP_SERVER_DOWN, 0x51},
    {LDAP_LOCAL_ERROR, 0x52},
    {LDAP_ENCODING_ERROR, 0x53},
    {LDAP_DECODING_ERROR, 0x54},
    {LDAP_TIMEOUT, 0x55},
    {LDAP_AUTH_UNKNOWN, 0x56},
    {LDAP_FILTER_ERROR, 0x57},
    {LDAP_USER_CANCELLED, 0x58},
    {LDAP_PARAM_ERROR, 0x59},
    {LDAP_NO_MEMORY, 0x5a},
    {LDAP_CONNECT_ERROR, 0x5b},
    {LDAP_NOT_SUPPORTED, 0x5c},
    {LDAP_CONTROL_NOT_FOUND, 0x5d},
    {LDAP_NO_RESULTS_RETURNED, 0x5e},
    {LDAP_MORE_RESULTS_TO_RETURN, 0x5f},
    {LDAP_CLIENT_LOOP, 0x60},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, 0x61},
    {LDAP_X_CONNECTING, 0x5b},
};

// Blocks SIGPIPE on this thread for its life and drops one raised meanwhile.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
  sigset_t pipe_;
  sigset_t saved_;
  bool wasPending_ = false;
};

timeval toTimeval(std::chrono::milliseconds span) {
  if (span.count() <= 0)
    span = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(span.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((span.count() % 1000) * 1000);
  return tv;
}

std::string takeLdapString(char *text) {
  std::string copy = text ? text : "";
  if (text)
    ldap_memfree(text);
  return copy;
}

int resultCodeOf(LDAP *ld) {
  int code = LDAP_OTHER;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
  return code;
}

class OpenLdapConnection final : public LdapConnection {
public:
  OpenLdapConnection(LDAP *ld, bool privateTransport) : ld_(ld), private_(privateTransport) {}
  ~OpenLdapConnection() override {
    SigpipeGuard guard;
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  OpenLdapConnection(const OpenLdapConnection &) = delete;
  OpenLdapConnection &operator=(const OpenLdapConnection &) = delete;

  ULONG startTls() override {
    SigpipeGuard guard;
    int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
      private_ = true;
    return windowsLdapCode(rc);
  }

  ULONG bindSimple(const std::string &dn, const std::string &password) override {
    SigpipeGuard guard;
    berval cred{};
    cred.bv_len = password.size();
    cred.bv_val = const_cast<char *>(password.data());
    int rc = ldap_sasl_bind_s(ld_, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred,
                              nullptr, nullptr, nullptr);
    return windowsLdapCode(rc);
  }

  ULONG bindExternal() override {
    SigpipeGuard guard;
    // An empty initial response: no authorisation identity, the transport's own.
    berval none{};
    none.bv_len = 0;
    none.bv_val = const_cast<char *>("");
    int rc = ldap_sasl_bind_s(ld_, nullptr, "EXTERNAL", &none, nullptr, nullptr, nullptr);
    return windowsLdapCode(rc);
  }

  ULONG search(const LdapSearchRequest &request, LdapSearchAnswer &answer) override {
    SigpipeGuard guard;
    answer = LdapSearchAnswer{};
    std::vector<char *> attrs;
    static char noAttributes[] = "1.1";
    if (!request.allAttributes) {
      for (const auto &name : request.attributes)
        attrs.push_back(const_cast<char *>(name.c_str()));
      if (attrs.empty())
        attrs.push_back(noAttributes);
      attrs.push_back(nullptr);
    }
    int timeLimit = request.timeLimitSeconds;
    int deref = request.deref;
    ldap_set_option(ld_, LDAP_OPT_TIMELIMIT, &timeLimit);
    ldap_set_option(ld_, LDAP_OPT_DEREF, &deref);

    int msgid = 0;
    int rc = ldap_search_ext(ld_, request.base.c_str(), request.scope,
                             request.filter.empty() ? nullptr : request.filter.c_str(),
                             attrs.empty() ? nullptr : attrs.data(), request.attributesOnly ? 1 : 0,
                             nullptr, nullptr, nullptr, request.sizeLimit, &msgid);
    if (rc != LDAP_SUCCESS) {
      answer.code = windowsLdapCode(rc);
      return answer.code;
    }
    timeval wait = toTimeval(request.wait);
    LDAPMessage *result = nullptr;
    rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &wait, &result);
    if (rc == 0) {
      ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
      if (result)
        ldap_msgfree(result);
      answer.code = kWinTimeout;
      return answer.code;
    }
    if (rc < 0) {
      if (result)
        ldap_msgfree(result);
      answer.code = windowsLdapCode(resultCodeOf(ld_));
      return answer.code;
    }
    answer.code = kWinOther;
    for (LDAPMessage *m = ldap_first_message(ld_, result); m; m = ldap_next_message(ld_, m)) {
      int type = ldap_msgtype(m);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        answer.entries.push_back(readEntry(m));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        int code = LDAP_OTHER;
        char *matched = nullptr;
        char *text = nullptr;
        char **referrals = nullptr;
        int parsed = ldap_parse_result(ld_, m, &code, &matched, &text, &referrals, nullptr, 0);
        if (referrals)
          ber_memvfree(reinterpret_cast<void **>(referrals));
        answer.matchedDn = takeLdapString(matched);
        answer.message = takeLdapString(text);
        answer.code = windowsLdapCode(parsed == LDAP_SUCCESS ? code : parsed);
      }
    }
    ldap_msgfree(result);
    return answer.code;
  }

  ULONG modify(const std::string &dn, const std::vector<LdapModification> &changes) override {
    SigpipeGuard guard;
    // libldap's request: one LDAPMod per change, each with its values as bervals.
    std::vector<std::vector<berval>> values(changes.size());
    std::vector<std::vector<berval *>> valuePointers(changes.size());
    std::vector<LDAPMod> mods(changes.size());
    std::vector<LDAPMod *> modPointers;
    for (size_t i = 0; i < changes.size(); ++i) {
      for (const std::string &value : changes[i].values)
        values[i].push_back({static_cast<ber_len_t>(value.size()), const_cast<char *>(value.data())});
      for (berval &value : values[i])
        valuePointers[i].push_back(&value);
      valuePointers[i].push_back(nullptr);
      mods[i].mod_op = changes[i].operation | LDAP_MOD_BVALUES;
      mods[i].mod_type = const_cast<char *>(changes[i].attribute.c_str());
      mods[i].mod_bvalues = changes[i].values.empty() ? nullptr : valuePointers[i].data();
      modPointers.push_back(&mods[i]);
    }
    modPointers.push_back(nullptr);
    return windowsLdapCode(ldap_modify_ext_s(ld_, dn.c_str(), modPointers.data(), nullptr, nullptr));
  }

  bool isPrivate() const override { return private_; }

private:
  LdapEntry readEntry(LDAPMessage *message) {
    LdapEntry entry;
    entry.dn = takeLdapString(ldap_get_dn(ld_, message));
    BerElement *cursor = nullptr;
    for (char *name = ldap_first_attribute(ld_, message, &cursor); name;
         name = ldap_next_attribute(ld_, message, cursor)) {
      LdapAttribute attribute;
      attribute.name = name;
      if (berval **values = ldap_get_values_len(ld_, message, name)) {
        for (berval **v = values; *v; ++v)
          attribute.values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(values);
      }
      ldap_memfree(name);
      entry.attributes.push_back(std::move(attribute));
    }
    if (cursor)
      ber_free(cursor, 0);
    return entry;
  }

  LDAP *ld_;
  bool private_;
};

bool hasScheme(const std::string &uri, const char *scheme) {
  size_t n = std::strlen(scheme);
  return uri.size() >= n && strncasecmp(uri.c_str(), scheme, n) == 0;
}

class OpenLdapBackend final : public LdapBackend {
public:
  std::unique_ptr<LdapConnection> connect(const LdapEndpoint &endpoint, ULONG &code) override {
    SigpipeGuard guard;
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, endpoint.uri.c_str());
    if (rc != LDAP_SUCCESS || !ld) {
      diagnostic("directory: " + endpoint.uri + ": bad server address: " + ldap_err2string(rc));
      code = kWinConnectError;
      return nullptr;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval network = toTimeval(endpoint.connectTimeout);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    timeval operation = toTimeval(endpoint.operationTimeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
    rc = ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
      diagnostic("directory: " + endpoint.uri + ": connect failed: " + ldap_err2string(rc));
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      code = rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT ? kWinServerDown : windowsLdapCode(rc);
      return nullptr;
    }
    code = 0;
    bool privateTransport =
        hasScheme(endpoint.uri, "ldapi://") || hasScheme(endpoint.uri, "ldaps://");
    return std::make_unique<OpenLdapConnection>(ld, privateTransport);
  }
};

std::atomic<LdapBackend *> &installedBackend() {
  static std::atomic<LdapBackend *> backend{nullptr};
  return backend;
}

} // namespace

ULONG windowsLdapCode(int openLdapCode) {
  if (openLdapCode >= 0)
    return openLdapCode <= 0x50 ? static_cast<ULONG>(openLdapCode) : kWinOther;
  for (const auto &pair : kClientCodes)
    if (pair.openLdap == openLdapCode)
      return pair.windows;
  return kWinLocalError;
}

LdapBackend &openLdapBackend() {
  static OpenLdapBackend backend;
  return backend;
}

LdapBackend &ldapBackend() {
  LdapBackend *backend = installedBackend().load(std::memory_order_acquire);
  return backend ? *backend : openLdapBackend();
}

void setLdapBackend(LdapBackend *backend) {
  installedBackend().store(backend, std::memory_order_release);
}

} // namespace platform::directory
