// clientext/AttachmentPropertiesToRestore.h - attachment names kept while a message is read
//
// The read road changes a received attachment's names only so that the client shows
// its former name. Where the client commits what the read road changed (profiles with
// an offline store, or `AlwaysCommit`), the names the attachment had are kept here,
// one set per attachment (by its PR_RECORD_KEY), and written back when the message
// window goes: StoreAttachmentProperties and RestoreAttachmentProperties.
// The set: PR_RECORD_KEY, PR_DISPLAY_NAME, PR_ATTACH_FILENAME, PR_ATTACH_PATHNAME,
// PR_ATTACH_LONG_FILENAME, PR_ATTACH_LONG_PATHNAME, PR_ATTACH_EXTENSION,
// PR_ATTACH_MIME_TAG and PR_ATTACH_RENDERING, read in one GetProps. A property the
// attachment did not have is deleted again by the restore.
// Failures: traced; a failed attachment leaves the others to be restored. Allocates;
//   no locks (the client's UI thread).
#pragma once

#include "platform/base/types.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_interfaces.h"

#include <vector>

class AttachmentPropertiesToRestore {
public:
  // StoreAttachmentProperties: keeps the attachment's set unless one is kept for its
  // record key already. False when nothing was kept (no PR_RECORD_KEY, no readable
  // display name, or already kept).
  bool StoreAttachmentProperties(IAttach *attachment);

  // RestoreAttachmentProperties: every attachment of `message` whose display name is no
  // longer the kept one (any case) gets its kept set back and is saved; the message is
  // saved when anything was restored. The kept sets are freed. Returns the number of
  // attachments restored.
  int RestoreAttachmentProperties(IMessage *message);

  bool IsEmpty() const { return m_sets.empty(); }
  void Clear() { m_sets.clear(); }

private:
  struct StoredSet {
    std::vector<BYTE> recordKey;
    ULONG count = 0;
    platform::mapi::MapiBuffer<SPropValue> values;
  };
  const StoredSet *Find(const std::vector<BYTE> &recordKey) const;
  bool RestoreOne(IMessage *message, LONG number, const StoredSet &stored);

  std::vector<StoredSet> m_sets;
};
