// platform/mapi/address_book.cpp - the address book over the directory source
//
// The address book has one container, the global address list, under its root; its
// entries are the directory's mail users, distribution lists and public-folder entries,
// with the Exchange directory form of entry id (MAPI_MAILUSER / MAPI_DISTLIST objects,
// PR_ADDRTYPE "EX", PR_EMAIL_ADDRESS the directory name, PR_SEARCH_KEY "EX:" and the
// upper-cased name). A distribution list's contents table lists its members. Outside
// addresses are one-off entries (CreateOneOff, or ResolveName of an SMTP address that
// no user has).
// ResolveName resolves every entry it can: "=" and a directory name is an exact match;
// otherwise a display name, alias, directory name or SMTP address that matches exactly,
// or else the one entry whose display name or alias starts with the text. Unresolved
// entries give MAPI_E_NOT_FOUND, several matches MAPI_E_AMBIGUOUS_RECIP, after all
// entries were tried. Address shows the installed address dialog (address_ui.h) over the
// global address list's entries and resolves its typed names the same way.

#include "platform/mapi/store_impl.h"

#include "platform/mapi/address_ui.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/message_box.h"

#include "platform/base/codepage.h"
#include "platform/base/string_util.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {

// Sorts every entry of the directory into exact and prefix matches in one pass and picks the
// winner only after the pass, so the directory's order never decides the result. *out is written
// only on success. AddrBookObject::resolveOne calls this for typed names without the "SMTP:"
// prefix.
HRESULT resolveDirectoryName(DirectorySource& directory, const std::string& name,
                             DirectoryEntry* out) {
  if (name.empty())
    return MAPI_E_NOT_FOUND;
  // The "=" form goes straight to findByDn and its result is returned as it is. No display name,
  // alias or prefix is tried for it.
  if (name[0] == '=')
    return directory.findByDn(name.substr(1), out);
  std::vector<DirectoryEntry> entries;
  if (HRESULT hr = directory.list(&entries); FAILED(hr))
    return hr;
  // Both lists point into `entries`, so that vector must not change until the winner is copied to
  // *out.
  std::vector<const DirectoryEntry*> exact, prefix;
  std::string want = foldAscii(name);
  for (const DirectoryEntry& entry : entries) {
    std::string display = foldAscii(entry.text(PR_DISPLAY_NAME));
    std::string alias = foldAscii(entry.text(PR_ACCOUNT));
    // The two tests are one if/else chain, so an entry is listed once at most, even when both its
    // display name and its alias match. Without that, one person could count as two matches and be
    // reported as ambiguous.
    if (display == want || alias == want || foldAscii(entry.dn) == want ||
        foldAscii(entry.text(PR_SMTP_ADDRESS)) == want)
      exact.push_back(&entry);
    else if (display.compare(0, want.size(), want) == 0 ||
             (!alias.empty() && alias.compare(0, want.size(), want) == 0))
      prefix.push_back(&entry);
  }
  // Prefix matches count only when nothing matched exactly. With entries "Ann" and "Anna", the
  // text "ann" finds one exact match and resolves to "Ann", though "Anna" starts with it too; the
  // text "an" has no exact match and two prefix matches, so it is ambiguous.
  const std::vector<const DirectoryEntry*>& found = exact.empty() ? prefix : exact;
  if (found.empty())
    return MAPI_E_NOT_FOUND;
  if (found.size() > 1)
    return MAPI_E_AMBIGUOUS_RECIP;
  *out = *found.front();
  return S_OK;
}

