// platform/hosts/smtp_host/smtp_host_milter.cpp - the milter front: messages from the MTA to the sinks
//
// See the header. libmilter calls the callbacks below on one thread per SMTP session;
// each session's state hangs on its context (smfi_setpriv). The settings and the link
// are the process's one milter, set before smfi_main starts and only read after.
// Beneath: libmilter; inet_ntop.

#include "platform/hosts/smtp_host/smtp_host_milter.h"

#include "platform/base/entry_guard.h"
#include "platform/hosts/smtp_host/smtp_host_changes.h"
#include "platform/hosts/smtp_host/smtp_host_listener.h"

#include <libmilter/mfapi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <malloc.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::hosts::smtp {
namespace {

constexpr char kFilterName[] = "smtp_host";
constexpr int kOwnMappingBytes = 128 << 10;

struct Milter {
  const MilterSettings* settings = nullptr;
  WorkerLink* link = nullptr;
  size_t maxHeld = 0;
  std::mutex mutex; // guards held
  size_t held = 0;  // memory of all messages being collected or with the sinks

  bool reserve(size_t bytes) {
    std::lock_guard lock(mutex);
    if (held + bytes > maxHeld)
      return false;
    held += bytes;
    return true;
  }
  // Counts memory already taken (a sink's answer): later reservations see it.
  void charge(size_t bytes) {
    std::lock_guard lock(mutex);
    held += bytes;
  }
  void release(size_t bytes) {
    std::lock_guard lock(mutex);
    held -= bytes;
  }
};

Milter& milter() {
  static Milter instance;
  return instance;
}

enum class PassReason { None, TooLarge, TooMuchHeld };

struct Session {
  AllowedChanges allowed;
  bool leadingSpace = false; // header values come with their leading blank
  bool quietHeaders = false; // the MTA expects no reply to each header
  bool quietBody = false;    // nor to each body chunk
  std::string clientAddress;
  std::string helo;
  // The message under way.
  std::string sender;
  std::string authenticatedUser;
  std::vector<std::string> recipients;
  std::vector<MilterHeader> headers;
  // The content as the sinks see it: the joined headers once they are all in, then the
  // body as it comes, so that the message is held once.
  std::vector<BYTE> content;
  size_t bodyOffset = 0;
  size_t declaredSize = 0; // the client's SIZE, 0 when it gave none
  size_t size = 0;
  size_t held = 0; // of the process-wide budget: header bytes and the content's capacity
  size_t contentCharged = 0; // the part of `held` that is the content's capacity
  PassReason pass = PassReason::None;

