// platform/hosts/smtp_host/smtp_host_milter.cpp - the milter front: messages from the MTA to the sinks
//
// See the header. libmilter calls the callbacks below on one thread per SMTP session;
// each session's state hangs on its context (smfi_setpriv). The settings and the link
// are the process's one milter, set before smfi_main starts and only read after.
// Beneath: libmilter; inet_ntop.

#include "platform/hosts/smtp_host/smtp_host_milter.h"

#include "platform/base/entry_guard.h"
#include "platform/hosts/smtp_host/smtp_host_changes.h"

#include <libmilter/mfapi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::hosts::smtp {
namespace {

constexpr size_t kReplaceChunk = 65536;
constexpr char kFilterName[] = "smtp_host";

struct Milter {
  const MilterSettings* settings = nullptr;
  WorkerLink* link = nullptr;
};

Milter& milter() {
  static Milter instance;
  return instance;
}

struct Session {
  bool leadingSpace = false; // header values come with their leading blank
  bool quietHeaders = false; // the MTA expects no reply to each header
  bool quietBody = false;    // nor to each body chunk
  std::string clientAddress;
  std::string helo;
  // The message under way.
  std::string sender;
  std::string authenticatedUser;
  std::vector<std::string> recipients;
  MilterMessage message;
  size_t size = 0;
  bool oversized = false;

  void startMessage() {
    sender.clear();
    authenticatedUser.clear();
    recipients.clear();
    message = MilterMessage{};
    size = 0;
    oversized = false;
  }
  void count(size_t bytes) {
    size += bytes;
    if (size > milter().settings->maxMessage && !oversized) {
      oversized = true;
      message = MilterMessage{}; // no need to keep what will not be looked at
    }
  }
};

Session* sessionOf(SMFICTX* ctx) { return static_cast<Session*>(smfi_getpriv(ctx)); }

Session* ensureSession(SMFICTX* ctx) {
  if (Session* s = sessionOf(ctx))
    return s;
  auto* s = new Session();
  smfi_setpriv(ctx, s);
  return s;
}

std::string symbol(SMFICTX* ctx, const char* name) {
  const char* value = smfi_getsymval(ctx, const_cast<char*>(name));
  return value ? std::string(value) : std::string();
}

std::string withoutBrackets(const char* address) {
  std::string text = address ? address : "";
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
    return text.substr(1, text.size() - 2);
  return text;
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (!address)
    return {};
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  else if (address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  return text;
}

// Runs a callback body under the entry guard; the MTA always hears "continue".
template <typename Body> sfsistat guarded(const char* entry, Body&& body) {
  platform::guardEntry(entry, [&] {
    body();
    return S_OK;
  });
  return SMFIS_CONTINUE;
}

sfsistat onNegotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps, unsigned long,
                     unsigned long, unsigned long* wantActions, unsigned long* wantSteps,
                     unsigned long* want2, unsigned long* want3) {
  // Headers and body chunks are only collected, so replies to them would be round
  // trips for nothing.
  *wantActions = actions & (SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY);
  *wantSteps = steps & (SMFIP_HDR_LEADSPC | SMFIP_NR_HDR | SMFIP_NR_BODY);
  *want2 = 0;
  *want3 = 0;
  return guarded("milter negotiate", [&] {
    Session* s = ensureSession(ctx);
    s->leadingSpace = (*wantSteps & SMFIP_HDR_LEADSPC) != 0;
    s->quietHeaders = (*wantSteps & SMFIP_NR_HDR) != 0;
    s->quietBody = (*wantSteps & SMFIP_NR_BODY) != 0;
  });
}

sfsistat onConnect(SMFICTX* ctx, char* hostname, _SOCK_ADDR* address) {
  return guarded("milter connect", [&] {
    Session* s = ensureSession(ctx);
    s->clientAddress = addressText(address);
    if (s->clientAddress.empty() && hostname)
      s->clientAddress = hostname;
  });
}

sfsistat onHelo(SMFICTX* ctx, char* name) {
  return guarded("milter helo", [&] { ensureSession(ctx)->helo = name ? name : ""; });
}

sfsistat onMailFrom(SMFICTX* ctx, char** argv) {
  return guarded("milter envfrom", [&] {
    Session* s = ensureSession(ctx);
    s->startMessage();
    s->sender = withoutBrackets(argv ? argv[0] : nullptr);
    s->authenticatedUser = symbol(ctx, "{auth_authen}");
  });
}

sfsistat onRecipient(SMFICTX* ctx, char** argv) {
  return guarded("milter envrcpt", [&] {
    ensureSession(ctx)->recipients.push_back(withoutBrackets(argv ? argv[0] : nullptr));
  });
}

sfsistat onHeader(SMFICTX* ctx, char* name, char* value) {
  sfsistat reply = guarded("milter header", [&] {
    Session* s = ensureSession(ctx);
    std::string text = value ? value : "";
    if (!s->leadingSpace)
      text.insert(0, " ");
    s->count(std::strlen(name ? name : "") + text.size() + 3);
    if (!s->oversized)
      s->message.headers.push_back({name ? name : "", std::move(text)});
  });
  Session* s = sessionOf(ctx);
  return s && s->quietHeaders ? SMFIS_NOREPLY : reply;
}

sfsistat onBody(SMFICTX* ctx, unsigned char* chunk, size_t length) {
  sfsistat reply = guarded("milter body", [&] {
    Session* s = ensureSession(ctx);
    s->count(length);
    if (!s->oversized)
      s->message.body.insert(s->message.body.end(), chunk, chunk + length);
  });
  Session* s = sessionOf(ctx);
  return s && s->quietBody ? SMFIS_NOREPLY : reply;
}

// Hands the MTA the new body in chunks (an empty body as one empty chunk).
bool replaceBody(SMFICTX* ctx, std::vector<BYTE>& body) {
  size_t done = 0;
  do {
    size_t size = std::min(kReplaceChunk, body.size() - done);
    if (smfi_replacebody(ctx, body.data() + done, static_cast<int>(size)) != MI_SUCCESS)
      return false;
    done += size;
  } while (done < body.size());
  return true;
}

void applyChanges(SMFICTX* ctx, const Session& session, const std::string& queueId,
                  const std::vector<BYTE>& content) {
  MilterMessage after = splitMessage(content);
  if (after.body != session.message.body && !replaceBody(ctx, after.body)) {
    platform::diagnostic("smtp_host: " + queueId +
                         ": the MTA refused the new body; the message goes on as it came");
    return;
  }
  for (const HeaderChange& change : headerChanges(session.message.headers, after.headers)) {
    std::string name = change.name;
    std::string value = change.value;
    if (!session.leadingSpace && !value.empty() && (value[0] == ' ' || value[0] == '\t'))
      value.erase(0, 1);
    int rc = MI_SUCCESS;
    switch (change.kind) {
    case HeaderChange::Kind::Change:
      rc = smfi_chgheader(ctx, name.data(), change.index, value.data());
      break;
    case HeaderChange::Kind::Delete:
      rc = smfi_chgheader(ctx, name.data(), change.index, nullptr);
      break;
    case HeaderChange::Kind::Add:
      rc = smfi_addheader(ctx, name.data(), value.data());
      break;
    }
    if (rc != MI_SUCCESS)
      platform::diagnostic("smtp_host: " + queueId + ": the MTA refused a change of header " + name);
  }
}

sfsistat onEndOfMessage(SMFICTX* ctx) {
  return guarded("milter eom", [&] {
    Session* s = ensureSession(ctx);
    std::string queueId = symbol(ctx, "i");
    if (s->oversized) {
      platform::diagnostic("smtp_host: " + queueId + ": larger than " +
                           std::to_string(milter().settings->maxMessage) +
                           " bytes, passed on without the sinks");
      return;
    }
    SinkRequest request;
    request.queueId = queueId;
    request.envelope.sender = s->sender;
    request.envelope.recipients = s->recipients;
    request.envelope.clientAddress = s->clientAddress;
    request.envelope.heloDomain = s->helo;
    request.envelope.authenticatedUser = s->authenticatedUser;
    request.envelope.trustedOrigin = platform::smtp::isTrustedOrigin(
        s->authenticatedUser, s->clientAddress, milter().settings->internalNetworks);
    request.content = joinMessage(s->message);
    std::optional<std::vector<BYTE>> changed = milter().link->process(std::move(request));
    if (changed)
      applyChanges(ctx, *s, queueId, *changed);
  });
}

sfsistat onAbort(SMFICTX* ctx) {
  return guarded("milter abort", [&] { ensureSession(ctx)->startMessage(); });
}

sfsistat onClose(SMFICTX* ctx) {
  return guarded("milter close", [&] {
    std::unique_ptr<Session> session(sessionOf(ctx));
    smfi_setpriv(ctx, nullptr);
  });
}

} // namespace