namespace {

// Both parts are folded, so addresses that differ only in ASCII case give the same key. The
// closing NUL is pushed into the string because the key is stored as a binary value, where a
// terminator counts only if it is among the bytes.
std::string searchKeyOf(const std::string& type, const std::string& address) {
  std::string key = foldAscii(type) + ":" + foldAscii(address);
  key.push_back('\0');
  return key;
}

// Only the two list display types give MAPI_DISTLIST; any other display type, a public folder's
// included, is treated as a mail user. AddrBookObject::OpenEntry chooses the class it creates by
// this answer.
ULONG objectTypeOf(ULONG displayType) {
  return displayType == DT_DISTLIST || displayType == DT_PRIVATE_DISTLIST ? MAPI_DISTLIST
                                                                          : MAPI_MAILUSER;
}

// The values an address-book entry shows, in its object and in tables.
std::vector<PropValue> entryValues(const DirectoryEntry& entry) {
  // Starts from the directory's own properties and then lays the address book's values over them,
  // so an address type or entry id that the directory supplied never shows through.
  std::vector<PropValue> values = entry.props;
  auto set = [&](PropValue v) {
    // Old values are removed by property id, not by full tag. A directory value of the same
    // property with another string type would otherwise stay beside the new one.
    std::erase_if(values, [&](const PropValue& p) { return PROP_ID(p.tag) == PROP_ID(v.tag); });
    values.push_back(std::move(v));
  };
  std::string id = entryIdOf(entry);
  set(makeBinary(PR_ENTRYID, id));
  set(makeBinary(PR_RECORD_KEY, id));
  set(makeLong(PR_DISPLAY_TYPE, static_cast<LONG>(entry.displayType)));
  set(makeLong(PR_OBJECT_TYPE, static_cast<LONG>(objectTypeOf(entry.displayType))));
  set(makeString(PR_ADDRTYPE, "EX"));
  set(makeString(PR_EMAIL_ADDRESS, entry.dn));
  set(makeBinary(PR_SEARCH_KEY, searchKeyOf("EX", entry.dn)));
  // This is the one value that the directory may set itself; the display name stands in only when
  // it did not.
  if (!entry.find(PR_TRANSMITABLE_DISPLAY_NAME))
    set(makeString(PR_TRANSMITABLE_DISPLAY_NAME, entry.text(PR_DISPLAY_NAME)));
  return values;
}

// The caller passes the entry id's bytes beside the parsed form, so an object opened from an id
// reports exactly the bytes it was opened with, not a rebuilt id.
std::vector<PropValue> oneOffValues(const OneOffEntryId& id, const std::string& entryId) {
  return {makeBinary(PR_ENTRYID, entryId),
          makeBinary(PR_RECORD_KEY, entryId),
          makeString(PR_DISPLAY_NAME, id.displayName),
          makeString(PR_ADDRTYPE, id.addressType),
          makeString(PR_EMAIL_ADDRESS, id.address),
          makeLong(PR_DISPLAY_TYPE, DT_MAILUSER),
          makeLong(PR_OBJECT_TYPE, MAPI_MAILUSER),
          makeBinary(PR_SEARCH_KEY, searchKeyOf(id.addressType, id.address))};
}

// The columns given to contents tables. The rows made by rowOf carry all of an entry's values, not
// just these.
const std::vector<ULONG> kEntryColumns = {PR_ENTRYID,     PR_DISPLAY_NAME, PR_DISPLAY_TYPE,
                                          PR_OBJECT_TYPE, PR_ADDRTYPE,     PR_EMAIL_ADDRESS,
                                          PR_INSTANCE_KEY};

// Builds a table row from the values and adds PR_INSTANCE_KEY, the four bytes of n as they lie in
// memory. Callers count n up from 0 for each table, so a key tells rows apart within one table
// only: the first rows of two different lists have the same key.
RowValues rowOf(const std::vector<PropValue>& values, LONG n) {
  RowValues row;
  for (const PropValue& v : values)
    putValue(row, v);
  std::string key(4, '\0');
  std::memcpy(key.data(), &n, 4);
  putValue(row, makeBinary(PR_INSTANCE_KEY, key));
  return row;
}

// The map is keyed by property id, so when two values share an id the later one in the vector
// wins.
PropMap mapOf(const std::vector<PropValue>& values) {
  PropMap props;
  for (const PropValue& v : values)
    props[PROP_ID(v.tag)] = heldValue(v);
  return props;
}

// Common read-only behaviour of address-book objects.
class ReadOnlyEntry : public PropertyObject {
protected:
  explicit ReadOnlyEntry(PropMap props) : PropertyObject(nullptr), props_(std::move(props)) {}
  const char* componentName() const override { return "MAPI address book"; }
  // The object's display name, or an empty string when it has none. ContainerObject also hands it
  // to the tables it creates.
  std::string faultName() const override {
    auto it = props_.find(PROP_ID(PR_DISPLAY_NAME));
    return it == props_.end() ? std::string() : stringOf(it->second.value);
  }
  PropMap& held() override { return props_; }
  HRESULT checkWritable() const override { return MAPI_E_NO_ACCESS; }
  bool isComputed(ULONG id) const override {
    return id == PROP_ID(PR_ENTRYID) || id == PROP_ID(PR_OBJECT_TYPE);
  }

  PropMap props_;
};

// Serves both directory users and one-off addresses. The two differ only in the property map they
// are built from, entryValues or oneOffValues.
class MailUserObject final : public com::ComObject<MailUserObject, IMailUser>,
                             public ReadOnlyEntry {
public:
  explicit MailUserObject(PropMap props) : ReadOnlyEntry(std::move(props)) {}
  PLIM_MAPIPROP_FORWARDERS
  STDMETHODIMP SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }

protected:
  const char* interfaceName() const override { return "IMailUser"; }
  IUnknown* identity() override { return unknown(); }
};