  ~Session() { releaseHeld(); }
  void releaseHeld() {
    if (held > 0)
      milter().release(std::exchange(held, 0));
    contentCharged = 0;
  }
  void startMessage() {
    sender.clear();
    authenticatedUser.clear();
    recipients.clear();
    declaredSize = 0;
    dropContent();
    size = 0;
    releaseHeld();
    pass = PassReason::None;
  }
  // The message goes on without the sinks: nothing of it is kept.
  void passOn(PassReason reason) {
    pass = reason;
    dropContent();
    releaseHeld();
  }
  // Counts what arrived; false once the message passes without the sinks.
  bool count(size_t bytes) {
    if (pass != PassReason::None)
      return false;
    size += bytes;
    if (size > milter().settings->maxMessage) {
      passOn(PassReason::TooLarge);
      return false;
    }
    return true;
  }
  // Header bytes, held in `headers` until the message ends.
  bool holdHeader(size_t bytes) {
    if (!count(bytes))
      return false;
    if (!milter().reserve(bytes)) {
      passOn(PassReason::TooMuchHeld);
      return false;
    }
    held += bytes;
    return true;
  }
  // Makes the content's buffer hold `needed` bytes, its whole capacity charged to the
  // budget before it is taken: while a buffer grows, the old one and the new are both
  // held. False when the budget has no room.
  bool reserveContent(size_t needed) {
    size_t old = content.capacity();
    if (needed <= old)
      return true;
    size_t grown = std::max({needed, 2 * old, size_t{64} << 10});
    if (grown > needed && !milter().reserve(grown))
      grown = needed; // a doubling that does not fit: just what is needed
    if (grown == needed && !milter().reserve(grown))
      return false;
    held += grown;
    content.reserve(grown); // exactly `grown`: the old buffer goes now
    milter().release(contentCharged);
    held -= contentCharged;
    contentCharged = grown;
    return true;
  }
  bool appendBody(const BYTE* chunk, size_t length) {
    if (!count(length))
      return false;
    if (!reserveContent(content.size() + length)) {
      passOn(PassReason::TooMuchHeld);
      return false;
    }
    content.insert(content.end(), chunk, chunk + length);
    return true;
  }
  // The headers are all in: the content starts with them, the body follows.
  // The buffer is made as large as the client said the message would be (when the
  // budget has room for it), so that the body arrives into it without a regrowth and
  // copy at each doubling. The MTA's own headers make the message a little larger than
  // declared, so the headers are added on top. A declared size over the cap reserves
  // nothing: such a message passes without the sinks, and a client's word alone never
  // reserves more than one message may take.
  void startBody() {
    MilterMessage head;
    head.headers = headers;
    std::vector<BYTE> joined = joinMessage(head);
    if (!reserveContent(joined.size())) {
      passOn(PassReason::TooMuchHeld);
      return;
    }
    content.assign(joined.begin(), joined.end());
    bodyOffset = content.size();
    if (declaredSize > 0 && declaredSize <= milter().settings->maxMessage)
      reserveContent(bodyOffset + declaredSize);
  }
  void dropContent() {
    std::vector<MilterHeader>().swap(headers);
    std::vector<BYTE>().swap(content);
    bodyOffset = 0;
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
    s->allowed.body = (*wantActions & SMFIF_CHGBODY) != 0;
    s->allowed.changeHeaders = (*wantActions & SMFIF_CHGHDRS) != 0;
    s->allowed.addHeaders = (*wantActions & SMFIF_ADDHDRS) != 0;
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
    s->declaredSize = argv && argv[0] ? declaredMessageSize(argv + 1) : 0;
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
    if (s->holdHeader(std::strlen(name ? name : "") + text.size() + 3))
      s->headers.push_back({name ? name : "", std::move(text)});
  });
  Session* s = sessionOf(ctx);
  return s && s->quietHeaders ? SMFIS_NOREPLY : reply;
}

sfsistat onEndOfHeaders(SMFICTX* ctx) {
  return guarded("milter eoh", [&] {
    Session* s = ensureSession(ctx);
    if (s->pass == PassReason::None)
      s->startBody();
  });
}

sfsistat onBody(SMFICTX* ctx, unsigned char* chunk, size_t length) {
  sfsistat reply = guarded("milter body", [&] {
    Session* s = ensureSession(ctx);
    s->appendBody(chunk, length);
  });
  Session* s = sessionOf(ctx);
  return s && s->quietBody ? SMFIS_NOREPLY : reply;
}

static_assert(kReplaceChunk == MILTER_CHUNK_SIZE, "one replacement chunk, one milter packet");

class LibmilterEditor final : public MilterEditor {
public:
  explicit LibmilterEditor(SMFICTX* ctx) : ctx_(ctx) {}
  bool replaceBody(std::span<const BYTE> chunk) override {
    return smfi_replacebody(ctx_, const_cast<BYTE*>(chunk.data()), static_cast<int>(chunk.size())) ==
           MI_SUCCESS;
  }
  bool changeHeader(const std::string& name, int index, const std::string* value) override {
    std::string n = name;
    std::string v = value ? *value : std::string();
    return smfi_chgheader(ctx_, n.data(), index, value ? v.data() : nullptr) == MI_SUCCESS;
  }
  bool addHeader(const std::string& name, const std::string& value) override {
    std::string n = name, v = value;
    return smfi_addheader(ctx_, n.data(), v.data()) == MI_SUCCESS;
  }

private:
  SMFICTX* ctx_;
};

