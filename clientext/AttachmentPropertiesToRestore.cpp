// clientext/AttachmentPropertiesToRestore.cpp - keeping and restoring attachment names

#include "clientext/AttachmentPropertiesToRestore.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <cstring>
#include <exception>

namespace {

using platform::com::ComPtr;
using platform::mapi::MapiBuffer;

// Keeps a copy of an attachment's naming properties and later writes it back if the display name
// has changed since. StoreAttachmentProperties reads a fixed set of nine properties and files it
// in m_sets under the record key. RestoreAttachmentProperties walks the message's attachment
// table, matches rows to sets by that key, and lets RestoreOne compare and rewrite. Storing
// therefore has to come before the names are changed, and a restore empties m_sets whatever its
// outcome.
constexpr const char *kTraceUnreadableName =
    "StoreAttachmentProperties not going to store attachment with unreadable name";
constexpr const char *kTraceAlreadyStored =
    "StoreAttachmentProperties not going to store attachment since already got data for that att";
constexpr const char *kTraceNoRecordKey =
    "StoreAttachmentProperties not going to store attachment without PR_RECORD_KEY";
constexpr const char *kTraceStored = "StoreAttachmentProperties stored properties of '%s'";
constexpr const char *kTraceRestoring = "RestoreAttachmentProperties for attachment %d found props "
                                        "modified so must be restored to orignal values";
constexpr const char *kTraceTable = "RestoreAttachmentProperties:GetAttachmentTable returned %x";
constexpr const char *kTraceOpenAttach =
    "RestoreAttachmentProperties:OpenAttach for attachment %d returned %x";
constexpr const char *kTraceReadAgain =
    "RestoreAttachmentProperties:GetProps for attachment %d returned %x";
constexpr const char *kTraceSetFailed =
    "RestoreAttachmentProperties:SetProps for attachment %d returned %x";
constexpr const char *kTraceSaveAttach =
    "RestoreAttachmentProperties:SaveChanges for attachment %d returned %x";
constexpr const char *kTraceSaveMessage =
    "RestoreAttachmentProperties:SaveChanges for the message returned %x";
constexpr const char *kTraceException = "RestoreAttachmentProperties - EXCEPTION caught! %s";

// The set, in the order it is read; PR_RECORD_KEY and PR_DISPLAY_NAME first.
SizedSPropTagArray(9, kStoredSetTags) = {
    9,
    {PR_RECORD_KEY, PR_DISPLAY_NAME, PR_ATTACH_FILENAME, PR_ATTACH_PATHNAME,
     PR_ATTACH_LONG_FILENAME, PR_ATTACH_LONG_PATHNAME, PR_ATTACH_EXTENSION, PR_ATTACH_MIME_TAG,
     PR_ATTACH_RENDERING}};
// These positions must match the first two tags of kStoredSetTags, because GetProps returns its
// values in the order of the tags asked for.
constexpr ULONG kRecordKeyIndex = 0;
constexpr ULONG kDisplayNameIndex = 1;

// SizedSPropTagArray declares a struct type of its own with the layout of SPropTagArray, so the
// MAPI calls need this cast.
LPSPropTagArray storedSetTags() { return reinterpret_cast<LPSPropTagArray>(&kStoredSetTags); }

// One GetProps of the set; false when the call itself failed (missing values come back
// as PT_ERROR entries).
HRESULT readSet(IAttach *attachment, ULONG &count, MapiBuffer<SPropValue> &values) {
  count = 0;
  HRESULT hr = attachment->GetProps(storedSetTags(), 0, &count, values.put());
  if (FAILED(hr))
    return hr;
  // A missing property makes GetProps return a warning, which FAILED does not catch, and it is
  // turned into S_OK here. Insisting on the full count lets callers index the values by tag
  // position without checking bounds.
  return count == kStoredSetTags.cValues && values ? S_OK : MAPI_E_CALL_FAILED;
}

// Frees the rows on scope exit, including when building a key vector or restoring an attachment
// throws.
struct RowSetHolder {
  explicit RowSetHolder(LPSRowSet held) : rows(held) {}
  LPSRowSet rows;
  RowSetHolder(const RowSetHolder &) = delete;
  RowSetHolder &operator=(const RowSetHolder &) = delete;
  ~RowSetHolder() { FreeProws(rows); }
};

// For a property it could not deliver, GetProps puts type PT_ERROR in the tag and an error code in
// the value, so this must be asked before the value is used.
bool isPresent(const SPropValue &value) { return PROP_TYPE(value.ulPropTag) != PT_ERROR; }

std::string displayNameOf(const SPropValue *values) {
  const SPropValue &name = values[kDisplayNameIndex];
  return isPresent(name) && name.Value.lpszA ? name.Value.lpszA : std::string();
}

} // namespace

// The set is read into a local first, so each early return drops it and leaves m_sets as it was.
bool AttachmentPropertiesToRestore::StoreAttachmentProperties(IAttach *attachment) {
  if (!attachment)
    return false;
  StoredSet stored;
  if (FAILED(readSet(attachment, stored.count, stored.values)))
    return false;
  const SPropValue &key = stored.values.get()[kRecordKeyIndex];
  if (!isPresent(key)) {
    Trace(1, kTraceNoRecordKey);
    return false;
  }
  const SPropValue &name = stored.values.get()[kDisplayNameIndex];
  if (!isPresent(name) || !name.Value.lpszA) {
    Trace(1, kTraceUnreadableName);
    return false;
  }
  // The key is copied out as plain bytes so that Find can compare it by content with keys read
  // from the attachment table.
  stored.recordKey.assign(key.Value.bin.lpb, key.Value.bin.lpb + key.Value.bin.cb);
  // The first set stored for a key stays. A second call made after the names were changed would
  // otherwise replace the former names with the changed ones.
  if (Find(stored.recordKey)) {
    Trace(1, kTraceAlreadyStored);
    return false;
  }
  // Traced before the move, since `name` refers into the buffer that `stored` is about to hand
  // over.
  Trace(2, kTraceStored, name.Value.lpszA);
  m_sets.push_back(std::move(stored));
  return true;
}

