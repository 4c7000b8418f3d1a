// platform/directory/ldap_client.cpp - Windows' LDAP client rules over an LDAP backend
//
// Sessions, host lists and serverless connections, the current user's bind, searches
// with the emulated distinguishedName and ranged retrieval, and the result, entry,
// attribute and value calls over answers held in memory.
// Beneath: ldap_backend.h; ldap_settings.h for the machine's servers and credentials.
// Failures: LDAP_* codes, kept per session and per thread (LdapGetLastError); one
//   diagnostic for a failed connect or a refused bind.
// Security: see ldap_client.h. Credentials are read at bind time and wiped after.

#include "platform/directory/ldap_client.h"

#include "platform/base/entry_guard.h"
#include "platform/directory/ldap_backend.h"
#include "platform/directory/ldap_emulation.h"
#include "platform/directory/ldap_settings.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace platform::directory {

namespace {

// Result of the thread's latest recorded call, read by LdapGetLastError. It also holds failures
// that have no session to be kept in, such as a null handle or an unreadable host list.
thread_local ULONG tLastError = LDAP_SUCCESS;

// Added to the client's wait so that the server's own time limit answer can arrive first: with a
// limit of 30 seconds the client waits 35 before it gives up with LDAP_TIMEOUT.
constexpr std::chrono::seconds kTimeLimitGrace{5};

struct HostLayout {
  std::string host;
  unsigned port = LDAP_PORT;
};

// "a b:1234 [::1]:389" -> hosts; false for an unreadable port.
bool parseHostList(const char *text, unsigned defaultPort, std::vector<HostLayout> &hosts) {
  // A null or blank list succeeds with no hosts, which the session then treats as serverless.
  std::string list = text ? text : "";
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string::npos)
      end = list.size();
    std::string item = list.substr(start, end - start);
    start = end + 1;
    // Runs of spaces give empty items, which are skipped.
    if (item.empty())
      continue;
    HostLayout entry;
    entry.port = defaultPort;
    size_t colon = std::string::npos;
    // "[::1]:389" has its bracket close at 4, so the host is "::1", the colon is at 5 and the port
    // is "389". Text other than a colon after the bracket is refused.
    if (item.front() == '[') {
      size_t close = item.find(']');
      if (close == std::string::npos)
        return false;
      entry.host = item.substr(1, close - 1);
      if (close + 1 < item.size()) {
        if (item[close + 1] != ':')
          return false;
        colon = close + 1;
      }
    } else {
      colon = item.rfind(':');
      // The first and the last colon differ when there are two or more, so "fe80::1" stays whole
      // with the default port, while "dc1:3268" splits into host and port.
      if (colon != std::string::npos && item.find(':') != colon)
        colon = std::string::npos; // a bare IPv6 literal
      entry.host = colon == std::string::npos ? item : item.substr(0, colon);
    }
    if (colon != std::string::npos) {
      std::string port = item.substr(colon + 1);
      // Checked before std::stoul, which would throw on text without digits or on a number too
      // large. Five digits still let 99999 through, so the range is tested after the conversion.
      if (port.empty() || port.size() > 5 ||
          port.find_first_not_of("0123456789") != std::string::npos)
        return false;
      entry.port = static_cast<unsigned>(std::stoul(port));
      if (entry.port == 0 || entry.port > 65535)
        return false;
    }
    // Catches items such as ":389" and "[]". Hosts already added stay in the vector, so a caller
    // must drop it when this returns false.
    if (entry.host.empty())
      return false;
    hosts.push_back(std::move(entry));
  }
  return true;
}

