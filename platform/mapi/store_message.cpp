// platform/mapi/store_message.cpp - messages and attachments with MAPI's transactions
//
// A message object holds the message as it was opened (properties, recipients,
// attachments) and every change made through it. Attachments opened from it work on a
// copy that their SaveChanges puts back into the message; the message's SaveChanges
// writes the message, its recipients and every changed attachment to the store in one
// transaction. Releasing an object without SaveChanges drops its changes. After a
// SaveChanges without KEEP_OPEN_READWRITE the object is read-only (KEEP_OPEN_READONLY)
// or closed (no flag: further changes give MAPI_E_INVALID_OBJECT).

#include "platform/mapi/store_impl.h"

#include "platform/com/unknown.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {

namespace {

// One attachment as the message currently holds it. AttachObject::SaveChanges replaces props and
// sets dirty; MessageObject::saveLocked then writes the entries that are dirty or still have id 0
// and skips the rest.
struct AttachmentState {
  ObjectId id = 0; // 0 until the message is saved
  PropMap props;
  bool dirty = false;
};

// What a message and its attachment objects share.
struct MessageState {
  std::mutex mutex; // guards what follows; taken after an object's own mutex
  std::map<LONG, AttachmentState> attachments; // by attachment number
  // Store ids of attachments removed since the last save. Only attachments that already have an id
  // are listed; the list is cleared once a save succeeds, so a failed save still carries the
  // deletions into the next try.
  std::vector<ObjectId> deletedAttachments;
  // The number the next CreateAttach hands out. It only grows while the message object lives, so a
  // number freed by DeleteAttach is not given to another attachment.
  LONG nextAttachNum = 0;
  std::vector<RecipientRow> recipients;
  LONG nextRowId = 0;
  bool recipientsDirty = false;
  bool attachmentsDirty = false;
};

enum class OpenState { Writable, ReadOnly, Closed, Submitted };

// Turns the object's state into the error a change must answer with. Both object kinds call it
// before a change, so a new OpenState value needs its own case here.
HRESULT writableFor(OpenState state) {
  switch (state) {
  case OpenState::Writable:
    return S_OK;
  case OpenState::ReadOnly:
    return MAPI_E_NO_ACCESS;
  case OpenState::Closed:
    return MAPI_E_INVALID_OBJECT;
  case OpenState::Submitted:
    return MAPI_E_SUBMITTED;
  }
  // Reached only for a value outside the enumeration; it refuses the change.
  return MAPI_E_NO_ACCESS;
}

// A large value is not held inline, so its recorded size is used instead of measuring held.value.
std::uint64_t heldSize(const HeldProp& held) {
  return held.isLarge() ? held.size : valueSize(held.value);
}

std::uint64_t propsSize(const PropMap& props) {
  std::uint64_t total = 0;
  for (const auto& [id, held] : props)
    total += heldSize(held);
  return total;
}

// MAPI sizes are signed 32-bit LONGs while the sums here are 64-bit. A total of 3,000,000,000
// bytes is reported as 2,147,483,647 rather than wrapping to a negative number.
LONG clampSize(std::uint64_t size) {
  return static_cast<LONG>(std::min<std::uint64_t>(size, 0x7FFFFFFF));
}

// Copies the number's four bytes in the machine's own byte order, so 1 becomes 01 00 00 00 on a
// little-endian machine. The key is unique only within one message's recipients or attachments.
std::string instanceKey(LONG value) {
  std::string key(4, '\0');
  std::memcpy(key.data(), &value, 4);
  return key;
}

// The row a recipient shows in the recipient table.
RowValues recipientRowValues(const RecipientRow& row) {
  RowValues values;
  for (const PropValue& p : row.props)
    putValue(values, p);
  putValue(values, makeLong(PR_ROWID, row.rowId));
  putValue(values, makeBinary(PR_INSTANCE_KEY, instanceKey(row.rowId)));
  // A recipient without a PT_LONG display type counts as an ordinary mail user. Only the two
  // distribution list types give MAPI_DISTLIST below; every other display type gives
  // MAPI_MAILUSER.
  LONG displayType = DT_MAILUSER;
  if (auto it = values.find(PROP_ID(PR_DISPLAY_TYPE));
      it != values.end() && it->second.type() == PT_LONG)
    displayType = static_cast<LONG>(it->second.integer);
  ULONG objectType = displayType == DT_DISTLIST || displayType == DT_PRIVATE_DISTLIST
                         ? MAPI_DISTLIST
                         : MAPI_MAILUSER;
  putValue(values, makeLong(PR_OBJECT_TYPE, static_cast<LONG>(objectType)));
  return values;
}

RowValues attachmentRowValues(LONG num, const AttachmentState& attachment) {
  RowValues values;
  // A large value has no inline bytes to show, so its cell becomes an error under the same
  // property id, matching what GetProps answers for values too large to return.
  for (const auto& [id, held] : attachment.props)
    values[id] = held.isLarge() ? makeError(held.value.tag, MAPI_E_NOT_ENOUGH_MEMORY) : held.value;
  putValue(values, makeLong(PR_ATTACH_NUM, num));
  putValue(values, makeBinary(PR_INSTANCE_KEY, instanceKey(num)));
  putValue(values, makeBinary(PR_RECORD_KEY, instanceKey(num)));
  putValue(values, makeLong(PR_OBJECT_TYPE, MAPI_ATTACH));
  // The sum runs over the attachment's own properties, not over the row, so a large value counts
  // with its real size although its cell only shows an error.
  putValue(values, makeLong(PR_ATTACH_SIZE, clampSize(propsSize(attachment.props))));
  return values;
}

const std::vector<ULONG> kRecipientColumns = {
    PR_ROWID,      PR_DISPLAY_NAME,   PR_ENTRYID,       PR_EMAIL_ADDRESS,
    PR_ADDRTYPE,   PR_RECIPIENT_TYPE, PR_DISPLAY_TYPE,  PR_INSTANCE_KEY,
    PR_OBJECT_TYPE};
const std::vector<ULONG> kAttachmentColumns = {
    PR_ATTACH_NUM,      PR_INSTANCE_KEY,  PR_RECORD_KEY,         PR_RENDERING_POSITION,
    PR_ATTACH_FILENAME, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME,
    PR_ATTACH_SIZE,     PR_OBJECT_TYPE};

class MessageObject;

// ================================================================================
// Attachments

class AttachObject final : public com::ComObject<AttachObject, IAttach>, public PropertyObject {
public:
  // The PropertyObject base is initialised before the members, so store->db() is read while the
  // parameter still holds the pointer; store_ moves it away only afterwards. props is this
  // object's private copy, and isNew tells that the message has no entry for num yet.
  AttachObject(std::shared_ptr<StoreAccess> store, std::shared_ptr<MessageState> state,
               com::ComPtr<IUnknown> message, LONG num, PropMap props, bool isNew, bool writable)
      : PropertyObject(&store->db()), store_(std::move(store)), state_(std::move(state)),
        message_(std::move(message)), num_(num), props_(std::move(props)), isNew_(isNew),
        open_(writable ? OpenState::Writable : OpenState::ReadOnly) {}