sfsistat onEndOfMessage(SMFICTX* ctx) {
  sfsistat reply = SMFIS_CONTINUE;
  bool applying = false;
  HRESULT hr = platform::guardEntry("milter eom", [&] {
    Session* s = ensureSession(ctx);
    std::string queueId = symbol(ctx, "i");
    if (s->pass == PassReason::TooLarge) {
      platform::diagnostic("smtp_host: " + queueId + ": larger than " +
                           std::to_string(milter().settings->maxMessage) +
                           " bytes, passed on without the sinks");
      return S_OK;
    }
    if (s->pass == PassReason::TooMuchHeld) {
      platform::diagnostic("smtp_host: " + queueId + ": more than " +
                           std::to_string(milter().maxHeld) +
                           " bytes of messages held at once, passed on without the sinks");
      return S_OK;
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
    if (s->content.empty()) // the MTA skipped the end of the headers
      s->startBody();
    if (s->pass == PassReason::TooMuchHeld)
      return S_OK;
    size_t bodySize = s->content.size() - s->bodyOffset;
    request.content = std::move(s->content);
    std::optional<std::vector<BYTE>> changed = milter().link->process(request);
    if (!changed)
      return S_OK;
    // The sinks' answer is held until its changes are made: counted while it is.
    milter().charge(changed->capacity());
    s->held += changed->capacity();
    LibmilterEditor editor(ctx);
    std::string failedCall;
    applying = true;
    ApplyOutcome outcome = applyChanges(
        editor, s->allowed, s->headers,
        std::span<const BYTE>(request.content).last(bodySize), *changed, s->leadingSpace,
        &failedCall);
    switch (outcome) {
    case ApplyOutcome::Applied:
      break;
    case ApplyOutcome::NotAllowed:
      platform::diagnostic("smtp_host: " + queueId + ": the MTA does not allow " + failedCall +
                           "; the message goes on as it came");
      break;
    case ApplyOutcome::Failed:
      platform::diagnostic("smtp_host: " + queueId + ": the MTA refused " + failedCall +
                           " after other changes; refused for now, the client sends it again");
      reply = SMFIS_TEMPFAIL;
      break;
    }
    return S_OK;
  });
  if (FAILED(hr) && applying)
    reply = SMFIS_TEMPFAIL; // changes may be half made
  if (Session* s = sessionOf(ctx))
    s->startMessage(); // the budget is free again at once
  return reply;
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

void describeMilter(const MilterSettings& settings, WorkerLink& link, smfiDesc& description) {
  milter().settings = &settings;
  milter().link = &link;
  milter().maxHeld = std::max(settings.maxHeld, settings.maxMessage);
  description = {};
  description.xxfi_name = const_cast<char*>(kFilterName);
  description.xxfi_version = SMFI_VERSION;
  description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY;
  description.xxfi_connect = onConnect;
  description.xxfi_helo = onHelo;
  description.xxfi_envfrom = onMailFrom;
  description.xxfi_envrcpt = onRecipient;
  description.xxfi_header = onHeader;
  description.xxfi_eoh = onEndOfHeaders;
  description.xxfi_body = onBody;
  description.xxfi_eom = onEndOfMessage;
  description.xxfi_abort = onAbort;
  description.xxfi_close = onClose;
  description.xxfi_negotiate = onNegotiate;
}

int runMilter(const MilterSettings& settings, WorkerLink& link) {
  // Every message buffer is mapped on its own and unmapped when dropped: no session
  // thread's heap keeps what a large message used (a fixed threshold also stops malloc
  // from raising it after each large free).
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kOwnMappingBytes);
  struct smfiDesc description {};
  describeMilter(settings, link, description);
  std::string connection = settings.connection;
  std::set<int> before = openDescriptors();
  if (smfi_setconn(connection.data()) != MI_SUCCESS || smfi_register(description) != MI_SUCCESS ||
      smfi_opensocket(true) != MI_SUCCESS) {
    platform::diagnostic("smtp_host: " + connection + ": the milter socket does not open");
    return 1;
  }
  sendListenersAtOnce(before);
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