int runMilter(const MilterSettings& settings, WorkerLink& link) {
  milter().settings = &settings;
  milter().link = &link;
  struct smfiDesc description {};
  description.xxfi_name = const_cast<char*>(kFilterName);
  description.xxfi_version = SMFI_VERSION;
  description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY;
  description.xxfi_connect = onConnect;
  description.xxfi_helo = onHelo;
  description.xxfi_envfrom = onMailFrom;
  description.xxfi_envrcpt = onRecipient;
  description.xxfi_header = onHeader;
  description.xxfi_body = onBody;
  description.xxfi_eom = onEndOfMessage;
  description.xxfi_abort = onAbort;
  description.xxfi_close = onClose;
  description.xxfi_negotiate = onNegotiate;
  std::string connection = settings.connection;
  if (smfi_setconn(connection.data()) != MI_SUCCESS || smfi_register(description) != MI_SUCCESS ||
      smfi_opensocket(true) != MI_SUCCESS) {
    platform::diagnostic("smtp_host: " + connection + ": the milter socket does not open");
    return 1;
  }
  // libmilter takes the stop signals in a thread of its own (sigwait); every other
  // thread, the link's reader included, must keep them blocked or one of them would
  // take the default action and end the process without a clean stop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGHUP, SIGINT, SIGTERM})
    sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (auto started = link.start(); !started) {
    platform::diagnostic("smtp_host: the sink worker does not start: " + started.detail());
    return 1;
  }
  int rc = smfi_main();
  link.stop();
  return rc == MI_SUCCESS ? 0 : 1;
}

} // namespace platform::hosts::smtp
