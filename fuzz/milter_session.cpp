// fuzz/milter_session.cpp - an SMTP session as the MTA hands it to the milter front
//
// Each input is a run of libmilter's callbacks into the front, as the MTA makes them
// for what an SMTP client sent: each step is one byte naming the callback, then its
// arguments (texts ended by a NUL, a count byte before argument lists, a 16-bit
// length before a body chunk, an action byte and a 32-bit step word to negotiate). The target plays libmilter's part: it gives the
// callbacks their context (private data and macros) in place of libmilter's own. The
// front's link has no worker, so every message goes on as it came, and the front must
// never change one; a session's end frees what it held (ASan sees the rest).
// Failures: a change asked of the MTA, or a reply no callback may give, aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/hosts/smtp_host/smtp_host_link.h"
#include "platform/hosts/smtp_host/smtp_host_milter.h"

#include <libmilter/mfapi.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace platform::hosts::smtp;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "milter_session", what, detail);
}

// What libmilter keeps per connection, as far as the front asks for it.
struct Context {
  void *priv = nullptr;
  std::map<std::string, std::string> symbols;
};

Context *contextOf(SMFICTX *ctx) { return reinterpret_cast<Context *>(ctx); }

struct Front {
  MilterSettings settings;
  WorkerLink link{WorkerLink::Settings{}}; // never started: no worker
  smfiDesc callbacks{};
  Front() {
    settings.maxMessage = 32u << 10; // small, so that inputs reach the caps
    settings.maxHeld = 48u << 10;
    describeMilter(settings, link, callbacks);
  }
};

Front &front() {
  static Front *made = new Front; // its callbacks may run until the process ends
  return *made;
}

// The input, read step by step; reads past the end give nothing.
class Steps {
public:
  explicit Steps(std::string_view input) : input_(input) {}
  bool done() const { return input_.empty(); }
  std::uint8_t byte() {
    if (input_.empty())
      return 0;
    std::uint8_t b = static_cast<std::uint8_t>(input_.front());
    input_.remove_prefix(1);
    return b;
  }
  std::string text() {
    size_t end = input_.find('\0');
    std::string t(input_.substr(0, end));
    input_.remove_prefix(end == std::string_view::npos ? input_.size() : end + 1);
    return t;
  }
  std::string bytes(size_t count) {
    std::string b(input_.substr(0, count));
    input_.remove_prefix(b.size());
    return b;
  }

private:
  std::string_view input_;
};

// An argument vector (argv[0] the address, then ESMTP parameters), NULL-ended.
struct Arguments {
  std::vector<std::string> texts;
  std::vector<char *> pointers;
  explicit Arguments(Steps &steps) {
    size_t count = steps.byte() % 8;
    for (size_t i = 0; i < count; ++i)
      texts.push_back(steps.text());
    for (std::string &t : texts)
      pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  char **argv() { return pointers.data(); }
};

void expectReply(sfsistat reply, const char *callback) {
  check(reply == SMFIS_CONTINUE || reply == SMFIS_NOREPLY || reply == SMFIS_TEMPFAIL,
        "a callback gave a reply it may not give:", callback);
}

void runStep(Steps &steps, Context &context, const smfiDesc &f) {
  SMFICTX *ctx = reinterpret_cast<SMFICTX *>(&context);
  switch (steps.byte() % 12) {
  case 0: {
    unsigned long actions = steps.byte(), options = 0;
    for (int shift = 0; shift < 32; shift += 8)
      options |= static_cast<unsigned long>(steps.byte()) << shift;
    unsigned long wantActions = 0, wantSteps = 0, want2 = 0, want3 = 0;
    expectReply(f.xxfi_negotiate(ctx, actions, options, 0, 0, &wantActions, &wantSteps, &want2,
                                 &want3),
                "negotiate");
    break;
  }
  case 1: {
    std::string host = steps.text();
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    sockaddr *address = nullptr;
    switch (steps.byte() % 3) {
    case 1: {
      v4.sin_family = AF_INET;
      std::string raw = steps.bytes(4);
      std::memcpy(&v4.sin_addr, raw.data(), raw.size());
      address = reinterpret_cast<sockaddr *>(&v4);
      break;
    }
    case 2: {
      v6.sin6_family = AF_INET6;
      std::string raw = steps.bytes(16);
      std::memcpy(&v6.sin6_addr, raw.data(), raw.size());
      address = reinterpret_cast<sockaddr *>(&v6);
      break;
    }
    default: break;
    }
    expectReply(f.xxfi_connect(ctx, host.data(), address), "connect");
    break;
  }
  case 2: {
    std::string name = steps.text();
    expectReply(f.xxfi_helo(ctx, name.data()), "helo");
    break;
  }
  case 3: {
    Arguments arguments(steps);
    expectReply(f.xxfi_envfrom(ctx, arguments.argv()), "envfrom");
    break;
  }
  case 4: {
    Arguments arguments(steps);
    expectReply(f.xxfi_envrcpt(ctx, arguments.argv()), "envrcpt");
    break;
  }
  case 5: {
    std::string name = steps.text(), value = steps.text();
    expectReply(f.xxfi_header(ctx, name.data(), value.data()), "header");
    break;
  }
  case 6: expectReply(f.xxfi_eoh(ctx), "eoh"); break;
  case 7: {
    size_t length = steps.byte();
    length |= static_cast<size_t>(steps.byte()) << 8;
    std::string chunk = steps.bytes(length);
    expectReply(f.xxfi_body(ctx, reinterpret_cast<unsigned char *>(chunk.data()), chunk.size()),
                "body");
    break;
  }
  case 8: expectReply(f.xxfi_eom(ctx), "eom"); break;
  case 9: expectReply(f.xxfi_abort(ctx), "abort"); break;
  case 10: {
    std::string name = steps.text();
    context.symbols[name] = steps.text();
    break;
  }
  default:
    expectReply(f.xxfi_close(ctx), "close"); // the MTA's next connection reuses nothing
    check(context.priv == nullptr, "a closed session keeps its data");
    context.symbols.clear();
    break;
  }
}

} // namespace

// libmilter's context calls, answered from the target's own context.
extern "C" {
int smfi_setpriv(SMFICTX *ctx, void *data) {
  contextOf(ctx)->priv = data;
  return MI_SUCCESS;
}
void *smfi_getpriv(SMFICTX *ctx) { return contextOf(ctx)->priv; }
char *smfi_getsymval(SMFICTX *ctx, char *name) {
  auto &symbols = contextOf(ctx)->symbols;
  auto found = symbols.find(name ? name : "");
  return found == symbols.end() ? nullptr : found->second.data();
}
int smfi_replacebody(SMFICTX *, unsigned char *, int) {
  check(false, "the body was replaced without a worker");
  return MI_FAILURE;
}
int smfi_chgheader(SMFICTX *, char *, int, char *) {
  check(false, "a header was changed without a worker");
  return MI_FAILURE;
}
int smfi_addheader(SMFICTX *, char *, char *) {
  check(false, "a header was added without a worker");
  return MI_FAILURE;
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzing::scratchMachine();
  front();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const smfiDesc &callbacks = front().callbacks;
  Steps steps(std::string_view(reinterpret_cast<const char *>(data), size));
  Context context;
  while (!steps.done())
    runStep(steps, context, callbacks);
  expectReply(callbacks.xxfi_close(reinterpret_cast<SMFICTX *>(&context)), "close");
  check(context.priv == nullptr, "a closed session keeps its data");
  return 0;
}
