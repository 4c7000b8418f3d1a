// platform/hosts/smtp_host/smtp_host_changes.h - a message as the milter sees it, and what changed
//
// The milter protocol hands a message over as its top-level headers (name, and value
// with its leading blank and any continuation lines joined by LF) and its body (CRLF
// lines). The host joins them into the content sinks see, and after a sink changed the
// content splits it again and works out the milter calls that make the MTA's copy
// match: the body whole, and per header name each occurrence changed, deleted or added.
// Failures: none; content without a blank line after its headers is all headers.
#pragma once

#include "platform/base/types.h"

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

} // namespace platform::hosts::smtp