// A container of entries (the root, the global address list, a distribution list).
template <typename Interface>
class ContainerObject : public com::ComObject<ContainerObject<Interface>, Interface>,
                        public ReadOnlyEntry {
public:
  // The rows are finished before the container is made and are not read again from the directory.
  // Its tables therefore show the directory as it was when the container was opened; opening it
  // again gives newer rows.
  ContainerObject(std::shared_ptr<SessionState> session, PropMap props, const char* name,
                  std::vector<RowValues> contents, std::vector<RowValues> hierarchy,
                  std::vector<ULONG> hierarchyColumns)
      : ReadOnlyEntry(std::move(props)), session_(std::move(session)), name_(name),
        contents_(std::move(contents)), hierarchy_(std::move(hierarchy)),
        hierarchyColumns_(std::move(hierarchyColumns)) {}

  PLIM_MAPIPROP_FORWARDERS
  STDMETHODIMP SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }

  STDMETHODIMP GetContentsTable(ULONG flags, LPMAPITABLE* table) override {
    return guarded("GetContentsTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      return createTable(std::make_unique<FixedRowSource>(kEntryColumns, contents_, faultName()),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }
  STDMETHODIMP GetHierarchyTable(ULONG flags, LPMAPITABLE* table) override {
    return guarded("GetHierarchyTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      return createTable(std::make_unique<FixedRowSource>(hierarchyColumns_, hierarchy_,
                                                          faultName()),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }
  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type,
                         LPUNKNOWN* out) override {
    // The id is not looked up among this container's rows. A new address book on the same session
    // opens it, so ids from outside this container work too, and an empty id opens the root, not
    // this container.
    return guarded("OpenEntry", [&]() -> HRESULT {
      com::ComPtr<IAddrBook> book;
      if (HRESULT hr = createAddressBook(session_, book.put()); FAILED(hr))
        return hr;
      return book->OpenEntry(cb, id, iid, flags, type, out);
    });
  }
  STDMETHODIMP SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP CreateEntry(ULONG, LPENTRYID, ULONG, LPMAPIPROP*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP CopyEntries(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP DeleteEntries(LPENTRYLIST, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP ResolveNames(LPSPropTagArray, ULONG, LPADRLIST, LPSPropTagArray) override {
    return MAPI_E_NO_SUPPORT;
  }

protected:
  const char* interfaceName() const override { return name_; }
  IUnknown* identity() override { return this->unknown(); }

private:
  std::shared_ptr<SessionState> session_;
  // Not owned: the pointer must outlive the object, which holds because the callers pass string
  // literals.
  const char* name_;
  std::vector<RowValues> contents_;
  std::vector<RowValues> hierarchy_;
  std::vector<ULONG> hierarchyColumns_;
};

using AbContainer = ContainerObject<IABContainer>;
using DistList = ContainerObject<IDistList>;

// LPTSTR is a char pointer here whatever the text's real width, so the caller's MAPI_UNICODE flag
// decides how the bytes are read: as they stand, or as UTF-16 units up to the NUL, converted to
// UTF-8. Null gives an empty string.
std::string textArg(LPTSTR text, bool unicode) {
  if (!text)
    return {};
  if (!unicode)
    return text;
  std::u16string wide;
  for (const WCHAR* p = reinterpret_cast<const WCHAR*>(text); *p; ++p)
    wide.push_back(*p);
  return utf16ToUtf8(wide);
}

std::string textOr(LPCSTR text) { return text ? text : ""; }

// Matches by property id alone, so the value found may have another type than `tag` names; check
// type() before reading bytes or integer. The pointer leads into `values` and lasts only while
// that vector is unchanged.
const PropValue* findValue(const std::vector<PropValue>& values, ULONG tag) {
  for (const PropValue& value : values)
    if (PROP_ID(value.tag) == PROP_ID(tag))
      return &value;
  return nullptr;
}

// Turns address-book values into the form the address dialog uses. Missing text becomes an empty
// string, and an entry id or display type of the wrong property type is ignored as if absent.
AddressEntry addressEntryOf(const std::vector<PropValue>& values) {
  AddressEntry entry;
  auto text = [&](ULONG tag) {
    const PropValue* value = findValue(values, tag);
    return value ? stringOf(*value) : std::string();
  };
  entry.displayName = text(PR_DISPLAY_NAME);
  if (const PropValue* id = findValue(values, PR_ENTRYID); id && id->type() == PT_BINARY)
    entry.entryId = id->bytes;
  entry.addressType = text(PR_ADDRTYPE);
  entry.address = text(PR_EMAIL_ADDRESS);
  if (const PropValue* type = findValue(values, PR_DISPLAY_TYPE); type && type->type() == PT_LONG)
    entry.displayType = static_cast<ULONG>(type->integer);
  return entry;
}

// The wells' entries as a new address list in place of *list (freed once the new one
// is whole).
HRESULT answerWells(const std::vector<AddressWell>& wells, LPADRLIST* list) {
  // An ADRLIST is one block with its entry array at the end, so the number of recipients in all
  // wells must be known before it is allocated.
  ULONG count = 0;
  for (const AddressWell& well : wells)
    count += static_cast<ULONG>(well.entries.size());
  void* block = nullptr;
  // At least one slot is asked for even when every well is empty. The caller then still gets a
  // valid list, with cEntries 0.
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(std::max<ULONG>(count, 1))), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* answer = static_cast<ADRLIST*>(block);
  // cEntries counts only finished entries and grows after each successful allocateProps.
  // FreePadrlist can then release a half-built answer without touching slots that were never
  // filled.
  answer->cEntries = 0;
  for (const AddressWell& well : wells)
    for (const AddressEntry& entry : well.entries) {
      std::vector<PropValue> values = {makeString(PR_DISPLAY_NAME, entry.displayName),
                                       makeLong(PR_RECIPIENT_TYPE, static_cast<LONG>(well.recipientType))};
      // A name left unresolved has no entry id and usually no address, and is answered with its
      // display name and recipient type alone, two properties. A recipient with both an entry id
      // and an address type gets six.
      if (!entry.entryId.empty()) {
        values.push_back(makeBinary(PR_ENTRYID, entry.entryId));
        values.push_back(makeLong(PR_DISPLAY_TYPE, static_cast<LONG>(entry.displayType)));
      }
      if (!entry.addressType.empty()) {
        values.push_back(makeString(PR_ADDRTYPE, entry.addressType));
        values.push_back(makeString(PR_EMAIL_ADDRESS, entry.address));
      }
      ADRENTRY& out = answer->aEntries[answer->cEntries];
      out = {};
      if (HRESULT hr = allocateProps(values, &out.cValues, &out.rgPropVals); FAILED(hr)) {
        FreePadrlist(answer);
        return hr;
      }
      ++answer->cEntries;
    }
  FreePadrlist(*list);
  *list = answer;
  return S_OK;
}

// The address book itself. It keeps the session but no directory entries: each call that needs
// them reads session_->directory again, so results follow the directory from call to call. Its own
// properties are read-only.
class AddrBookObject final : public com::ComObject<AddrBookObject, IAddrBook>,
                             public PropertyObject {
public:
  explicit AddrBookObject(std::shared_ptr<SessionState> session)
      : PropertyObject(nullptr), session_(std::move(session)) {}

  PLIM_MAPIPROP_FORWARDERS
  STDMETHODIMP SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }

  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG, ULONG* type,
                         LPUNKNOWN* out) override {
    return guarded("OpenEntry", [&]() -> HRESULT {
      // A null id is accepted when cb is 0, because an empty entry id stands for the root
      // container.
      if (!out || (cb && !id))
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      // The bytes of the id alone decide what is opened, tried in the order container, one-off,
      // directory entry. The interface and flags that the caller asks for are not consulted. *type
      // is written only when the call succeeds.
      std::string_view bytes = entryBytes(cb, id);
      if (bytes.empty() || bytes == globalAddressListEntryId()) {
        bool root = bytes.empty();
        if (HRESULT hr = openContainer(root, out); FAILED(hr))
          return hr;
        if (type)
          *type = MAPI_ABCONT;
        return S_OK;
      }
      // A one-off id carries its name, type and address within itself, so the object is built
      // without asking the directory.
      if (auto oneOff = parseOneOffEntryId(bytes)) {
        auto user = com::makeObject<MailUserObject, IMailUser>(
            mapOf(oneOffValues(*oneOff, std::string(bytes))));
        if (!user)
          return MAPI_E_NOT_ENOUGH_MEMORY;
        if (type)
          *type = MAPI_MAILUSER;
        *out = user.detach();
        return S_OK;
      }
      auto parsed = parseDirectoryEntryId(bytes);
      if (!parsed)
        return MAPI_E_UNKNOWN_ENTRYID;
      DirectoryEntry entry;
      if (HRESULT hr = session_->directory->findByDn(parsed->dn, &entry); FAILED(hr))
        return hr;
      ULONG objectType = objectTypeOf(entry.displayType);
      if (objectType == MAPI_DISTLIST) {
        // The members are read now and become the list's fixed contents. If they cannot be read
        // the open fails, so that a list is not shown as empty by mistake.
        std::vector<DirectoryEntry> members;
        if (HRESULT hr = session_->directory->members(entry.dn, &members); FAILED(hr))
          return hr;
        std::vector<RowValues> rows;
        LONG n = 0;
        for (const DirectoryEntry& member : members)
          rows.push_back(rowOf(entryValues(member), n++));
        auto list = com::makeObject<DistList, IDistList>(session_, mapOf(entryValues(entry)),
                                                         "IDistList", std::move(rows),
                                                         std::vector<RowValues>{}, kEntryColumns);
        if (!list)
          return MAPI_E_NOT_ENOUGH_MEMORY;
        *out = list.detach();
      } else {
        auto user = com::makeObject<MailUserObject, IMailUser>(mapOf(entryValues(entry)));
        if (!user)
          return MAPI_E_NOT_ENOUGH_MEMORY;
        *out = user.detach();
      }
      if (type)
        *type = objectType;
      return S_OK;
    });
  }

  STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                               ULONG* result) override {
    return guarded("CompareEntryIDs", [&]() -> HRESULT {
      if (!result || (cb1 && !id1) || (cb2 && !id2))
        return MAPI_E_INVALID_PARAMETER;
      std::string_view a = entryBytes(cb1, id1), b = entryBytes(cb2, id2);
      auto dirA = parseDirectoryEntryId(a), dirB = parseDirectoryEntryId(b);
      auto offA = parseOneOffEntryId(a), offB = parseOneOffEntryId(b);
      // Each id must parse as a directory id or a one-off id. One that is neither makes the call
      // fail instead of comparing as different.
      if (!(dirA || offA) || !(dirB || offB))
        return MAPI_E_UNKNOWN_ENTRYID;
      // Directory ids are compared by directory name and one-offs by type and address, all without
      // regard to ASCII case. The display name inside a one-off is ignored, so two one-offs with
      // different names but the same address are equal. A directory id never equals a one-off,
      // even if both lead to the same mailbox.
      if (dirA && dirB)
        *result = foldAscii(dirA->dn) == foldAscii(dirB->dn);
      else if (offA && offB)
        *result = foldAscii(offA->addressType) == foldAscii(offB->addressType) &&
                  foldAscii(offA->address) == foldAscii(offB->address);
      else
        *result = FALSE;
      return S_OK;
    });
  }

  STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }

  STDMETHODIMP CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR address, ULONG flags, ULONG* cb,
                            LPENTRYID* id) override {
    return guarded("CreateOneOff", [&]() -> HRESULT {
      // The display name may be null and is then stored as empty; the type and address are
      // required.
      if (!cb || !id || !type || !address)
        return MAPI_E_INVALID_PARAMETER;
      bool unicode = (flags & MAPI_UNICODE) != 0;
      OneOffEntryId oneOff{textArg(name, unicode), textArg(type, unicode),
                           textArg(address, unicode)};
      return allocateEntryId(makeOneOffEntryId(oneOff), cb, id);
    });
  }

  STDMETHODIMP NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*,
                        LPENTRYID*) override {
    return MAPI_E_NO_SUPPORT;
  }

  STDMETHODIMP ResolveName(ULONG_PTR, ULONG flags, LPTSTR, LPADRLIST list) override {
    return guarded("ResolveName", [&]() -> HRESULT {
      if (!list)
        return MAPI_E_INVALID_PARAMETER;
      bool unicode = (flags & MAPI_UNICODE) != 0;
      bool ambiguous = false, unresolved = false;
      // Entries are rewritten in place as they resolve, and those that fail keep their old
      // properties. After a failing result the caller can thus tell the open names by their
      // missing PR_ENTRYID and call again with the same list.
      for (ULONG i = 0; i < list->cEntries; ++i) {
        ADRENTRY& entry = list->aEntries[i];
        if (entry.cValues && !entry.rgPropVals)
          return MAPI_E_INVALID_PARAMETER;
        std::vector<PropValue> kept;
        std::string name;
        bool hasEntryId = false;
        for (ULONG j = 0; j < entry.cValues; ++j) {
          PropValue value;
          if (FAILED(propValueFromSPropValue(entry.rgPropVals[j], &value)))
            continue;
          if (PROP_ID(value.tag) == PROP_ID(PR_ENTRYID) && value.type() == PT_BINARY)
            hasEntryId = true;
          if (PROP_ID(value.tag) == PROP_ID(PR_DISPLAY_NAME))
            name = stringOf(value);
          kept.push_back(std::move(value));
        }
        // An entry that already has an entry id counts as resolved and is left untouched, even if
        // its name would match something else now.
        if (hasEntryId)
          continue;
        std::vector<PropValue> resolved;
        HRESULT hr = resolveOne(name, &resolved);
        if (hr == MAPI_E_AMBIGUOUS_RECIP) {
          ambiguous = true;
          continue;
        }
        if (FAILED(hr)) {
          unresolved = true;
          continue;
        }
        // Resolved values replace given ones with the same property id, while the rest stay. A
        // recipient given as a display name and PR_RECIPIENT_TYPE keeps its recipient type and
        // gets the directory's display name.
        for (PropValue& value : resolved) {
          std::erase_if(kept, [&](const PropValue& p) { return PROP_ID(p.tag) == PROP_ID(value.tag); });
          // The resolved strings are held as 8-bit text; a caller that passed MAPI_UNICODE gets
          // them converted before they join the entry.
          if (unicode && value.type() == PT_STRING8)
            convertToType(value, PT_UNICODE, &value);
          kept.push_back(std::move(value));
        }
        ULONG count = 0;
        LPSPropValue props = nullptr;
        // The new array is allocated before the old one is freed, so a failed allocation leaves
        // this entry whole. Entries earlier in the list stay rewritten.
        if (HRESULT allocated = allocateProps(kept, &count, &props); FAILED(allocated))
          return allocated;
        // Each entry's property array must be a MAPI allocation of its own, since it is freed here
        // separately from the list.
        MAPIFreeBuffer(entry.rgPropVals);
        entry.rgPropVals = props;
        entry.cValues = count;
      }
      // Ambiguity outranks a name not found. Of three entries where one resolves, one has two
      // matches and one has none, the call returns MAPI_E_AMBIGUOUS_RECIP and the first entry is
      // still filled in.
      if (ambiguous)
        return MAPI_E_AMBIGUOUS_RECIP;
      return unresolved ? MAPI_E_NOT_FOUND : S_OK;
    });
  }

  STDMETHODIMP Address(ULONG_PTR* uiParam, LPVOID adrParms, LPADRLIST* list) override {
    return guarded("Address", [&]() -> HRESULT {
      const auto* params = static_cast<const ADRPARM*>(adrParms);
      if (!params || !list)
        return MAPI_E_INVALID_PARAMETER;
      if (!(params->ulFlags & DIALOG_MODAL))
        return MAPI_E_NO_SUPPORT;
      // The caption and titles are read below as 8-bit strings, so a caller with wide strings is
      // turned away before any of them is touched.
      if (params->ulFlags & MAPI_UNICODE)
        return MAPI_E_BAD_CHARWIDTH;
      // At least one well is required: the focus calculation subtracts one from the unsigned
      // count, and recipients without a matching well go into the first one.
      if (params->cDestFields == 0 || params->cDestFields > kMaxDestinationWells ||
          !params->lppszDestTitles)
        return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < params->cDestFields; ++i)
        if (!params->lppszDestTitles[i])
          return MAPI_E_INVALID_PARAMETER;
      AddressUserInterface* dialog = addressUserInterface();
      if (!dialog || !win::threadHasUser())
        return MAPI_E_NO_SUPPORT;

      AddressRequest request;
      request.owner = uiParam ? reinterpret_cast<HWND>(*uiParam) : nullptr;
      request.caption = textOr(params->lpszCaption);
      request.newEntryTitle = textOr(params->lpszNewEntryTitle);
      request.wellsTitle = textOr(params->lpszDestWellsTitle);
      // A focus index past the end falls back to the last well: with 3 wells, an index of 7
      // becomes 2.
      request.focusWell = std::min(params->nDestFieldFocus, params->cDestFields - 1);
      request.resolveNames = (params->ulFlags & AB_RESOLVE) != 0;
      std::vector<DirectoryEntry> entries;
      if (HRESULT hr = session_->directory->list(&entries); FAILED(hr))
        return hr;
      for (const DirectoryEntry& entry : entries)
        request.book.push_back(addressEntryOf(entryValues(entry)));
      // Without lpulDestComps every well is a MAPI_TO well. The recipients given are then placed
      // by recipient type, so wells must be complete before the loop over *list.
      for (ULONG i = 0; i < params->cDestFields; ++i)
        request.wells.push_back(
            {params->lppszDestTitles[i], params->lpulDestComps ? params->lpulDestComps[i] : MAPI_TO,
             {}});
      if (*list)
        for (ULONG i = 0; i < (*list)->cEntries; ++i) {
          const ADRENTRY& given = (*list)->aEntries[i];
          std::vector<PropValue> values;
          for (ULONG j = 0; given.rgPropVals && j < given.cValues; ++j) {
            PropValue value;
            if (SUCCEEDED(propValueFromSPropValue(given.rgPropVals[j], &value)))
              values.push_back(std::move(value));
          }
          const PropValue* type = findValue(values, PR_RECIPIENT_TYPE);
          // A recipient with no type, or with a type that no well has, goes into the first well.
          // The answer replaces the whole list, so a recipient left out here would be lost. With
          // To and Cc wells, a Bcc recipient ends up under To and is answered with that well's
          // type.
          auto well = std::find_if(request.wells.begin(), request.wells.end(),
                                   [&](const AddressWell& w) {
                                     return type && w.recipientType == static_cast<ULONG>(type->integer);
                                   });
          (well == request.wells.end() ? request.wells.front() : *well)
              .entries.push_back(completed(addressEntryOf(values)));
        }
      // The dialog resolves typed names through the same resolveOne as ResolveName. The function
      // captures this object by bare pointer and lives in the local request, so it must not be
      // kept past the call.
      request.resolve = [this](const std::string& name, AddressEntry* out) -> HRESULT {
        std::vector<PropValue> values;
        if (HRESULT hr = resolveOne(name, &values); FAILED(hr))
          return hr;
        *out = addressEntryOf(values);
        return S_OK;
      };

      // Any failure from the dialog returns before answerWells, which leaves the caller's list as
      // it was given. On success the answer is built from the wells of this same request.
      if (HRESULT hr = dialog->chooseAddresses(request); FAILED(hr))
        return hr;
      return answerWells(request.wells, list);
    });
  }
  STDMETHODIMP Details(ULONG_PTR*, LPVOID, LPVOID, ULONG, LPENTRYID, LPVOID, LPVOID, LPTSTR,
                       ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP RecipOptions(ULONG_PTR, ULONG, LPADRENTRY) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP QueryDefaultRecipOpt(LPTSTR, ULONG, ULONG* count, LPSPropValue* options) override {
    // The outputs are cleared although the call is not supported, so a caller that ignores the
    // result does not use or free leftover values.
    if (count)
      *count = 0;
    if (options)
      *options = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // Answers that there is no personal address book, with the outputs cleared, which differs from
  // the MAPI_E_NO_SUPPORT that SetPAB gives.
  STDMETHODIMP GetPAB(ULONG* cb, LPENTRYID* id) override {
    if (cb)
      *cb = 0;
    if (id)
      *id = nullptr;
    return MAPI_E_NOT_FOUND;
  }
  STDMETHODIMP SetPAB(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetDefaultDir(ULONG* cb, LPENTRYID* id) override {
    return guarded("GetDefaultDir", [&]() -> HRESULT {
      if (!cb || !id)
        return MAPI_E_INVALID_PARAMETER;
      return allocateEntryId(globalAddressListEntryId(), cb, id);
    });
  }
  STDMETHODIMP SetDefaultDir(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  // The search path is a single row, the global address list. The row's properties are allocated
  // apart from the row set, as FreeProws expects.
  STDMETHODIMP GetSearchPath(ULONG, LPSRowSet* out) override {
    return guarded("GetSearchPath", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      void* block = nullptr;
      if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(1)), &block)))
        return MAPI_E_NOT_ENOUGH_MEMORY;
      auto* set = static_cast<SRowSet*>(block);
      ULONG count = 0;
      LPSPropValue props = nullptr;
      if (HRESULT hr = allocateProps(galValues(), &count, &props); FAILED(hr)) {
        // The properties were not allocated, so only the row set's own block has to be released.
        MAPIFreeBuffer(block);
        return hr;
      }
      set->cRows = 1;
      set->aRow[0] = {0, count, props};
      *out = set;
      return S_OK;
    });
  }
  STDMETHODIMP SetSearchPath(ULONG, LPSRowSet) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP PrepareRecips(ULONG, LPSPropTagArray, LPADRLIST) override {
    return MAPI_E_NO_SUPPORT;
  }

