// server/CompressionIterator.h - the walk that compresses one folder tree of a store
//
// For every folder the walk reaches it tests the folder's option word, for every
// message of a suitable folder the message tests (read-only, no attachments, shared by
// several mailboxes while young enough, signed or encrypted, a dragged document, too
// recently changed), for every attachment of a suitable message the attachment tests
// (by value, named, size and type, not part of a web page), and hands each suitable
// attachment to the in-store rewrite. It saves a changed message, keeps an unread
// message unread, counts folders, messages and attachments in the context and has the
// run log rewritten after every item. The engine abort flag stops the walk at the next
// folder or message.
// A compressed attachment counts (compressed, bytes before and after) only once its
// message is saved. The walk reads each suitable attachment and gives its compression to
// the context's compression threads; messages are written back, saved and counted in
// walk order, at most a few jobs per thread ahead, and every message of a folder before
// the walk leaves it (and before it stops for a request).
// Failures: one trace line each; a test that cannot read its properties answers "not
//   suitable"; a message whose save fails is not counted, nor are its attachments, and
//   the failure is noted in the statistics as a failed save of the store. Only the
//   rewrite's missing work folder ends the walk with a failure.
#pragma once

#include "server/AttachmentRewrite.h"
#include "server/CompressionContext.h"
#include "server/CompressionWorkers.h"

#include "common/FolderIterator.h"
#include "common/SString.h"

#include <cstddef>
#include <deque>
#include <vector>

class ServiceCompressFolder;

// The work folder setting, in the service's settings file.
inline constexpr const char *kTempFolderSection = "Settings";
inline constexpr const char *kTempFolderKey = "TempFolder";
inline constexpr int kTempFolderLength = 259;
// An attachment's properties beside its data, taken off its size before the tests.
inline constexpr LONG kAttachmentOverhead = 2500;
inline constexpr const char *kNoContentLocation = "*";

class CompressionIterator : public FolderIterator {
public:
  // Reads `TempFolder` from the settings file of `settingsDirectory` on `serverName`'s
  // share and gives it to `compressFolder` as its work folder.
  CompressionIterator(int scopeCode, const SString &serverName, const SString &siteDN,
                      const SString &settingsDirectory, ServiceCompressFolder &compressFolder);

  bool FoundFolder(LPMAPIFOLDER folder, const SString &name, const SString &parentPath) override;
  bool FoundMessage(LPMESSAGE message, LPMAPIFOLDER folder) override;
  bool FoundAttachment(LPATTACH attachment, LPMESSAGE message) override;
  bool WantsWriteAccess() override { return true; }
  using FolderIterator::FoundAttachment;
  using FolderIterator::FoundMessage;

  int CheckFolderSuitabilityForCompression(LPMAPIFOLDER folder);
  int CheckMessageSuitabilityForCompression(LPMESSAGE message);
  int CheckAttachmentSuitabilityForCompression(LPATTACH attachment);

  void SetMessageAge(LONG days) { messageAge_ = days; }
  void SetSingleInstance(LONG count, LONG ageDays) {
    singleInstanceCount_ = count;
    singleInstanceAge_ = ageDays;
  }
  // The server whose public folders are in scope (the home server of the own mailbox).
  void SetExchangeServerName(const SString &name) { serverName = name; }
  const SString &GetTempFolder() const { return tempFolder_; }

private:
  // A suitable message between its walk and its save: its attachments' jobs are with the
  // compression threads, and it is written back and counted in walk order.
  struct PendingMessage {
    platform::com::ComPtr<IMessage> message;
    LONG flags = 0;
    std::vector<AttachmentRewrite::Pending> attachments;
    std::size_t finished = 0;  // attachments written back so far, in order
    AttachmentFigures figures; // what its written attachments add once it is saved
  };

  // The engine abort flag seen: the context is marked aborted and the flag cleared.
  bool StopForAbort(const char *where);
  // Writes back what is ready, oldest message first; with `all`, everything, waiting for
  // the jobs. Waits for the oldest as long as more jobs are in flight than the limit.
  void writeBack(bool all);
  // Writes back the next attachment of `message`, waiting for its job.
  void finishNext(PendingMessage &message);
  // Saves a message whose attachments are all written back, and counts it.
  void saveMessage(PendingMessage &message);

  ServiceCompressFolder &compressFolder_;
  CompressionContext &context_;
  CompressionStatistics &statistics_;
  LONG messageAge_ = 0;
  LONG singleInstanceCount_ = kDefaultSingleInstanceCount;
  LONG singleInstanceAge_ = kDefaultSingleInstanceAge;
  SString tempFolder_;
  CompressionWorkers &workers_;
  PendingMessage current_;             // the message whose attachments are being walked
  std::deque<PendingMessage> pending_; // walked, not yet saved, oldest first
  std::size_t inFlight_ = 0;           // jobs given and not yet written back
};
