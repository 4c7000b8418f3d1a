// server/ResultMail.h - the mail that tells a schedule's recipients how a run went
//
// After a run the service mails the people on the address list of the schedule that
// caused it: the compression schedule's list gets a line about the batch compression
// with the run log attached, the data-collection schedule's list a line about the data
// collection. The mail is made in the Outbox of the service's own mailbox and submitted
// with "delete after submit", so the sent copy goes once it is delivered. Recipients are
// addressed by their stored entry identifier and type; no name is resolved.
// Failures: a mail that cannot be made or sent is traced ("MailResultsMAPI failed
// calling %s with error 0x%x") and dropped; a message that fails before submission is
// released unsaved and leaves nothing in the Outbox. Nothing throws.
// Threads: runs on the run thread over the service's session; holds no lock.
#pragma once

#include "common/ExtendedUserId.h"

#include "platform/mapi/mapi_interfaces.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSchedule;

inline constexpr const char* kResultMailSubject = "Plim Compression Server Results";

using ResultMailAddresses = std::vector<std::unique_ptr<ExtendedUserId>>;

// What one run leaves for its result mails.
struct RunResults {
  std::int64_t compressionStartTime = 0; // seconds since 1970 UTC, kept by the compression
  int compressionResult = 0;             // 1 every store compressed without a failure
  std::string runLogPath;                // compression.log; empty: nothing attached
  std::int64_t reportTime = 0;           // when the data collection started
  int dataCollectionResult = 0;          // 1 both reports written
  bool dataCollectionStopped = false;    // the collection ended for a service stop
};

// The body: the opening line, then the line of each task the flags name. Allocates only.
std::string ResultMailBody(bool compression, bool dataCollection, const RunResults& results);

// Composes the mail about the tasks the flags name and sends it to the schedule's
// address list through `session`; an empty list sends nothing (traced). Blocks on MAPI.
void MailResults(LPMAPISESSION session, bool compression, bool dataCollection,
                 const RunResults& results, const CSchedule& schedule);

// Makes the message in the Outbox of the session's private store, adds every address
// as a To recipient and each file as an attachment, and submits it. 1 when submitted,
// else 0 (no session, an empty list, or a failed step, each traced). Blocks on MAPI and
// on reading the files.
int MailResultsMAPI(LPMAPISESSION session, const ResultMailAddresses& addresses,
                    const std::string& subject, const std::string& body,
                    const std::vector<std::string>& attachmentPaths);
