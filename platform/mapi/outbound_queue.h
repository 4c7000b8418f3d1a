// platform/mapi/outbound_queue.h - mail for outside addresses, waiting for the gateway
//
// SubmitMessage delivers to the organisation's mailboxes itself; for recipients outside
// the organisation it leaves the message in the machine's outbound queue folder
// (<machine root>/mapi/outbound) as an RFC 5322 file "<id>.eml" with MIME parts for the
// body and each attachment, beside an envelope file "<id>.env" holding one
// "MAIL FROM:<address>" line and one "RCPT TO:<address>" line per outside recipient
// (blind copies included; they are not named in the message's headers). The .eml file
// appears last, by rename, so a reader that finds it also finds its envelope and never
// a partly written message.
// Failures: listing gives the I/O error as an HRESULT.
#pragma once

#include "platform/base/result.h"

#include <string>
#include <vector>

namespace platform::mapi {

inline constexpr const char *kOutboundQueueFolder = "mapi/outbound";

// <root>/mapi/outbound; the current machine's when root is empty.
std::string outboundQueueFolder(const std::string &root = {});

struct OutboundItem {
  std::string messagePath;  // the .eml file
  std::string envelopePath; // the .env file
  std::string sender;
  std::vector<std::string> recipients;
};

// The queued messages in name order (oldest names first).
Result<std::vector<OutboundItem>> listOutbound(const std::string &root = {});

} // namespace platform::mapi