  // These methods work on props_ through held(), so property changes stay private to this object
  // until SaveChanges puts them into the shared state.
  PLIM_MAPIPROP_FORWARDERS

  STDMETHODIMP SaveChanges(ULONG flags) override {
    return guarded("SaveChanges", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (HRESULT hr = writableFor(open_); FAILED(hr))
        return hr;
      {
        std::lock_guard stateLock(state_->mutex);
        auto it = state_->attachments.find(num_);
        // A new attachment is expected to be absent, because CreateAttach reserves only a number.
        // For any other attachment a missing entry means DeleteAttach removed it while this object
        // was open, and saving must not bring it back.
        if (it == state_->attachments.end() && !isNew_)
          return noteError(MAPI_E_OBJECT_DELETED, "The attachment was deleted from its message");
        ULONGLONG now = nowFileTimeTicks();
        // The creation time is set only once, so a value the caller supplied or one from an
        // earlier save survives. The modification time below is overwritten on every save.
        if (!props_.count(PROP_ID(PR_CREATION_TIME)))
          props_[PROP_ID(PR_CREATION_TIME)] = heldValue(makeTime(PR_CREATION_TIME, now));
        props_[PROP_ID(PR_LAST_MODIFICATION_TIME)] =
            heldValue(makeTime(PR_LAST_MODIFICATION_TIME, now));
        // The lookup adds an entry with id 0 for a new attachment and finds the existing one
        // otherwise. The id is left alone, so the message's save updates the same stored
        // attachment instead of adding a second one.
        AttachmentState& target = state_->attachments[num_];
        // Copied, not moved, because this object may stay open and go on using its own properties.
        target.props = props_;
        target.dirty = true;
        state_->attachmentsDirty = true;
        // From here on the entry must exist, so a later save after DeleteAttach answers
        // MAPI_E_OBJECT_DELETED.
        isNew_ = false;
      }
      // KEEP_OPEN_READWRITE is tested first and wins when both flags are given.
      open_ = flags & KEEP_OPEN_READWRITE  ? OpenState::Writable
              : flags & KEEP_OPEN_READONLY ? OpenState::ReadOnly
                                           : OpenState::Closed;
      return S_OK;
    });
  }

protected:
  const char* interfaceName() const override { return "IAttach"; }
  IUnknown* identity() override { return unknown(); }
  std::string faultName() const override {
    auto it = props_.find(PROP_ID(PR_ATTACH_FILENAME));
    return it == props_.end() ? std::string() : stringOf(it->second.value);
  }
  PropMap& held() override { return props_; }
  HRESULT checkWritable() const override { return writableFor(open_); }
  // These are the same five ids that addComputed supplies. A property added to one list belongs in
  // the other too, or callers could set a value that the object computes itself.
  bool isComputed(ULONG id) const override {
    return id == PROP_ID(PR_ATTACH_NUM) || id == PROP_ID(PR_ATTACH_SIZE) ||
           id == PROP_ID(PR_OBJECT_TYPE) || id == PROP_ID(PR_ACCESS_LEVEL) ||
           id == PROP_ID(PR_RECORD_KEY);
  }
  void addComputed(const std::set<ULONG>* wanted, std::vector<PropValue>* out) override {
    // A null set asks for everything. Matching is by property id alone, so the type the caller
    // asked for plays no part here.
    auto want = [&](ULONG tag) { return !wanted || wanted->count(PROP_ID(tag)); };
    if (want(PR_ATTACH_NUM))
      out->push_back(makeLong(PR_ATTACH_NUM, num_));
    if (want(PR_ATTACH_SIZE))
      out->push_back(makeLong(PR_ATTACH_SIZE, clampSize(propsSize(props_))));
    if (want(PR_OBJECT_TYPE))
      out->push_back(makeLong(PR_OBJECT_TYPE, MAPI_ATTACH));
    if (want(PR_ACCESS_LEVEL))
      out->push_back(makeLong(PR_ACCESS_LEVEL, open_ == OpenState::Writable ? MAPI_MODIFY : 0));
    if (want(PR_RECORD_KEY))
      out->push_back(makeBinary(PR_RECORD_KEY, instanceKey(num_)));
  }
  ObjectId namedPropStore() const override { return store_->info.id; }

private:
  std::shared_ptr<StoreAccess> store_;
  std::shared_ptr<MessageState> state_;
  com::ComPtr<IUnknown> message_; // an attachment keeps its message alive
  LONG num_;
  PropMap props_;
  bool isNew_;
  OpenState open_;
};