protected:
  const char* interfaceName() const override { return "IAddrBook"; }
  const char* componentName() const override { return "MAPI address book"; }
  IUnknown* identity() override { return unknown(); }
  PropMap& held() override { return props_; }
  HRESULT checkWritable() const override { return MAPI_E_NO_ACCESS; }

private:
  // The one description of the global address list, shared by its own container, the root's
  // hierarchy row and the search path, so the three cannot drift apart. PR_DEPTH 0 marks it as a
  // top-level container.
  static std::vector<PropValue> galValues() {
    return {makeBinary(PR_ENTRYID, globalAddressListEntryId()),
            makeString(PR_DISPLAY_NAME, "Global Address List"),
            makeLong(PR_OBJECT_TYPE, MAPI_ABCONT), makeLong(PR_DISPLAY_TYPE, DT_GLOBAL),
            makeLong(PR_DEPTH, 0)};
  }

  // The root has no contents and one hierarchy row, the global address list; the list has a
  // contents row for each directory entry and an empty hierarchy. Only the second case reads the
  // directory, so the root opens even when the directory cannot be listed.
  HRESULT openContainer(bool root, LPUNKNOWN* out) {
    std::vector<RowValues> contents, hierarchy;
    std::vector<PropValue> values;
    if (root) {
      values = {makeString(PR_DISPLAY_NAME, ""), makeLong(PR_OBJECT_TYPE, MAPI_ABCONT)};
      hierarchy.push_back(rowOf(galValues(), 0));
    } else {
      values = galValues();
      std::vector<DirectoryEntry> entries;
      if (HRESULT hr = session_->directory->list(&entries); FAILED(hr))
        return hr;
      LONG n = 0;
      for (const DirectoryEntry& entry : entries)
        contents.push_back(rowOf(entryValues(entry), n++));
    }
    auto container = com::makeObject<AbContainer, IABContainer>(
        session_, mapOf(values), "IABContainer", std::move(contents), std::move(hierarchy),
        std::vector<ULONG>{PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_DISPLAY_TYPE, PR_DEPTH,
                           PR_INSTANCE_KEY});
    if (!container)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    *out = container.detach();
    return S_OK;
  }

  // A given entry that names only its entry id gets the book's address for it.
  AddressEntry completed(AddressEntry entry) {
    // An entry without an id is a bare name that still has to be resolved, and one with an address
    // type has its address already. Both are returned unchanged.
    if (entry.entryId.empty() || !entry.addressType.empty())
      return entry;
    if (auto oneOff = parseOneOffEntryId(entry.entryId)) {
      entry.addressType = oneOff->addressType;
      entry.address = oneOff->address;
      return entry;
    }
    DirectoryEntry known;
    auto parsed = parseDirectoryEntryId(entry.entryId);
    // An id that cannot be parsed or found is no error here: the recipient stays in its well as it
    // was given.
    if (!parsed || FAILED(session_->directory->findByDn(parsed->dn, &known)))
      return entry;
    AddressEntry found = addressEntryOf(entryValues(known));
    // The caller's display name is kept over the directory's, so a recipient does not change its
    // name just by passing through the dialog.
    if (!entry.displayName.empty())
      found.displayName = entry.displayName;
    return found;
  }

  // Tries the directory first and then accepts the text as an outside address. ResolveName and the
  // address dialog both depend on it, so a change here affects both.
  HRESULT resolveOne(const std::string& name, std::vector<PropValue>* out) {
    std::string text = name;
    // Something must follow the prefix, hence more than 5 characters. The prefix also skips the
    // directory: the rest becomes a one-off even if a user has that address, and "SMTP:ann" is not
    // found because "ann" has no "@".
    bool smtpForm = text.size() > 5 && iequals(std::string_view(text).substr(0, 5), "SMTP:");
    if (smtpForm)
      text = text.substr(5);
    DirectoryEntry entry;
    HRESULT hr = smtpForm ? MAPI_E_NOT_FOUND : resolveDirectoryName(*session_->directory, text, &entry);
    if (SUCCEEDED(hr)) {
      *out = entryValues(entry);
      return S_OK;
    }
    // Several matches are reported before the text is tested as an address, so an ambiguous name
    // that contains "@" does not quietly become an outside recipient.
    if (hr == MAPI_E_AMBIGUOUS_RECIP)
      return hr;
    // The only demands on an outside address are an "@" and no space. Any other text is a name
    // that nobody has.
    if (text.find('@') == std::string::npos || text.find(' ') != std::string::npos)
      return MAPI_E_NOT_FOUND;
    // An SMTP address that no user has is an outside recipient.
    OneOffEntryId oneOff{text, "SMTP", text};
    *out = oneOffValues(oneOff, makeOneOffEntryId(oneOff));
    return S_OK;
  }

  std::shared_ptr<SessionState> session_;
  PropMap props_;
};

} // namespace

// Makes a new address book object on each call; objects made for one session share its state. *out
// is null unless the call succeeds, and then holds a reference that the caller must release.
// ContainerObject::OpenEntry also uses it to open ids.
HRESULT createAddressBook(std::shared_ptr<SessionState> session, IAddrBook** out) {
  *out = nullptr;
  auto book = com::makeObject<AddrBookObject, IAddrBook>(std::move(session));
  if (!book)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = book.detach();
  return S_OK;
}

} // namespace platform::mapi
