// fuzz/worker_frame.cpp - the frames between the milter front and its sink worker
//
// Each input is one frame's bytes (without the length before them), read both ways:
// - as a request, the way the worker reads it: whole; from its first bytes, as it
//   arrives, at a few cuts; and by the worker's own reader from a descriptor, its
//   content spooled. Whole and as it arrives must agree (a head read from a start is
//   the head of the whole, a start refused is a frame refused), the reader must give
//   what the whole read gives, and a request read must be written again as the same
//   bytes;
// - as an answer, the way the front reads it, which must be written again the same.
// Failures: any disagreement aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/hosts/smtp_host/smtp_host_protocol.h"

#include "platform/base/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace platform::hosts::smtp;

constexpr size_t kMaxFrame = 1 << 20;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "worker_frame", what, detail);
}

bool sameHead(const SinkRequest &a, const SinkRequest &b) {
  const auto &x = a.envelope;
  const auto &y = b.envelope;
  return a.id == b.id && a.queueId == b.queueId && x.sender == y.sender &&
         x.recipients == y.recipients && x.clientAddress == y.clientAddress &&
         x.heloDomain == y.heloDomain && x.authenticatedUser == y.authenticatedUser &&
         x.trustedOrigin == y.trustedOrigin;
}

// A descriptor that reads as the link would: the length, then the frame.
platform::UniqueFd linkHolding(std::span<const BYTE> frame) {
  platform::UniqueFd fd(::memfd_create("worker_frame", MFD_CLOEXEC));
  check(fd.get() >= 0, "no memory file");
  BYTE length[4];
  for (int i = 0; i < 4; ++i)
    length[i] = static_cast<BYTE>(frame.size() >> (8 * i));
  check(::write(fd.get(), length, 4) == 4 &&
            ::write(fd.get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) &&
            ::lseek(fd.get(), 0, SEEK_SET) == 0,
        "the memory file cannot be written");
  return fd;
}

std::vector<BYTE> spooled(const platform::smtp::SpoolFile &spool) {
  std::vector<BYTE> bytes(static_cast<size_t>(spool.size()));
  auto got = spool.readAt(0, bytes);
  check(got.ok() && *got == bytes.size(), "a spool cannot be read back");
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzing::scratchMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::span<const BYTE> frame(data, size);
  const std::vector<BYTE> bytes(frame.begin(), frame.end());

  auto whole = decodeRequest(frame);
  if (whole)
    check(encodeRequest(*whole) == bytes, "a request is not written again the same");
  const size_t cuts[] = {0, 1, 9, size / 2, size - (size > 0), size * (size ? data[0] : 0) / 256};
  for (size_t cut : cuts) {
    auto head = decodeRequestHead(frame.first(cut), size);
    if (!head) {
      check(!whole, "a start refused, the whole frame read:", std::to_string(cut));
    } else if (*head) {
      check(whole.ok(), "a head read from a start, the whole frame refused:", std::to_string(cut));
      check(sameHead((*head)->request, *whole) &&
                (*head)->contentOffset == size - whole->content.size(),
            "a head read from a start differs from the whole:", std::to_string(cut));
    } else {
      check(cut < size, "the whole frame read as a start");
    }
  }

  platform::UniqueFd link = linkHolding(frame);
  auto read = readRequest(link.get(), kMaxFrame, fuzzing::scratchMachine().root());
  check(read.ok() == whole.ok(), "the worker's reader and the whole read differ:", read.detail());
  if (read) {
    check(sameHead(*read, *whole), "the worker's reader gives another head");
    check(read->contentFile && spooled(*read->contentFile) == whole->content,
          "the worker's reader spools another content");
  }

  auto answer = decodeResponse(frame);
  if (answer)
    check(encodeResponse(*answer) == bytes, "an answer is not written again the same");
  return 0;
}
