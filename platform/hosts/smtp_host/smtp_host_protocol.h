// platform/hosts/smtp_host/smtp_host_protocol.h - what the milter front and the sink worker exchange
//
// The SMTP host runs its sinks in a worker process, so that a sink that crashes takes
// only the worker with it. The front sends each message as a request (an id, the
// envelope, the whole content) and the worker answers with the same id: unchanged, or
// changed with the new content. Frames are a 32-bit little-endian length followed by
// that many bytes; numbers inside are little-endian, texts and byte blocks are a 32-bit
// length and their bytes.
// Failures: decoding gives E_INVALIDARG for a frame that is short, long or malformed;
//   frame reads give HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) at the end of the stream,
//   E_INVALIDARG for a frame over the cap, and the errno's code otherwise.
// Security: the worker trusts only its parent's socket; every length read is checked
//   against the frame and the cap before it is used.
#pragma once

#include "platform/base/result.h"
#include "platform/smtp/mail_message.h"

#include <cstdint>
#include <span>
#include <vector>

namespace platform::hosts::smtp {

struct SinkRequest {
  std::uint64_t id = 0;
  std::string queueId; // the transport's id of the message, for log lines
  platform::smtp::MailEnvelope envelope;
  std::vector<BYTE> content;
};

enum class SinkOutcome : std::uint8_t { Unchanged = 0, Changed = 1 };

struct SinkResponse {
  std::uint64_t id = 0;
  SinkOutcome outcome = SinkOutcome::Unchanged;
  std::vector<BYTE> content; // the new content when Changed
};

std::vector<BYTE> encodeRequest(const SinkRequest& request);
Result<SinkRequest> decodeRequest(std::span<const BYTE> frame);
std::vector<BYTE> encodeResponse(const SinkResponse& response);
Result<SinkResponse> decodeResponse(std::span<const BYTE> frame);

// Writes one frame (looping over short writes; never raises SIGPIPE).
Result<void> writeFrame(int fd, std::span<const BYTE> payload);
// Reads one frame of at most `maxSize` bytes; blocks.
Result<std::vector<BYTE>> readFrame(int fd, size_t maxSize);

} // namespace platform::hosts::smtp