// Copies with malloc because the caller gives the text back through ldap_memfree, which uses free.
// Null when memory runs out.
char *duplicate(const std::string &text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (!copy)
    return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool startsWithNoCase(const std::string &text, const char *prefix) {
  size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

} // namespace

// One connection of the Windows API: where it goes, its options, its last error.
class LdapSession {
public:
  std::vector<HostLayout> hosts; // empty: serverless
  // Used for listed hosts that name no port of their own, and in the same way for the machine's
  // default server list.
  unsigned port = LDAP_PORT;
  // Null until connect succeeds; ensureConnected tests it to decide whether to connect. The binds
  // below use it without a check, so it must be set before they run.
  std::unique_ptr<LdapConnection> connection;
  std::string uri;      // the endpoint that answered
  std::string hostName; // the host that answered, as named
  // Seconds, 0 for none. Read at each search, so a change applies from the next one; a timeout
  // given with the search replaces it.
  int timeLimit = 0;
  int sizeLimit = 0;
  int deref = LDAP_DEREF_NEVER;
  int version = LDAP_VERSION2;
  bool referrals = true; // kept for ldap_get_option; referrals are never chased
  // The default holds until connect puts the machine's setting in its place; shapeEntry gets it
  // for each entry of an answer.
  size_t maxValueRange = kMaxValueRangeDefault;
  std::chrono::milliseconds operationTimeout{kOperationTimeoutDefault * 1000};
  ULONG lastError = LDAP_SUCCESS;
  // ldap_get_option hands out a pointer into this string, so the next fail or succeed on the
  // session may invalidate what a caller holds.
  std::string errorString;

  // Records the failure for the session and the thread and returns the code, so that callers can
  // write "return fail(code)". Without a text of its own, the error string comes from
  // ldap_err2string.
  ULONG fail(ULONG code, std::string text = {}) {
    lastError = code;
    tLastError = code;
    errorString = text.empty() ? ldap_err2string(code) : std::move(text);
    return code;
  }
  ULONG succeed() {
    lastError = LDAP_SUCCESS;
    tLastError = LDAP_SUCCESS;
    errorString.clear();
    return LDAP_SUCCESS;
  }

  ULONG connect();
  ULONG currentUserBind();
  ULONG simpleBind(const std::string &dn, const std::string &password);
};

// A search answer (owner of its entries) or one entry of it.
class LdapMessageNode {
public:
  // The two tags tell an answer from one of its entries, since both reach callers as the same
  // LDAPMessage type and each call accepts only the kinds it can handle.
  static constexpr std::uint32_t kResultMagic = 0x4c524553; // "LRES"
  static constexpr std::uint32_t kEntryMagic = 0x4c454e54;  // "LENT"

  std::uint32_t magic = kResultMagic;
  // A plain pointer back to the node that owns this one, so an entry may be used only until its
  // answer is freed.
  LdapMessageNode *owner = nullptr;                      // entries: their answer
  size_t index = 0;                                      // entries: position in the answer
  LdapEntry entry;                                       // entries
  std::vector<std::unique_ptr<LdapMessageNode>> entries; // answers

  bool isResult() const { return magic == kResultMagic; }
  bool isEntry() const { return magic == kEntryMagic; }
};

// Position of a walk over one entry's attribute names. ldap_first_attribute creates it,
// ldap_next_attribute moves it on and the caller releases it with ber_free. It points into the
// entry, so the answer must outlive the walk.
class LdapAttributeCursor {
public:
  const LdapMessageNode *entry = nullptr;
  size_t next = 0;
};

// Tries the targets in list order and keeps the first that opens, with its URI, host name and
// limits. The settings are loaded afresh on each call. When no target opens, the code of the last
// attempt is returned.
ULONG LdapSession::connect() {
  LdapSettings settings = loadLdapSettings();
  std::vector<HostLayout> targets = hosts;
  if (targets.empty()) {
    // A serverless session takes its hosts from the machine's settings. A missing, unreadable or
    // blank list ends as LDAP_SERVER_DOWN, the same code as servers that do not answer, so the
    // diagnostic is what tells them apart.
    std::vector<HostLayout> defaults;
    if (settings.defaultServer.empty() ||
        !parseHostList(settings.defaultServer.c_str(), port, defaults) || defaults.empty()) {
      diagnostic("directory: serverless connection: no " + std::string(kDefaultServerKey) +
                 " in the machine's " + kDirectorySettingsFile);
      return fail(LDAP_SERVER_DOWN);
    }
    targets = std::move(defaults);
  }
  ULONG code = LDAP_SERVER_DOWN;
  for (const auto &target : targets) {
    LdapEndpoint endpoint;
    endpoint.uri = settings.uriFor(target.host, target.port);
    endpoint.connectTimeout = settings.connectTimeout;
    endpoint.operationTimeout = settings.operationTimeout;
    // Preset so that a backend that returns no connection and leaves the code untouched still
    // counts as a failure.
    ULONG attempt = LDAP_SERVER_DOWN;
    auto opened = ldapBackend().connect(endpoint, attempt);
    if (opened) {
      connection = std::move(opened);
      uri = endpoint.uri;
      hostName = target.host;
      maxValueRange = static_cast<size_t>(settings.maxValueRange);
      operationTimeout = settings.operationTimeout;
      return succeed();
    }
    // Without a connection, a success code must not reach the caller: ensureConnected would pass
    // it on and the next step would use a null connection.
    code = attempt == LDAP_SUCCESS ? LDAP_SERVER_DOWN : attempt;
  }
  return fail(code);
}

// Binds with a name and password, upgrading with StartTLS first when there is a password and the
// transport is neither private nor local. An empty password has nothing to hide and goes without
// the upgrade.
ULONG LdapSession::simpleBind(const std::string &dn, const std::string &password) {
  if (!password.empty() && !connection->isPrivate() && !isLocalUri(uri)) {
    ULONG tls = connection->startTls();
    if (tls != LDAP_SUCCESS) {
      diagnostic("directory: " + hostName + ": StartTLS failed (" + ldap_err2string(tls) +
                 "): a password is never sent in clear");
      // One fixed code whatever StartTLS gave, so that currentUserBind can tell this case from a
      // refused bind. The bind request is not sent.
      return fail(LDAP_CONFIDENTIALITY_REQUIRED);
    }
  }
  ULONG code = connection->bindSimple(dn, password);
  return code == LDAP_SUCCESS ? succeed() : fail(code);
}

// Over ldapi the server learns the user from the transport, so no password is involved. Over other
// transports the name and password come from the machine's settings, and the bind goes through
// simpleBind with its StartTLS rule.
ULONG LdapSession::currentUserBind() {
  if (startsWithNoCase(uri, "ldapi://")) {
    ULONG code = connection->bindExternal();
    if (code != LDAP_SUCCESS)
      diagnostic("directory: " + hostName +
                 ": current-user bind (SASL EXTERNAL) failed: " + ldap_err2string(code));
    return code == LDAP_SUCCESS ? succeed() : fail(code);
  }
  LdapSettings settings = loadLdapSettings();
  if (settings.credentials.empty()) {
    diagnostic("directory: " + hostName + ": current-user bind: no [" +
               std::string(kCredentialsSection) + "] in the machine's " + kDirectorySettingsFile);
    return fail(LDAP_INVALID_CREDENTIALS);
  }
  ULONG code = simpleBind(settings.credentials.dn(), settings.credentials.password());
  // simpleBind has already written a diagnostic when StartTLS failed, so that code is left out
  // here to avoid a second one.
  if (code != LDAP_SUCCESS && code != LDAP_CONFIDENTIALITY_REQUIRED)
    diagnostic("directory: " + hostName + ": current-user bind failed: " + ldap_err2string(code));
  return code;
}

namespace {

// Creates a session without touching the network. Failures go to the thread's error alone, as
// there is no session to return; port 0 stands for LDAP_PORT.
LdapSession *newSession(const char *hostName, ULONG portNumber) {
  auto session = std::unique_ptr<LdapSession>(new (std::nothrow) LdapSession);
  if (!session) {
    tLastError = LDAP_NO_MEMORY;
    return nullptr;
  }
  session->port = portNumber == 0 ? LDAP_PORT : portNumber;
  if (portNumber > 65535 || !parseHostList(hostName, session->port, session->hosts)) {
    tLastError = LDAP_PARAM_ERROR;
    return nullptr;
  }
  // Ownership passes to the caller, who ends it with ldap_unbind.
  return session.release();
}

// Lets a session from ldap_init connect at its first bind, search or modify. An existing
// connection is taken as it is, without a test that the server still answers.
ULONG ensureConnected(LdapSession *ld) {
  if (ld->connection)
    return LDAP_SUCCESS;
  return ld->connect();
}

// Shared path of the three search calls: check the arguments, connect if needed, build the
// request, run it, then turn the entries into nodes owned by one answer. Arguments are checked
// before connecting, apart from the attribute list.
ULONG searchCommon(LDAP *ld, const char *base, ULONG scope, const char *filter, char **attrs,
                   ULONG attrsonly, PLDAPControlA *serverControls, const l_timeval *timeout,
                   ULONG sizeLimit, LDAPMessage **res) {
  // Cleared before the checks, so after a failure the caller holds null and not a stale pointer.
  if (res)
    *res = nullptr;
  if (!ld || !res) {
    tLastError = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  if (scope > LDAP_SCOPE_SUBTREE)
    return ld->fail(LDAP_PARAM_ERROR);
  // Controls are not passed to the backend. One marked critical must therefore be refused, since
  // the caller insists on its effect; others are ignored.
  for (PLDAPControlA *c = serverControls; c && *c; ++c)
    if ((*c)->ldctl_iscritical)
      return ld->fail(LDAP_UNAVAILABLE_CRIT_EXTENSION);
  if (ULONG code = ensureConnected(ld); code != LDAP_SUCCESS)
    return code;

  std::vector<std::string> names;
  for (char **a = attrs; a && *a; ++a)
    names.emplace_back(*a);
  LdapSearchRequest request;
  request.base = base ? base : "";
  request.scope = static_cast<int>(scope);
  request.filter = filter && *filter ? filter : "(objectClass=*)";
  request.attributesOnly = attrsonly != 0;
  request.deref = ld->deref;
  AttributePlan plan;
  // A null attribute list and an empty one both give no names, so the flag tells the planner which
  // it was.
  if (ULONG code = planSearchAttributes(names, attrs == nullptr, plan, request);
      code != LDAP_SUCCESS)
    return ld->fail(code);
  int timeLimit = ld->timeLimit;
  // Rounded up to whole seconds: 2 s and 500000 us become 3, and 1 us becomes 1 instead of 0,
  // which would mean no limit. A timeout of zero gives no server limit.
  if (timeout)
    timeLimit = static_cast<int>(timeout->tv_sec + (timeout->tv_usec > 0 ? 1 : 0));
  request.timeLimitSeconds = timeLimit < 0 ? 0 : timeLimit;
  request.sizeLimit = sizeLimit ? static_cast<int>(sizeLimit) : ld->sizeLimit;
  // With no time limit the client still stops waiting after the session's operation timeout.
  request.wait = request.timeLimitSeconds > 0
                     ? std::chrono::milliseconds(std::chrono::seconds(request.timeLimitSeconds) +
                                                 kTimeLimitGrace)
                     : ld->operationTimeout;

  LdapSearchAnswer answer;
  ULONG code = ld->connection->search(request, answer);
  // Codes above LDAP_OTHER come from the client side, such as LDAP_TIMEOUT, and leave the result
  // null. Server errors such as LDAP_SIZELIMIT_EXCEEDED go on, so the entries that did arrive are
  // kept.
  if (code > LDAP_OTHER)
    return ld->fail(code); // nothing came back from a server
  auto result = std::make_unique<LdapMessageNode>();
  result->entries.reserve(answer.entries.size());
  for (auto &entry : answer.entries) {
    // Works on the entry in place, so it has to run before the entry is moved into its node.
    shapeEntry(plan, ld->maxValueRange, entry);
    auto node = std::make_unique<LdapMessageNode>();
    node->magic = LdapMessageNode::kEntryMagic;
    node->owner = result.get();
    // Taken before the push, so it equals the entry's position; ldap_next_entry and
    // ldap_count_entries rely on that.
    node->index = result->entries.size();
    node->entry = std::move(entry);
    result->entries.push_back(std::move(node));
  }
  *res = result.release();
  // The answer has already been handed over, so a caller that gets a server error must also free
  // it with ldap_msgfree.
  return code == LDAP_SUCCESS ? ld->succeed() : ld->fail(code, answer.message);
}

// Finds an attribute by name without regard to case. Null for a missing name or a handle that is
// not an entry; otherwise the pointer stays inside the answer.
const LdapAttribute *findAttribute(const LdapMessageNode *entry, const char *name) {
  if (!entry || !entry->isEntry() || !name)
    return nullptr;
  for (const auto &attribute : entry->entry.attributes)
    if (strcasecmp(attribute.name.c_str(), name) == 0)
      return &attribute;
  return nullptr;
}

} // namespace

} // namespace platform::directory

using namespace platform::directory;

// Connects at once, so an unreachable server shows here as null with the reason in
// LdapGetLastError.
LDAP *ldap_open(const char *HostName, ULONG PortNumber) {
  LdapSession *session = newSession(HostName, PortNumber);
  if (!session)
    return nullptr;
  if (session->connect() != LDAP_SUCCESS) {
    // Copied out first because the session that holds the code is about to be deleted.
    ULONG code = session->lastError;
    delete session;
    tLastError = code;
    return nullptr;
  }
  return session;
}

// Checks only the host list and port. An unreachable server shows up later, at the first call that
// needs the connection.
LDAP *ldap_init(const char *HostName, ULONG PortNumber) {
  LdapSession *session = newSession(HostName, PortNumber);
  if (session)
    tLastError = LDAP_SUCCESS;
  return session;
}

// Deletes the session and its connection, along with the strings ldap_get_option pointed to.
// Search answers hold no link to the session and still need ldap_msgfree.
ULONG ldap_unbind(LDAP *ld) {
  if (!ld) {
    tLastError = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  delete ld;
  tLastError = LDAP_SUCCESS;
  return LDAP_SUCCESS;
}

ULONG ldap_unbind_s(LDAP *ld) { return ldap_unbind(ld); }

ULONG ldap_set_option(LDAP *ld, int option, const void *invalue) {
  if (!ld) {
    tLastError = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  // Handled ahead of the null check and the int read below, because the value may be one of the
  // markers LDAP_OPT_ON and LDAP_OPT_OFF. They are compared as pointers and must not be
  // dereferenced; another pointer is read as a ULONG flag.
  if (option == LDAP_OPT_REFERRALS) {
    if (invalue == LDAP_OPT_OFF || invalue == LDAP_OPT_ON)
      ld->referrals = invalue == LDAP_OPT_ON;
    else
      ld->referrals = *static_cast<const ULONG *>(invalue) != 0;
    return ld->succeed();
  }
  if (!invalue)
    return ld->fail(LDAP_PARAM_ERROR);
  int value = *static_cast<const int *>(invalue);
  switch (option) {
  // Negative limits are stored as 0, which means none.
  case LDAP_OPT_TIMELIMIT: ld->timeLimit = value < 0 ? 0 : value; return ld->succeed();
  case LDAP_OPT_SIZELIMIT: ld->sizeLimit = value < 0 ? 0 : value; return ld->succeed();
  case LDAP_OPT_DEREF:
    if (value < LDAP_DEREF_NEVER || value > LDAP_DEREF_ALWAYS)
      return ld->fail(LDAP_PARAM_ERROR);
    ld->deref = value;
    return ld->succeed();
  case LDAP_OPT_PROTOCOL_VERSION:
    if (value != LDAP_VERSION2 && value != LDAP_VERSION3)
      return ld->fail(LDAP_PARAM_ERROR);
    ld->version = value; // the wire protocol is always version 3
    return ld->succeed();
  // An option not handled here is refused, so the caller learns that it had no effect.
  default: return ld->fail(LDAP_PARAM_ERROR);
  }
}

// A successful read leaves the last error alone, so a caller can fetch the error number and then
// its text for the same failure.
ULONG ldap_get_option(LDAP *ld, int option, void *outvalue) {
  if (!ld || !outvalue) {
    tLastError = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  switch (option) {
  case LDAP_OPT_TIMELIMIT: *static_cast<int *>(outvalue) = ld->timeLimit; return LDAP_SUCCESS;
  case LDAP_OPT_SIZELIMIT: *static_cast<int *>(outvalue) = ld->sizeLimit; return LDAP_SUCCESS;
  case LDAP_OPT_DEREF: *static_cast<int *>(outvalue) = ld->deref; return LDAP_SUCCESS;
  case LDAP_OPT_PROTOCOL_VERSION: *static_cast<int *>(outvalue) = ld->version; return LDAP_SUCCESS;
  case LDAP_OPT_REFERRALS:
    *static_cast<ULONG *>(outvalue) = ld->referrals ? 1 : 0;
    return LDAP_SUCCESS;
  case LDAP_OPT_HOST_NAME:
    // Before a connection no host has answered, so the first listed one is named; connect later
    // overwrites it. A serverless session gives an empty string. The pointer belongs to the
    // session and must not be freed.
    if (ld->hostName.empty() && !ld->hosts.empty())
      ld->hostName = ld->hosts.front().host;
    *static_cast<char **>(outvalue) = ld->hostName.data();
    return LDAP_SUCCESS;
  case LDAP_OPT_ERROR_NUMBER:
    *static_cast<int *>(outvalue) = static_cast<int>(ld->lastError);
    return LDAP_SUCCESS;
  case LDAP_OPT_ERROR_STRING:
    *static_cast<char **>(outvalue) = ld->errorString.data();
    return LDAP_SUCCESS;
  default: return ld->fail(LDAP_PARAM_ERROR);
  }
}

ULONG ldap_bind_s(LDAP *ld, const char *dn, const char *cred, ULONG method) {
  if (!ld) {
    tLastError = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  // Comes before the method is looked at, so an unsupported method on a dead server reports the
  // connection failure.
  if (ULONG code = ensureConnected(ld); code != LDAP_SUCCESS)
    return code;
  switch (method) {
  case LDAP_AUTH_SIMPLE: return ld->simpleBind(dn ? dn : "", cred ? cred : "");
  case LDAP_AUTH_NTLM:
  case LDAP_AUTH_NEGOTIATE:
    // These methods bind as the current user. Explicit credentials are refused, because ignoring
    // them would bind the caller under another identity than the one asked for.
    if ((dn && *dn) || cred)
      return ld->fail(LDAP_AUTH_METHOD_NOT_SUPPORTED);
    return ld->currentUserBind();
  default: return ld->fail(LDAP_AUTH_METHOD_NOT_SUPPORTED);
  }
}

ULONG ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd) {
  return ldap_bind_s(ld, dn, passwd, LDAP_AUTH_SIMPLE);
}

ULONG ldap_search_s(LDAP *ld, const char *base, ULONG scope, const char *filter, char **attrs,
                    ULONG attrsonly, LDAPMessage **res) {
  return searchCommon(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, 0, res);
}

// The given timeout replaces the session's time limit for this search; a null one leaves the
// session's in force.
ULONG ldap_search_st(LDAP *ld, const char *base, ULONG scope, const char *filter, char **attrs,
                     ULONG attrsonly, l_timeval *timeout, LDAPMessage **res) {
  return searchCommon(ld, base, scope, filter, attrs, attrsonly, nullptr, timeout, 0, res);
}

// Client controls are ignored and server controls are only checked for critical ones. A size limit
// of 0 falls back to the session's.
ULONG ldap_search_ext_s(LDAP *ld, const char *base, ULONG scope, const char *filter, char **attrs,
                        ULONG attrsonly, PLDAPControlA *ServerControls,
                        PLDAPControlA * /*ClientControls*/, l_timeval *timeout, ULONG SizeLimit,
                        LDAPMessage **res) {
  return searchCommon(ld, base, scope, filter, attrs, attrsonly, ServerControls, timeout, SizeLimit,
                      res);
}

// Copies all the changes into plain values before connecting, so a malformed one is refused with
// nothing sent, and then passes them to the backend as one request.
ULONG ldap_modify_s(LDAP *ld, const char *dn, LDAPModA *mods[]) {
  if (!ld || !dn || !mods) {
    tLastError = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  std::vector<LdapModification> changes;
  for (LDAPModA **m = mods; *m; ++m) {
    LdapModification change;
    // Removes the flag that tells how the values are stored, leaving the operation:
    // LDAP_MOD_REPLACE with LDAP_MOD_BVALUES is 0x82 and becomes 2.
    change.operation = static_cast<int>((*m)->mod_op & ~static_cast<ULONG>(LDAP_MOD_BVALUES));
    if (change.operation > LDAP_MOD_REPLACE || !(*m)->mod_type)
      return ld->fail(LDAP_PARAM_ERROR);
    change.attribute = (*m)->mod_type;
    // The flag selects the union member to read: counted bytes, which may contain NULs, or strings
    // that end at the first NUL. A null list gives a change without values.
    if ((*m)->mod_op & LDAP_MOD_BVALUES) {
      for (berval **v = (*m)->mod_vals.modv_bvals; v && *v; ++v)
        change.values.emplace_back((*v)->bv_val, (*v)->bv_len);
    } else {
      for (char **v = (*m)->mod_vals.modv_strvals; v && *v; ++v)
        change.values.emplace_back(*v);
    }
    changes.push_back(std::move(change));
  }
  if (ULONG code = ensureConnected(ld); code != LDAP_SUCCESS)
    return code;
  ULONG code = ld->connection->modify(dn, changes);
  return code == LDAP_SUCCESS ? ld->succeed() : ld->fail(code);
}

// For an answer, the number of entries; for an entry, those from it to the end. With 5 entries,
// the one at index 2 gives 3.
ULONG ldap_count_entries(LDAP * /*ld*/, LDAPMessage *res) {
  if (!res)
    return 0;
  if (res->isResult())
    return static_cast<ULONG>(res->entries.size());
  if (res->isEntry())
    return static_cast<ULONG>(res->owner->entries.size() - res->index);
  return 0;
}

LDAPMessage *ldap_first_entry(LDAP * /*ld*/, LDAPMessage *res) {
  if (!res || !res->isResult() || res->entries.empty())
    return nullptr;
  return res->entries.front().get();
}

// Steps by the stored index in the owning answer; null after the last entry. The entry returned
// still belongs to the answer.
LDAPMessage *ldap_next_entry(LDAP * /*ld*/, LDAPMessage *entry) {
  if (!entry || !entry->isEntry())
    return nullptr;
  size_t next = entry->index + 1;
  return next < entry->owner->entries.size() ? entry->owner->entries[next].get() : nullptr;
}

// The text is a copy that outlives the answer; the caller frees it with ldap_memfree.
char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
  if (!entry || !entry->isEntry()) {
    if (ld)
      ld->fail(LDAP_PARAM_ERROR);
    return nullptr;
  }
  return duplicate(entry->entry.dn);
}

// Starts a walk over the attribute names. An entry without attributes gives null but still sets
// the cursor, so the caller must pass it to ber_free in that case too.
char *ldap_first_attribute(LDAP * /*ld*/, LDAPMessage *entry, BerElement **ptr) {
  if (ptr)
    *ptr = nullptr;
  if (!entry || !entry->isEntry() || !ptr)
    return nullptr;
  auto *cursor = new (std::nothrow) LdapAttributeCursor;
  if (!cursor)
    return nullptr;
  cursor->entry = entry;
  *ptr = cursor;
  return ldap_next_attribute(nullptr, entry, cursor);
}

char *ldap_next_attribute(LDAP * /*ld*/, LDAPMessage *entry, BerElement *ptr) {
  // A cursor works only with the entry it was made for; with another, its position would mean
  // nothing.
  if (!entry || !ptr || ptr->entry != entry)
    return nullptr;
  const auto &attributes = entry->entry.attributes;
  if (ptr->next >= attributes.size())
    return nullptr;
  return duplicate(attributes[ptr->next++].name);
}

void ldap_memfree(char *block) { std::free(block); }

void ber_free(BerElement *ber, int /*freebuf*/) { delete ber; }

// Null both for a missing attribute and for one that came without values, as after a search for
// names only. The caller frees the block with ldap_value_free.
char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr) {
  const LdapAttribute *attribute = findAttribute(entry, attr);
  if (!attribute || attribute->values.empty()) {
    if (ld)
      ld->fail(LDAP_NO_SUCH_ATTRIBUTE);
    else
      tLastError = LDAP_NO_SUCH_ATTRIBUTE;
    return nullptr;
  }
  // One block: the pointer array, then each value with a NUL after it.
  size_t count = attribute->values.size();
  // With 8-byte pointers, the values "ab" and "cde" need 3 * 8 bytes for the pointers and 3 + 4
  // for the texts, 31 in all.
  size_t bytes = (count + 1) * sizeof(char *);
  for (const auto &value : attribute->values)
    bytes += value.size() + 1;
  auto *block = static_cast<char **>(std::malloc(bytes));
  if (!block) {
    tLastError = LDAP_NO_MEMORY;
    return nullptr;
  }
  char *text = reinterpret_cast<char *>(block + count + 1);
  for (size_t i = 0; i < count; ++i) {
    const auto &value = attribute->values[i];
    block[i] = text;
    std::memcpy(text, value.data(), value.size());
    // A value with a NUL inside looks cut short in this form; ldap_get_values_len gives its full
    // length.
    text[value.size()] = '\0';
    text += value.size() + 1;
  }
  // The end mark that ldap_count_values looks for.
  block[count] = nullptr;
  return block;
}

berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr) {
  const LdapAttribute *attribute = findAttribute(entry, attr);
  if (!attribute || attribute->values.empty()) {
    if (ld)
      ld->fail(LDAP_NO_SUCH_ATTRIBUTE);
    else
      tLastError = LDAP_NO_SUCH_ATTRIBUTE;
    return nullptr;
  }
  size_t count = attribute->values.size();
  // One block again: the pointers, then the berval records, then the bytes. The records come
  // before the bytes because they need pointer alignment, which text of odd length would break.
  size_t bytes = (count + 1) * sizeof(berval *) + count * sizeof(berval);
  for (const auto &value : attribute->values)
    bytes += value.size() + 1;
  auto *block = static_cast<berval **>(std::malloc(bytes));
  if (!block) {
    tLastError = LDAP_NO_MEMORY;
    return nullptr;
  }
  auto *records = reinterpret_cast<berval *>(block + count + 1);
  char *data = reinterpret_cast<char *>(records + count);
  for (size_t i = 0; i < count; ++i) {
    const auto &value = attribute->values[i];
    // The length leaves out the NUL that is added after the bytes.
    records[i].bv_len = static_cast<ULONG>(value.size());
    records[i].bv_val = data;
    std::memcpy(data, value.data(), value.size());
    data[value.size()] = '\0';
    data += value.size() + 1;
    block[i] = &records[i];
  }
  block[count] = nullptr;
  return block;
}

ULONG ldap_count_values(char **vals) {
  ULONG count = 0;
  for (char **v = vals; v && *v; ++v)
    ++count;
  return count;
}

ULONG ldap_count_values_len(berval **vals) {
  ULONG count = 0;
  for (berval **v = vals; v && *v; ++v)
    ++count;
  return count;
}

// One free releases the pointers and the texts together, so single values must not be freed.
ULONG ldap_value_free(char **vals) {
  std::free(vals);
  return LDAP_SUCCESS;
}

ULONG ldap_value_free_len(berval **vals) {
  std::free(vals);
  return LDAP_SUCCESS;
}

// An entry passed here is ignored, because its answer owns it; freeing the answer frees its
// entries.
ULONG ldap_msgfree(LDAPMessage *res) {
  if (res && res->isResult())
    delete res;
  return LDAP_SUCCESS;
}

ULONG LdapGetLastError() { return tLastError; }

// Returns constant text, which the caller must neither change nor free. The cast only fits the
// Windows signature.
char *ldap_err2string(ULONG err) {
  struct Text {
    ULONG code;
    const char *text;
  };
  static const Text kTexts[] = {
      {LDAP_SUCCESS, "Success"},
      {LDAP_OPERATIONS_ERROR, "Operations Error"},
      {LDAP_PROTOCOL_ERROR, "Protocol Error"},
      {LDAP_TIMELIMIT_EXCEEDED, "Timelimit Exceeded"},
      {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit Exceeded"},
      {LDAP_COMPARE_FALSE, "Compare False"},
      {LDAP_COMPARE_TRUE, "Compare True"},
      {LDAP_AUTH_METHOD_NOT_SUPPORTED, "Auth Method Not Supported"},
      {LDAP_STRONG_AUTH_REQUIRED, "Strong Auth Required"},
      {LDAP_PARTIAL_RESULTS, "Partial Results"},
      {LDAP_REFERRAL, "Referral"},
      {LDAP_ADMIN_LIMIT_EXCEEDED, "Admin Limit Exceeded"},
      {LDAP_UNAVAILABLE_CRIT_EXTENSION, "Unavailable Critical Extension"},
      {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality Required"},
      {LDAP_SASL_BIND_IN_PROGRESS, "SASL Bind In Progress"},
      {LDAP_NO_SUCH_ATTRIBUTE, "No Such Attribute"},
      {LDAP_UNDEFINED_TYPE, "Undefined Type"},
      {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate Matching"},
      {LDAP_CONSTRAINT_VIOLATION, "Constraint Violation"},
      {LDAP_ATTRIBUTE_OR_VALUE_EXISTS, "Attribute Or Value Exists"},
      {LDAP_INVALID_SYNTAX, "Invalid Syntax"},
      {LDAP_NO_SUCH_OBJECT, "No Such Object"},
      {LDAP_ALIAS_PROBLEM, "Alias Problem"},
      {LDAP_INVALID_DN_SYNTAX, "Invalid DN Syntax"},
      {LDAP_IS_LEAF, "Is Leaf"},
      {LDAP_ALIAS_DEREF_PROBLEM, "Alias Deref Problem"},
      {LDAP_INAPPROPRIATE_AUTH, "Inappropriate Authentication"},
      {LDAP_INVALID_CREDENTIALS, "Invalid Credentials"},
      {LDAP_INSUFFICIENT_RIGHTS, "Insufficient Rights"},
      {LDAP_BUSY, "Busy"},
      {LDAP_UNAVAILABLE, "Unavailable"},
      {LDAP_UNWILLING_TO_PERFORM, "Unwilling To Perform"},
      {LDAP_LOOP_DETECT, "Loop Detected"},
      {LDAP_SORT_CONTROL_MISSING, "Sort Control Missing"},
      {LDAP_OFFSET_RANGE_ERROR, "Index range error"},
      {LDAP_NAMING_VIOLATION, "Naming Violation"},
      {LDAP_OBJECT_CLASS_VIOLATION, "Object Class Violation"},
      {LDAP_NOT_ALLOWED_ON_NONLEAF, "Not allowed on Non-leaf"},
      {LDAP_NOT_ALLOWED_ON_RDN, "Not allowed on RDN"},
      {LDAP_ALREADY_EXISTS, "Already Exists"},
      {LDAP_NO_OBJECT_CLASS_MODS, "No Object Class Mods"},
      {LDAP_RESULTS_TOO_LARGE, "Results Too Large"},
      {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects Multiple DSAs"},
      {LDAP_VIRTUAL_LIST_VIEW_ERROR, "Virtual List View error"},
      {LDAP_OTHER, "Other"},
      {LDAP_SERVER_DOWN, "Server Down"},
      {LDAP_LOCAL_ERROR, "Local Error"},
      {LDAP_ENCODING_ERROR, "Encoding Error"},
      {LDAP_DECODING_ERROR, "Decoding Error"},
      {LDAP_TIMEOUT, "Timeout"},
      {LDAP_AUTH_UNKNOWN, "Auth Unknown"},
      {LDAP_FILTER_ERROR, "Filter Error"},
      {LDAP_USER_CANCELLED, "User Cancelled"},
      {LDAP_PARAM_ERROR, "Parameter Error"},
      {LDAP_NO_MEMORY, "No Memory"},
      {LDAP_CONNECT_ERROR, "Can't connect to the LDAP server"},
      {LDAP_NOT_SUPPORTED, "Not Supported by this version of the LDAP protocol"},
      {LDAP_CONTROL_NOT_FOUND, "Control not found"},
      {LDAP_NO_RESULTS_RETURNED, "No result present in message"},
      {LDAP_MORE_RESULTS_TO_RETURN, "More results returned"},
      {LDAP_CLIENT_LOOP, "Loop while handling referrals"},
      {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral hop limit exceeded"},
  };
  for (const auto &entry : kTexts)
    if (entry.code == err)
      return const_cast<char *>(entry.text);
  // Reached by codes missing from the table, so the result is not null and can be joined into
  // diagnostics.
  return const_cast<char *>("Unknown error");
}