// ================================================================================
// Messages

class MessageObject final : public com::ComObject<MessageObject, IMessage>,
                            public PropertyObject {
public:
  MessageObject(std::shared_ptr<StoreAccess> store, ObjectRecord record, PropMap props,
                std::shared_ptr<MessageState> state, bool writable)
      : PropertyObject(&store->db()), store_(std::move(store)), record_(record),
        props_(std::move(props)), state_(std::move(state)),
        open_(writable ? OpenState::Writable : OpenState::ReadOnly) {}

  // Builds the shared state by moving the attachments' properties and the recipients out of
  // loaded; its record and message properties stay for the caller to take. Each counter ends one
  // above the highest number in use: attachments 0 and 2 give a nextAttachNum of 3, and an empty
  // message starts at 0.
  static std::shared_ptr<MessageState> stateFrom(LoadedMessage& loaded) {
    auto state = std::make_shared<MessageState>();
    for (LoadedAttachment& attachment : loaded.attachments) {
      AttachmentState& s = state->attachments[attachment.record.num];
      s.id = attachment.record.id;
      s.props = std::move(attachment.props);
      state->nextAttachNum = std::max(state->nextAttachNum, attachment.record.num + 1);
    }
    state->recipients = std::move(loaded.recipients);
    for (const RecipientRow& row : state->recipients)
      state->nextRowId = std::max(state->nextRowId, row.rowId + 1);
    return state;
  }

  PLIM_MAPIPROP_FORWARDERS

  STDMETHODIMP SaveChanges(ULONG flags) override {
    return guarded("SaveChanges", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (HRESULT hr = writableFor(open_); FAILED(hr))
        return hr;
      // A failed save returns before open_ changes, so the object stays writable and the caller
      // can try again, for instance with FORCE_SAVE.
      if (HRESULT hr = saveLocked(flags); FAILED(hr))
        return hr;
      open_ = flags & KEEP_OPEN_READWRITE  ? OpenState::Writable
              : flags & KEEP_OPEN_READONLY ? OpenState::ReadOnly
                                           : OpenState::Closed;
      return S_OK;
    });
  }

  STDMETHODIMP GetAttachmentTable(ULONG flags, LPMAPITABLE* table) override {
    return guarded("GetAttachmentTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      // The rows are a copy taken under the lock, so later changes to the message do not reach a
      // table already handed out. An attachment from CreateAttach appears only after its own
      // SaveChanges, even though the message itself need not be saved yet.
      std::vector<RowValues> rows;
      {
        std::lock_guard lock(state_->mutex);
        for (const auto& [num, attachment] : state_->attachments)
          rows.push_back(attachmentRowValues(num, attachment));
      }
      return createTable(std::make_unique<FixedRowSource>(kAttachmentColumns, std::move(rows),
                                                          faultName()),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP OpenAttach(ULONG num, LPCIID, ULONG flags, LPATTACH* out) override {
    return guarded("OpenAttach", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      // MAPI_MODIFY demands write access, while MAPI_BEST_ACCESS takes what it can get. On a
      // read-only message the first fails with MAPI_E_NO_ACCESS and the second opens the
      // attachment read-only; with neither flag it is read-only as well.
      bool wantWrite = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
      bool writable = false;
      {
        std::lock_guard lock(mutex_);
        writable = wantWrite && SUCCEEDED(writableFor(open_));
        if ((flags & MAPI_MODIFY) && !writable)
          return MAPI_E_NO_ACCESS;
      }
      PropMap props;
      {
        std::lock_guard lock(state_->mutex);
        auto it = state_->attachments.find(static_cast<LONG>(num));
        if (it == state_->attachments.end())
          return MAPI_E_NOT_FOUND;
        // Each opened attachment gets its own copy. Two objects open on the same number do not see
        // each other's changes, and the one saved last replaces all the properties in the message.
        props = it->second.props;
      }
      auto attach = com::makeObject<AttachObject, IAttach>(
          store_, state_, com::ComPtr<IUnknown>(unknown()), static_cast<LONG>(num),
          std::move(props), false, writable);
      if (!attach)
        return MAPI_E_NOT_ENOUGH_MEMORY;
      *out = attach.detach();
      return S_OK;
    });
  }

  STDMETHODIMP CreateAttach(LPCIID, ULONG, ULONG* num, LPATTACH* out) override {
    return guarded("CreateAttach", [&]() -> HRESULT {
      if (!num || !out)
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (HRESULT hr = writableFor(open_); FAILED(hr))
          return hr;
      }
      LONG assigned = 0;
      {
        std::lock_guard lock(state_->mutex);
        // The number is used up even if the attachment is never saved, which leaves a gap. No
        // entry is added to the map here, so an abandoned attachment needs no cleaning up.
        assigned = state_->nextAttachNum++;
      }
      auto attach = com::makeObject<AttachObject, IAttach>(
          store_, state_, com::ComPtr<IUnknown>(unknown()), assigned, PropMap(), true, true);
      if (!attach)
        return MAPI_E_NOT_ENOUGH_MEMORY;
      *num = static_cast<ULONG>(assigned);
      *out = attach.detach();
      return S_OK;
    });
  }

  STDMETHODIMP DeleteAttach(ULONG num, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    return guarded("DeleteAttach", [&]() -> HRESULT {
      {
        std::lock_guard lock(mutex_);
        if (HRESULT hr = writableFor(open_); FAILED(hr))
          return hr;
      }
      std::lock_guard lock(state_->mutex);
      auto it = state_->attachments.find(static_cast<LONG>(num));
      if (it == state_->attachments.end())
        return MAPI_E_NOT_FOUND;
      // Only an attachment already in the store needs a deletion in the next save; one with id 0
      // simply disappears from the map.
      if (it->second.id)
        state_->deletedAttachments.push_back(it->second.id);
      state_->attachments.erase(it);
      state_->attachmentsDirty = true;
      return S_OK;
    });
  }

  STDMETHODIMP GetRecipientTable(ULONG flags, LPMAPITABLE* table) override {
    return guarded("GetRecipientTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      std::vector<RowValues> rows;
      {
        std::lock_guard lock(state_->mutex);
        for (const RecipientRow& row : state_->recipients)
          rows.push_back(recipientRowValues(row));
      }
      return createTable(std::make_unique<FixedRowSource>(kRecipientColumns, std::move(rows),
                                                          faultName()),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP ModifyRecipients(ULONG flags, LPADRLIST mods) override {
    return guarded("ModifyRecipients", [&]() -> HRESULT {
      // A null list is accepted only with flags 0, where it means an empty replacement and clears
      // all recipients. The loop below tests mods again for that case.
      if (!mods && flags != 0)
        return MAPI_E_INVALID_PARAMETER;
      if (flags & ~(MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE))
        return MAPI_E_UNKNOWN_FLAGS;
      {
        std::lock_guard lock(mutex_);
        if (HRESULT hr = writableFor(open_); FAILED(hr))
          return hr;
      }
      // Read every entry first, so a bad one changes nothing.
      std::vector<std::vector<PropValue>> entries;
      std::vector<std::optional<LONG>> rowIds;
      for (ULONG i = 0; mods && i < mods->cEntries; ++i) {
        const ADRENTRY& entry = mods->aEntries[i];
        if (entry.cValues && !entry.rgPropVals)
          return MAPI_E_INVALID_PARAMETER;
        std::vector<PropValue> props;
        std::optional<LONG> rowId;
        for (ULONG j = 0; j < entry.cValues; ++j) {
          const SPropValue& in = entry.rgPropVals[j];
          ULONG type = PROP_TYPE(in.ulPropTag);
          // The row id says which recipient an entry means and is not kept as a property. One of
          // another type is ignored, so modifying or removing with such an entry later fails with
          // MAPI_E_INVALID_PARAMETER.
          if (PROP_ID(in.ulPropTag) == PROP_ID(PR_ROWID)) {
            if (type == PT_LONG)
              rowId = in.Value.l;
            continue;
          }
          // The instance key is derived from the row id when the table is built, so a caller's
          // copy is dropped. Values of types that cannot be stored are skipped without an error.
          if (PROP_ID(in.ulPropTag) == PROP_ID(PR_INSTANCE_KEY) || !isStorableType(type))
            continue;
          PropValue value;
          if (HRESULT hr = propValueFromSPropValue(in, &value); FAILED(hr))
            return hr;
          props.push_back(std::move(value));
        }
        entries.push_back(std::move(props));
        rowIds.push_back(rowId);
      }
      std::lock_guard lock(state_->mutex);
      // The changes are made on a copy, so a missing or unknown row id halfway through the list
      // leaves the message's recipients and row counter as they were.
      std::vector<RecipientRow> rows = state_->recipients;
      LONG next = state_->nextRowId;
      // Flags 0 replaces the whole list, and the new rows still get fresh ids: with nextRowId at
      // 3, two entries become rows 3 and 4. An old row id therefore cannot point to a different
      // recipient.
      if (flags == 0) {
        rows.clear();
        for (auto& props : entries)
          rows.push_back({next++, std::move(props)});
      } else {
        for (size_t i = 0; i < entries.size(); ++i) {
          // When flags are combined, adding wins over the others, and below removing wins over
          // modifying. An added row gets a new id whatever id the entry carried.
          if (flags & MODRECIP_ADD) {
            rows.push_back({next++, std::move(entries[i])});
            continue;
          }
          if (!rowIds[i])
            return MAPI_E_INVALID_PARAMETER;
          auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const RecipientRow& r) { return r.rowId == *rowIds[i]; });
          if (it == rows.end())
            return MAPI_E_NOT_FOUND;
          // Modifying replaces the recipient's whole property set, so a property the entry leaves
          // out is lost. The row keeps its id and its place.
          if (flags & MODRECIP_REMOVE)
            rows.erase(it);
          else
            it->props = std::move(entries[i]);
        }
      }
      state_->recipients = std::move(rows);
      state_->nextRowId = next;
      state_->recipientsDirty = true;
      return S_OK;
    });
  }

  STDMETHODIMP SubmitMessage(ULONG) override {
    return guarded("SubmitMessage", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (HRESULT hr = writableFor(open_); FAILED(hr))
        return hr;
      {
        // This lock must end before saveLocked runs, since saveLocked takes the same non-recursive
        // mutex itself.
        std::lock_guard stateLock(state_->mutex);
        if (state_->recipients.empty())
          return noteError(MAPI_E_NO_RECIPIENTS, "The message has no recipients");
      }
      ULONGLONG now = nowFileTimeTicks();
      // The submit time is always set anew, while the sender properties below are filled in only
      // where missing. A caller who has set the PR_SENT_REPRESENTING properties keeps them.
      props_[PROP_ID(PR_CLIENT_SUBMIT_TIME)] = heldValue(makeTime(PR_CLIENT_SUBMIT_TIME, now));
      const DirectoryEntry& user = store_->session->user;
      std::string userId = store_->session->userEntryId;
      for (auto [tag, value] : {std::pair{PR_SENDER_NAME, user.text(PR_DISPLAY_NAME)},
                                {PR_SENDER_ADDRTYPE, std::string("EX")},
                                {PR_SENDER_EMAIL_ADDRESS, user.dn},
                                {PR_SENT_REPRESENTING_NAME, user.text(PR_DISPLAY_NAME)},
                                {PR_SENT_REPRESENTING_ADDRTYPE, std::string("EX")},
                                {PR_SENT_REPRESENTING_EMAIL_ADDRESS, user.dn}})
        if (!props_.count(PROP_ID(tag)))
          props_[PROP_ID(tag)] = heldValue(makeString(tag, value));
      for (ULONG tag : {PR_SENDER_ENTRYID, PR_SENT_REPRESENTING_ENTRYID})
        if (!props_.count(PROP_ID(tag)))
          props_[PROP_ID(tag)] = heldValue(makeBinary(tag, userId));
      // Delivery works from the stored message by id, so the save must come first; for a new
      // message it is also what gives record_ its id. If delivery then fails, the message remains
      // saved and this object stays writable.
      if (HRESULT hr = saveLocked(KEEP_OPEN_READWRITE); FAILED(hr))
        return hr;
      if (HRESULT hr = submitSavedMessage(store_, record_.id); FAILED(hr))
        return noteError(hr, "The message could not be delivered");
      open_ = OpenState::Submitted;
      return S_OK;
    });
  }

  STDMETHODIMP SetReadFlag(ULONG flags) override {
    return guarded("SetReadFlag", [&]() -> HRESULT {
      if (flags & ~(SUPPRESS_RECEIPT | CLEAR_READ_FLAG | MAPI_DEFERRED_ERRORS |
                    GENERATE_RECEIPT_ONLY | CLEAR_RN_PENDING | CLEAR_NRN_PENDING))
        return MAPI_E_UNKNOWN_FLAGS;
      // Answers success before the read state is touched, in the store or in props_.
      if (flags & GENERATE_RECEIPT_ONLY)
        return S_OK;
      bool clear = (flags & CLEAR_READ_FLAG) != 0;
      std::lock_guard lock(mutex_);
      // A message that was never saved has nothing in the store to update; only the flag held in
      // props_ changes, and the first save writes it.
      if (record_.id) {
        // The read state changes in the store at once, as Exchange does, without
        // counting as a change of the message.
        if (HRESULT hr = store_->db().setMessageFlags(record_.id, clear ? 0 : MSGFLAG_READ,
                                                      clear ? MSGFLAG_READ : 0,
                                                      store_->saveDurability);
            FAILED(hr))
          return hr;
      }
      // The held flags must follow the store's, or the next SaveChanges would write the old read
      // state back. Only the read bit changes: an unsent message with flags 8 becomes 9 when read
      // and 8 again when cleared.
      LONG current = 0;
      if (auto it = props_.find(PROP_ID(PR_MESSAGE_FLAGS));
          it != props_.end() && it->second.value.type() == PT_LONG)
        current = static_cast<LONG>(it->second.value.integer);
      current = clear ? (current & ~static_cast<LONG>(MSGFLAG_READ))
                      : (current | static_cast<LONG>(MSGFLAG_READ));
      props_[PROP_ID(PR_MESSAGE_FLAGS)] = heldValue(makeLong(PR_MESSAGE_FLAGS, current));
      return S_OK;
    });
  }

protected:
  const char* interfaceName() const override { return "IMessage"; }
  IUnknown* identity() override { return unknown(); }
  std::string faultName() const override {
    auto it = props_.find(PROP_ID(PR_SUBJECT));
    return it == props_.end() ? std::string() : stringOf(it->second.value);
  }
  PropMap& held() override { return props_; }
  HRESULT checkWritable() const override { return writableFor(open_); }
  // PR_MESSAGE_FLAGS and the time properties are not listed, so callers may set them; saveLocked
  // and changed() take such values into account.
  bool isComputed(ULONG id) const override {
    static const std::set<ULONG> ids = {
        PROP_ID(PR_ENTRYID),         PROP_ID(PR_RECORD_KEY),    PROP_ID(PR_STORE_ENTRYID),
        PROP_ID(PR_STORE_RECORD_KEY), PROP_ID(PR_PARENT_ENTRYID), PROP_ID(PR_OBJECT_TYPE),
        PROP_ID(PR_MESSAGE_SIZE),    PROP_ID(PR_HASATTACH),     PROP_ID(PR_ACCESS),
        PROP_ID(PR_ACCESS_LEVEL),    PROP_ID(PR_MDB_PROVIDER),  PROP_ID(PR_MAPPING_SIGNATURE),
        PROP_ID(PR_INSTANCE_KEY)};
    return ids.count(id) != 0;
  }
  void addComputed(const std::set<ULONG>* wanted, std::vector<PropValue>* out) override {
    auto want = [&](ULONG tag) { return !wanted || wanted->count(PROP_ID(tag)); };
    const StoreInfo& info = store_->info;
    // The entry id and record key are built from the object id, so a message has neither until its
    // first save.
    if (record_.id && want(PR_ENTRYID))
      out->push_back(makeBinary(PR_ENTRYID, store_->messageEntryId(record_.parent, record_.id)));
    if (record_.id && want(PR_RECORD_KEY))
      out->push_back(makeBinary(PR_RECORD_KEY, makeRecordKey(info.guid, record_.id)));
    if (want(PR_STORE_ENTRYID))
      out->push_back(makeBinary(PR_STORE_ENTRYID, store_->storeEntryId()));
    if (want(PR_STORE_RECORD_KEY))
      out->push_back(makeBinary(PR_STORE_RECORD_KEY, info.guid));
    if (want(PR_PARENT_ENTRYID))
      out->push_back(makeBinary(PR_PARENT_ENTRYID, store_->folderEntryId(record_.parent)));
    if (want(PR_OBJECT_TYPE))
      out->push_back(makeLong(PR_OBJECT_TYPE, MAPI_MESSAGE));
    // The size and the attachment flag depend on the shared state, so its mutex is taken here,
    // after the object's own mutex, which the caller already holds.
    if (want(PR_MESSAGE_SIZE) || want(PR_HASATTACH)) {
      std::lock_guard lock(state_->mutex);
      if (want(PR_MESSAGE_SIZE))
        out->push_back(makeLong(PR_MESSAGE_SIZE, clampSize(sizeLocked())));
      if (want(PR_HASATTACH))
        out->push_back(makeBool(PR_HASATTACH, !state_->attachments.empty()));
    }
    bool writable = open_ == OpenState::Writable;
    if (want(PR_ACCESS))
      out->push_back(makeLong(PR_ACCESS, writable ? (MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ |
                                                     MAPI_ACCESS_DELETE)
                                                  : MAPI_ACCESS_READ));
    if (want(PR_ACCESS_LEVEL))
      out->push_back(makeLong(PR_ACCESS_LEVEL, accessLevel()));
    if (want(PR_MDB_PROVIDER))
      out->push_back(makeBinary(PR_MDB_PROVIDER, store_->isPublic() ? publicProviderUid()
                                                                    : privateProviderUid()));
    if (want(PR_MAPPING_SIGNATURE))
      out->push_back(makeBinary(PR_MAPPING_SIGNATURE, info.guid));
  }
  ObjectId namedPropStore() const override { return store_->info.id; }
  // Offers the two tables through OpenProperty as well. It can run with mutex_ held because
  // neither table method locks it; they take only the shared state's mutex.
  HRESULT openOther(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) override {
    if (iid != IID_IMAPITable)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    if (tag == PR_MESSAGE_ATTACHMENTS)
      return GetAttachmentTable(flags & MAPI_UNICODE, reinterpret_cast<LPMAPITABLE*>(out));
    if (tag == PR_MESSAGE_RECIPIENTS)
      return GetRecipientTable(flags & MAPI_UNICODE, reinterpret_cast<LPMAPITABLE*>(out));
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT copyContentsTo(IUnknown* dest, REFIID iid, ULONG) override;

private:
  LONG accessLevel() const {
    return open_ == OpenState::Writable ? static_cast<LONG>(MAPI_MODIFY) : 0;
  }

  // Adds up the message's own properties, every recipient and every attachment. It reads both
  // props_ and the shared state, so both mutexes must be held.
  std::uint64_t sizeLocked() const {
    std::uint64_t total = propsSize(props_);
    for (const RecipientRow& row : state_->recipients)
      for (const PropValue& p : row.props)
        total += valueSize(p);
    for (const auto& [num, attachment] : state_->attachments)
      total += propsSize(attachment.props);
    return total;
  }

  // Writes everything to the store in one transaction; mutex_ is held.
  HRESULT saveLocked(ULONG flags) {
    std::lock_guard stateLock(state_->mutex);
    ULONGLONG now = nowFileTimeTicks();
    bool isNew = record_.id == 0;
    // Defaults for a first save, each only where nothing is set yet. An associated message keeps
    // the flags newMessageObject gave it, and a search key supplied by the caller is kept.
    if (isNew) {
      if (!props_.count(PROP_ID(PR_CREATION_TIME)))
        props_[PROP_ID(PR_CREATION_TIME)] = heldValue(makeTime(PR_CREATION_TIME, now));
      if (!props_.count(PROP_ID(PR_MESSAGE_FLAGS)))
        props_[PROP_ID(PR_MESSAGE_FLAGS)] =
            heldValue(makeLong(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_UNSENT));
      if (!props_.count(PROP_ID(PR_SEARCH_KEY))) {
        GUID key = com::newGuid();
        props_[PROP_ID(PR_SEARCH_KEY)] = heldValue(makeBinary(PR_SEARCH_KEY, guidBytes(key)));
      }
    }
    // A modification time the caller set since the last save is written as given; otherwise the
    // save stamps the current time.
    if (!explicitModificationTime_)
      props_[PROP_ID(PR_LAST_MODIFICATION_TIME)] =
          heldValue(makeTime(PR_LAST_MODIFICATION_TIME, now));
    LONG messageFlags = 0;
    if (auto it = props_.find(PROP_ID(PR_MESSAGE_FLAGS));
        it != props_.end() && it->second.value.type() == PT_LONG)
      messageFlags = static_cast<LONG>(it->second.value.integer);
    // The attachment bit is worked out afresh whatever the caller set. Flags 9 (read and unsent)
    // become 25 with one attachment, and drop back to 9 once the last attachment is deleted.
    if (state_->attachments.empty())
      messageFlags &= ~static_cast<LONG>(MSGFLAG_HASATTACH);
    else
      messageFlags |= static_cast<LONG>(MSGFLAG_HASATTACH);
    props_[PROP_ID(PR_MESSAGE_FLAGS)] = heldValue(makeLong(PR_MESSAGE_FLAGS, messageFlags));
    props_[PROP_ID(PR_HASATTACH)] = heldValue(makeBool(PR_HASATTACH, !state_->attachments.empty()));
    // The stored sizes let tables show them without opening the message.
    std::map<LONG, PropMap> attachmentProps;
    for (auto& [num, attachment] : state_->attachments) {
      // An attachment that is already stored and unchanged is left out of the write.
      if (!attachment.dirty && attachment.id)
        continue;
      PropMap props = attachment.props;
      props[PROP_ID(PR_ATTACH_NUM)] = heldValue(makeLong(PR_ATTACH_NUM, num));
      // The old size is removed first so that it is not counted, and the 4 stands for the new size
      // property itself. Other properties of 1,000 bytes therefore store a size of 1,004. The
      // message size below is worked out the same way.
      props.erase(PROP_ID(PR_ATTACH_SIZE));
      props[PROP_ID(PR_ATTACH_SIZE)] =
          heldValue(makeLong(PR_ATTACH_SIZE, clampSize(propsSize(props) + 4)));
      attachmentProps[num] = std::move(props);
    }
    props_.erase(PROP_ID(PR_MESSAGE_SIZE));
    props_[PROP_ID(PR_MESSAGE_SIZE)] = heldValue(makeLong(PR_MESSAGE_SIZE, clampSize(sizeLocked() + 4)));

    MessageWrite write;
    write.id = record_.id;
    write.store = store_->info.id;
    write.parent = record_.parent;
    write.flags = record_.flags;
    // The version seen when the message was opened or last saved goes along, so the store can tell
    // that someone else changed the message meanwhile and answer MAPI_E_OBJECT_CHANGED.
    write.expectedVersion = record_.version;
    write.force = (flags & FORCE_SAVE) != 0;
    write.props = &props_;
    // The recipients are handed over only when they changed or the message is new; otherwise the
    // pointer is left unset.
    if (state_->recipientsDirty || isNew)
      write.recipients = &state_->recipients;
    for (ObjectId deleted : state_->deletedAttachments)
      write.attachments.push_back({deleted, 0, true, nullptr});
    // The write holds pointers into attachmentProps, whose map nodes stay put, so that map must
    // outlive the saveMessage call. A new attachment goes out with id 0.
    for (auto& [num, props] : attachmentProps)
      write.attachments.push_back({state_->attachments[num].id, num, false, &props});
    ObjectId id = 0;
    std::int64_t version = 0;
    // The saved state comes back with the save, so staged data is released and ids are known.
    LoadedMessage loaded;
    // On failure the dirty marks, the deletion list and record_ are left as they were, so a retry
    // sends the same changes again. The times, flags and sizes already put into props_ stay there
    // and are refreshed by that retry where needed.
    if (HRESULT hr =
            store_->db().saveMessage(write, &id, &version, store_->saveDurability, &loaded);
        FAILED(hr))
      return noteError(hr, hr == MAPI_E_OBJECT_CHANGED
                               ? "The message was changed by someone else since it was opened"
                               : std::string(mapiErrorText(hr)));
    explicitModificationTime_ = false;
    // Takes over the stored record with its new id and version; without it the next save would
    // pass the old version or create a second message.
    record_ = loaded.record;
    props_ = std::move(loaded.props);
    auto fresh = stateFrom(loaded);
    state_->attachments = std::move(fresh->attachments);
    // The counters never go back, because a created attachment may still be waiting for its own
    // save. If numbers 0 and 1 were handed out and only 0 was saved, the loaded state suggests 1,
    // but the next number stays 2.
    state_->nextAttachNum = std::max(state_->nextAttachNum, fresh->nextAttachNum);
    state_->recipients = std::move(fresh->recipients);
    state_->nextRowId = std::max(state_->nextRowId, fresh->nextRowId);
    state_->deletedAttachments.clear();
    state_->recipientsDirty = false;
    state_->attachmentsDirty = false;
    return S_OK;
  }

  // A message writes nothing to the store on a property change; it only remembers that the caller
  // chose the modification time, so saveLocked does not replace it.
  HRESULT changed(const std::vector<ULONG>& setIds, const std::vector<ULONG>&) override {
    for (ULONG id : setIds)
      if (id == PROP_ID(PR_LAST_MODIFICATION_TIME))
        explicitModificationTime_ = true;
    return S_OK;
  }

  std::shared_ptr<StoreAccess> store_;
  ObjectRecord record_;
  PropMap props_;
  std::shared_ptr<MessageState> state_;
  OpenState open_;
  bool explicitModificationTime_ = false;
};

HRESULT MessageObject::copyContentsTo(IUnknown* dest, REFIID iid, ULONG) {
  if (iid != IID_IMessage)
    return S_OK;
  com::ComPtr<IMessage> target;
  if (HRESULT hr = dest->QueryInterface(IID_IMessage, target.putVoid()); FAILED(hr))
    return hr;
  // Both lists are copied under the lock, which is released before the target is called. Holding
  // it would deadlock if the target were this same message.
  std::vector<RecipientRow> recipients;
  std::map<LONG, PropMap> attachments;
  {
    std::lock_guard lock(state_->mutex);
    recipients = state_->recipients;
    for (const auto& [num, attachment] : state_->attachments)
      attachments[num] = attachment.props;
  }
  // Recipients: one ADRLIST of fresh buffers.
  void* block = nullptr;
  // Room for at least one entry is allocated even without recipients, and cEntries stays 0 in that
  // case.
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(std::max<size_t>(1, recipients.size()))),
                                &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  MapiBuffer<ADRLIST> list(static_cast<ADRLIST*>(block));
  list->cEntries = 0;
  // Keeps every property array alive until ModifyRecipients has returned; the entries in list only
  // point to them.
  std::vector<MapiBuffer<SPropValue>> rows;
  for (const RecipientRow& row : recipients) {
    ULONG count = 0;
    LPSPropValue props = nullptr;
    if (HRESULT hr = allocateProps(row.props, &count, &props); FAILED(hr))
      return hr;
    rows.emplace_back(props);
    list->aEntries[list->cEntries++] = {0, count, props};
  }
  // Flags 0 replaces the target's recipients, so copying from a message without any clears them.
  if (HRESULT hr = target->ModifyRecipients(0, list.get()); FAILED(hr))
    return hr;
  // Attachments are added to those the target already has, and the target picks their numbers, so
  // newNum may differ from num.
  for (auto& [num, props] : attachments) {
    ULONG newNum = 0;
    com::ComPtr<IAttach> attach;
    if (HRESULT hr = target->CreateAttach(nullptr, 0, &newNum, attach.put()); FAILED(hr))
      return hr;
    // The attachment's values go through an attachment object of ours.
    auto source = com::makeObject<AttachObject, IAttach>(store_, state_,
                                                         com::ComPtr<IUnknown>(unknown()), num,
                                                         props, false, false);
    if (!source)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    if (HRESULT hr = source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IAttachment,
                                    attach.get(), 0, nullptr);
        FAILED(hr))
      return hr;
    // This only puts the attachment into the target message. The caller must still save the target
    // for the recipients and attachments to reach its store.
    if (HRESULT hr = attach->SaveChanges(0); FAILED(hr))
      return hr;
  }
  return S_OK;
}