// The pointer refers into m_sets, so it must not be used after a set is added or the sets are
// cleared.
const AttachmentPropertiesToRestore::StoredSet *
AttachmentPropertiesToRestore::Find(const std::vector<BYTE> &recordKey) const {
  for (const StoredSet &stored : m_sets)
    if (stored.recordKey == recordKey)
      return &stored;
  return nullptr;
}

int AttachmentPropertiesToRestore::RestoreAttachmentProperties(IMessage *message) {
  int restored = 0;
  try {
    ComPtr<IMAPITable> table;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_RECORD_KEY}};
    // A null message is given an error code so that it takes the same path as a failed table read:
    // trace, drop the sets, return 0.
    HRESULT hr = message ? message->GetAttachmentTable(0, table.put()) : MAPI_E_INVALID_PARAMETER;
    if (SUCCEEDED(hr))
      hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                          nullptr, 0, &rows);
    if (FAILED(hr)) {
      Trace(1, kTraceTable, static_cast<unsigned>(hr));
      m_sets.clear();
      return 0;
    }
    RowSetHolder held{rows};
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SRow &row = rows->aRow[i];
      const SPropValue *number = PpropFindProp(row.lpProps, row.cValues, PR_ATTACH_NUM);
      const SPropValue *key = PpropFindProp(row.lpProps, row.cValues, PR_RECORD_KEY);
      // Without a number the attachment cannot be opened, and without a record key it cannot be
      // matched, so such a row is passed over.
      if (!number || !key)
        continue;
      const StoredSet *stored =
          Find(std::vector<BYTE>(key->Value.bin.lpb, key->Value.bin.lpb + key->Value.bin.cb));
      if (stored && RestoreOne(message, number->Value.l, *stored))
        ++restored;
    }
    // Saved attachments reach the store with the save of their message, so one save follows the
    // loop. If it fails, that is traced and the count is still returned.
    if (restored > 0) {
      HRESULT saved = message->SaveChanges(KEEP_OPEN_READWRITE);
      if (FAILED(saved))
        Trace(1, kTraceSaveMessage, static_cast<unsigned>(saved));
    }
  } catch (const std::exception &e) {
    Trace(1, kTraceException, e.what());
  } catch (...) {
    Trace(1, kTraceException, "");
  }
  m_sets.clear();
  return restored;
}

// False means either that the name is unchanged or that a step failed; the caller needs no
// distinction, as both leave the attachment uncounted.
bool AttachmentPropertiesToRestore::RestoreOne(IMessage *message, LONG number,
                                               const StoredSet &stored) {
  ComPtr<IAttach> attachment;
  HRESULT hr =
      message->OpenAttach(static_cast<ULONG>(number), nullptr, MAPI_MODIFY, attachment.put());
  if (FAILED(hr)) {
    Trace(1, kTraceOpenAttach, static_cast<int>(number), static_cast<unsigned>(hr));
    return false;
  }
  ULONG count = 0;
  MapiBuffer<SPropValue> now;
  if (FAILED(hr = readSet(attachment.get(), count, now))) {
    Trace(1, kTraceReadAgain, static_cast<int>(number), static_cast<unsigned>(hr));
    return false;
  }
  // The display name alone decides. A change to another property of the set, or to the case of the
  // name, does not start a restore.
  if (platform::iequals(displayNameOf(now.get()), displayNameOf(stored.values.get())))
    return false;
  Trace(1, kTraceRestoring, static_cast<int>(number));
  // The kept values go back as they were; what the attachment did not have goes again.
  // PR_RECORD_KEY is the store's own and is not written.
  std::vector<SPropValue> present;
  // Nine slots are enough, because the loop below skips the record key and can add at most eight
  // tags.
  SizedSPropTagArray(9, absent) = {0, {}};
  for (ULONG i = kRecordKeyIndex + 1; i < stored.count; ++i) {
    const SPropValue &value = stored.values.get()[i];
    // The copy is shallow: its pointers still lead into stored.values, which must live until
    // SetProps returns. A missing value has lost its property type, so its tag comes from
    // kStoredSetTags at the same index. With no PR_ATTACH_PATHNAME, for example, i = 3 holds a
    // PT_ERROR entry and aulPropTag[3] supplies the tag to delete.
    if (isPresent(value))
      present.push_back(value);
    else
      absent.aulPropTag[absent.cValues++] = kStoredSetTags.aulPropTag[i];
  }
  LPSPropProblemArray problems = nullptr;
  hr = attachment->SetProps(static_cast<ULONG>(present.size()), present.data(), &problems);
  MapiBuffer<SPropProblemArray> heldProblems(problems);
  // SetProps can succeed as a call and still refuse single properties, listing them in `problems`.
  // Either case returns before SaveChanges, so a partly written set is not committed.
  if (FAILED(hr) || (problems && problems->cProblem > 0)) {
    Trace(1, kTraceSetFailed, static_cast<int>(number),
          static_cast<unsigned>(FAILED(hr) ? hr : problems->aProblem[0].scode));
    return false;
  }
  if (absent.cValues > 0)
    attachment->DeleteProps(reinterpret_cast<LPSPropTagArray>(&absent), nullptr);
  if (FAILED(hr = attachment->SaveChanges(KEEP_OPEN_READWRITE))) {
    Trace(1, kTraceSaveAttach, static_cast<int>(number), static_cast<unsigned>(hr));
    return false;
  }
  return true;
}
