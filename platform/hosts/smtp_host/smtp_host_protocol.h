// platform/hosts/smtp_host/smtp_host_protocol.h - what the milter front and the sink worker exchange
//
// The SMTP host runs its sinks in a worker process, so that a sink that crashes takes
// only the worker with it. The front sends each message as a request (an id, the
// envelope, the whole content) and the worker answers with the same id: unchanged, or
// changed with the new content. Frames are a 32-bit little-endian length followed by
// that many bytes; numbers inside are little-endian, texts and byte blocks are a 32-bit
// length and their bytes.
// The content is the last field of both, so that it is sent straight from the caller's
// buffer and taken over from the frame read, without a copy of its own. The worker
// side keeps contents in spool files instead: readRequest writes the content from the
// socket into a spool as it arrives, and an answer is sent from its spool.
// Failures: decoding gives E_INVALIDARG for a frame that is short, long or malformed;
//   frame reads give HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) at the end of the stream,
//   E_INVALIDARG for a frame over the cap, and the errno's code otherwise; a write past
//   its deadline gives HRESULT_FROM_WIN32(ERROR_TIMEOUT), the frame then cut short.
// Security: the worker trusts only its parent's socket; every length read is checked
//   against the frame and the cap before it is used.
#pragma once

#include "platform/base/result.h"
#include "platform/smtp/mail_message.h"
#include "platform/smtp/mail_spool.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::hosts::smtp {

struct SinkRequest {
  std::uint64_t id = 0;
  std::string queueId; // the transport's id of the message, for log lines
  platform::smtp::MailEnvelope envelope;
  std::vector<BYTE> content;
  // Set in place of `content` when the content was spooled.
  std::shared_ptr<const platform::smtp::SpoolFile> contentFile = nullptr;
};

enum class SinkOutcome : std::uint8_t { Unchanged = 0, Changed = 1 };

struct SinkResponse {
  std::uint64_t id = 0;
  SinkOutcome outcome = SinkOutcome::Unchanged;
  std::vector<BYTE> content; // the new content when Changed
  // Set in place of `content` when the new content is spooled.
  std::shared_ptr<const platform::smtp::SpoolFile> contentFile = nullptr;
};

// The content's length, wherever it is held.
size_t contentSize(const SinkRequest& request);
size_t contentSize(const SinkResponse& response);

// The frame up to the content; the content's bytes follow it (writeFrame's `tail`).
// The request's head goes with the link's own `id`.
std::vector<BYTE> encodeRequestHead(const SinkRequest& request, std::uint64_t id);
std::vector<BYTE> encodeResponseHead(const SinkResponse& response);
// Head and content in one buffer.
std::vector<BYTE> encodeRequest(const SinkRequest& request);
std::vector<BYTE> encodeResponse(const SinkResponse& response);
// A request's head read from the first bytes (`start`) of a request frame of
// `frameSize` bytes: the request without its content, and where the content starts in
// the frame. Nothing yet while `start` ends inside the head; E_INVALIDARG when the head
// is malformed, or `start` is the whole frame and holds no whole head. What the worker's
// reader decodes as the frame arrives, and decodeRequest decodes whole.
struct RequestHead {
  SinkRequest request;
  size_t contentOffset = 0;
};
Result<std::optional<RequestHead>> decodeRequestHead(std::span<const BYTE> start, size_t frameSize);
// The frame's buffer becomes the content.
Result<SinkRequest> decodeRequest(std::vector<BYTE>&& frame);
Result<SinkRequest> decodeRequest(std::span<const BYTE> frame);
Result<SinkResponse> decodeResponse(std::vector<BYTE>&& frame);
Result<SinkResponse> decodeResponse(std::span<const BYTE> frame);

using Deadline = std::chrono::steady_clock::time_point;

// Writes one frame of `payload` then `tail` (looping over short writes; never raises
// SIGPIPE). With a deadline it never blocks past it: the socket is written without
// waiting and polled for room until then.
Result<void> writeFrame(int fd, std::span<const BYTE> payload, std::span<const BYTE> tail = {},
                        std::optional<Deadline> deadline = std::nullopt);
// The same, with the tail sent from a spool (no deadline: the worker's answers).
Result<void> writeFrame(int fd, std::span<const BYTE> payload,
                        const platform::smtp::SpoolFile& tail);
// Reads one frame of at most `maxSize` bytes; blocks.
Result<std::vector<BYTE>> readFrame(int fd, size_t maxSize);
// Reads one request frame of at most `maxSize` bytes, its content written into a new
// spool below `spoolParent` (empty: the temp path) a block at a time as it arrives;
// blocks. Failures as readFrame and decodeRequest. When the spool cannot be made or
// written, the frame is still read to its end (the link stays in step) and the
// request comes without content (contentFile null), the failure logged.
Result<SinkRequest> readRequest(int fd, size_t maxSize, std::string_view spoolParent = {});

} // namespace platform::hosts::smtp
