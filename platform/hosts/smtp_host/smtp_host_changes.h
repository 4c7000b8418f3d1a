// platform/hosts/smtp_host/smtp_host_changes.h - a message as the milter sees it, and what changed
//
// The milter protocol hands a message over as its top-level headers (name, and value
// with its leading blank and any continuation lines joined by LF) and its body (CRLF
// lines). The host joins them into the content sinks see, and after a sink changed the
// content splits it again and works out the milter calls that make the MTA's copy
// match: the body whole, and per header name each occurrence changed, deleted or added.
// Applying them goes through a MilterEditor (libmilter's calls in the front), all or
// nothing as far as the MTA's copy is concerned: changes the MTA did not allow are not
// begun, and a call that fails once changes were under way is reported so that the
// message is refused for now (the client sends it again) rather than passed on half
// rewritten.
// Failures: none when splitting; content without a blank line after its headers is all
//   headers. applyChanges reports NotAllowed or Failed with the call that failed.
#pragma once

#include "platform/base/types.h"

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::hosts::smtp {

struct MilterHeader {
  std::string name;
  std::string value; // as the milter passes it: leading blank kept, continuations joined by LF
};

struct MilterMessage {
  std::vector<MilterHeader> headers;
  std::vector<BYTE> body; // CRLF lines
};

// "Name:" + value + CRLF per header (LF inside a value becomes CRLF), a CRLF, the body.
std::vector<BYTE> joinMessage(const MilterMessage& message);
MilterMessage splitMessage(std::span<const BYTE> content);
// The headers, and where the body starts (content.size() when there is none).
std::vector<MilterHeader> splitHeaders(std::span<const BYTE> content, size_t* bodyOffset);
// The message size a client declared with MAIL FROM's SIZE parameter (RFC 1870), from
// the ESMTP parameters as the MTA passes them (a NULL-ended list, which may be NULL);
// 0 when there is none or its value is not a plain decimal number that fits.
size_t declaredMessageSize(const char* const* parameters);

struct HeaderChange {
  enum class Kind { Change, Delete, Add };
  Kind kind = Kind::Change;
  std::string name;
  int index = 0;     // 1-based occurrence of the name (Change, Delete)
  std::string value; // Change, Add
};

// Changes in the order to apply them: changes, then deletions from the last occurrence
// backwards (so earlier indexes stay valid), then additions in the new order.
std::vector<HeaderChange> headerChanges(const std::vector<MilterHeader>& before,
                                        const std::vector<MilterHeader>& after);

// The MTA's side of the changes; each call answers whether the MTA took it.
class MilterEditor {
public:
  virtual ~MilterEditor() = default;
  virtual bool replaceBody(std::span<const BYTE> chunk) = 0; // one chunk of the new body
  virtual bool changeHeader(const std::string& name, int index, const std::string* value) = 0;
  virtual bool addHeader(const std::string& name, const std::string& value) = 0;
};

// What the MTA negotiated.
struct AllowedChanges {
  bool body = false;          // replace the body
  bool changeHeaders = false; // change and delete headers
  bool addHeaders = false;
};

enum class ApplyOutcome {
  Applied,    // every change made (or none was needed)
  NotAllowed, // a change the MTA did not allow: none was begun, the message is as it came
  Failed,     // a call failed once changes were under way: the MTA's copy is spoilt
};

// libmilter sends a body replacement in packets of at most 65535 bytes: a larger chunk
// would go as a full packet and a short remainder, a round of the MTA's for a byte.
inline constexpr size_t kReplaceChunk = 65535;

// Makes the MTA's message (`headers` and `body`, as collected) into `content`: the body
// first (in chunks of kReplaceChunk, an empty body as one empty chunk), then the header
// changes. `leadingSpace`: the MTA takes values with their leading blank. `failedCall`
// names the refused call or change.
ApplyOutcome applyChanges(MilterEditor& editor, const AllowedChanges& allowed,
                          const std::vector<MilterHeader>& headers, std::span<const BYTE> body,
                          std::span<const BYTE> content, bool leadingSpace,
                          std::string* failedCall);

} // namespace platform::hosts::smtp