// The access a folder's rights give to one of its messages.
bool mayModifyMessages(LONG rights) { return (rights & (frightsEditAny | frightsOwner)) != 0; }

} // namespace

// Only loads the message; the checks on store, deleted state and rights are made by
// openLoadedMessageObject.
HRESULT openMessageObject(std::shared_ptr<StoreAccess> store, ObjectId id, ULONG flags,
                          IMessage** out) {
  *out = nullptr;
  LoadedMessage loaded;
  if (HRESULT hr = store->db().loadMessage(id, &loaded); FAILED(hr))
    return hr;
  return openLoadedMessageObject(std::move(store), std::move(loaded), flags, out);
}

HRESULT openLoadedMessageObject(std::shared_ptr<StoreAccess> store, LoadedMessage loaded,
                                ULONG flags, IMessage** out) {
  *out = nullptr;
  // An id can name a message of another store in the same database; for this store it does not
  // exist.
  if (loaded.record.store != store->info.id)
    return MAPI_E_NOT_FOUND;
  if (loaded.record.state == kStateSoftDeleted && !(flags & SHOW_SOFT_DELETES))
    return MAPI_E_NOT_FOUND;
  // A message has no permissions of its own here; the session's rights on its parent folder decide
  // both reading and changing.
  LONG rights = store->rightsOn(loaded.record.parent);
  if (!(rights & (frightsReadAny | frightsOwner)))
    return MAPI_E_NO_ACCESS;
  bool canModify = mayModifyMessages(rights) && !(loaded.record.flags & kFlagReadOnly);
  if ((flags & MAPI_MODIFY) && !canModify)
    return MAPI_E_NO_ACCESS;
  // Write access must be asked for as well as allowed. With neither flag the object is read-only
  // even for a user who may edit; MAPI_BEST_ACCESS makes it writable only when canModify holds.
  bool writable = canModify && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS));
  auto state = MessageObject::stateFrom(loaded);
  auto message = com::makeObject<MessageObject, IMessage>(store, loaded.record,
                                                          std::move(loaded.props), state, writable);
  if (!message)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = message.detach();
  return S_OK;
}

// Creates the message in memory only. The record's id stays 0, which marks it as new, and the
// store sees nothing until the first SaveChanges or SubmitMessage.
HRESULT newMessageObject(std::shared_ptr<StoreAccess> store, ObjectId folder, bool associated,
                         IMessage** out) {
  *out = nullptr;
  LONG rights = store->rightsOn(folder);
  if (!(rights & (frightsCreate | frightsOwner)))
    return MAPI_E_NO_ACCESS;
  ObjectRecord record;
  record.kind = ObjectKind::Message;
  record.store = store->info.id;
  record.parent = folder;
  record.flags = associated ? kFlagAssociated : 0;
  PropMap props;
  // Set in advance because saveLocked fills in read and unsent flags only when none are held; an
  // associated message must not be marked unsent.
  if (associated)
    props[PROP_ID(PR_MESSAGE_FLAGS)] =
        heldValue(makeLong(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_ASSOCIATED));
  auto message = com::makeObject<MessageObject, IMessage>(store, record, std::move(props),
                                                          std::make_shared<MessageState>(), true);
  if (!message)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = message.detach();
  return S_OK;
}

} // namespace platform::mapi
