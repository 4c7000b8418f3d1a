// platform/mapi/session.cpp - MAPI start, logon, sessions, profiles and message services
//
// Divisions: process start; profile sections; message service and profile
// administration; logon; the session object.

#include "platform/mapi/mapi_session.h"

#include "platform/base/codepage.h"
#include "platform/mapi/store_impl.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <unistd.h>

namespace platform::mapi {

// Defined in address_book.cpp.
HRESULT resolveDirectoryName(DirectorySource& directory, const std::string& name,
                             DirectoryEntry* out);

namespace {

// ================================================================================
// Process start

std::atomic<int>& initCount() {
  // Holds the number of MAPIInitialize calls not yet matched by MAPIUninitialize; logon() refuses
  // to work while it is zero. As a local static it is built once, on first use, and both entry
  // points and logon() share the same counter.
  static std::atomic<int> count{0};
  return count;
}

// Names are passed through foldAscii and then compared directly with this constant, so it has to
// stay spelled exactly as foldAscii would return it. Otherwise CreateMsgService would reject the
// name and logon() would not find the service.
constexpr const char* kExchangeService = "MSEMS";
constexpr const char* kExchangeServiceDisplay = "Microsoft Exchange Server";

// The length is given explicitly because a GUID is raw bytes and may contain zeros, at which a
// plain C-string conversion would stop. The result can be compared directly with the 16-byte keys
// built from a MAPIUID.
std::string globalSectionUid() { return std::string(pbGlobalProfileSectionGuid, 16); }

// Turns a caller's string into the std::string form used below. LPTSTR says nothing about the
// width, so the MAPI_UNICODE flag decides: with it the pointer is read as 16-bit units up to a
// zero and converted to UTF-8, without it the bytes are copied as they are. Null gives an empty
// string, so callers test for null and empty in one check.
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

// Copies the four bytes of the row number in the machine's byte order, so row 1 gives 01 00 00 00
// on a little-endian machine. The key is the row's position when the table was built, not a
// lasting identity: after a service is deleted, a newly built table can give its key to another
// service.
std::string instanceKeyOf(LONG n) {
  std::string key(4, '\0');
  std::memcpy(key.data(), &n, 4);
  return key;
}

// ================================================================================
// Profile sections

class ProfSectObject final : public com::ComObject<ProfSectObject, IProfSect>,
                             public PropertyObject {
public:
  // Base classes are built before members, so db.get() is read before db is moved into db_. db_
  // then shares ownership of the database for as long as the section object lives.
  ProfSectObject(std::shared_ptr<StoreDatabase> db, std::string profile, std::string uid,
                 PropMap props, bool writable)
      : PropertyObject(db.get()), db_(std::move(db)), profile_(std::move(profile)),
        uid_(std::move(uid)), props_(std::move(props)), writable_(writable) {}

  PLIM_MAPIPROP_FORWARDERS

  STDMETHODIMP SaveChanges(ULONG) override {
    // Edits are stored by changed(), which writes the section itself, so nothing is left to do
    // here and the flags are ignored.
    return guarded("SaveChanges", [] { return S_OK; });
  }

protected:
  const char* interfaceName() const override { return "IProfSect"; }
  const char* componentName() const override { return "MAPI profile"; }
  IUnknown* identity() override { return unknown(); }
  std::string faultName() const override { return profile_; }
  PropMap& held() override { return props_; }
  // Writability is fixed when the section is opened: openSection's callers derive it from
  // MAPI_MODIFY or pass it in, and it does not change during the object's life.
  HRESULT checkWritable() const override { return writable_ ? S_OK : MAPI_E_NO_ACCESS; }
  // Ignores which tags were touched and passes saveSection the list of values gathered from the
  // whole map. A failure to store is returned to the caller of this hook.
  HRESULT changed(const std::vector<ULONG>&, const std::vector<ULONG>&) override {
    std::vector<PropValue> values;
    for (const auto& [id, held] : props_)
      if (!held.isLarge())
        values.push_back(held.value);
    return db_->saveSection(profile_, uid_, values);
  }

private:
  std::shared_ptr<StoreDatabase> db_;
  std::string profile_;
  std::string uid_;
  PropMap props_;
  bool writable_;
};

// Builds a section object from two layers: the values stored for the profile and uid, then `extra`
// on top. *out is written only on success and then carries a reference that the caller must
// release.
HRESULT openSection(std::shared_ptr<StoreDatabase> db, const std::string& profile,
                    const std::string& uid, bool writable, const std::vector<PropValue>& extra,
                    IProfSect** out) {
  std::vector<PropValue> stored;
  if (HRESULT hr = db->loadSection(profile, uid, &stored); FAILED(hr))
    return hr;
  PropMap props;
  // The map is keyed by property id without the type, so two tags that differ only in type share
  // one slot and the later one stays.
  for (PropValue& p : stored)
    props[PROP_ID(p.tag)] = heldValue(std::move(p));
  // Runs after the stored values so that `extra` wins. If the store holds a PR_DISPLAY_NAME and
  // the session supplies its own, the object shows the session's.
  for (const PropValue& p : extra)
    props[PROP_ID(p.tag)] = heldValue(p);
  auto section = com::makeObject<ProfSectObject, IProfSect>(db, profile, uid, std::move(props),
                                                            writable);
  if (!section)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = section.detach();
  return S_OK;
}

// ================================================================================
// Message service and profile administration

template <typename Body> HRESULT adminCall(const char* object, const std::string& name,
                                           const char* call, Body&& body) {
  if (HRESULT hr = faultFor(object, name, call); FAILED(hr))
    return hr;
  return guardEntry(call, std::forward<Body>(body));
}

// Builds the error text from the HRESULT the caller hands in. No last error is remembered by the
// objects, so the answer depends only on the arguments.
HRESULT adminError(HRESULT hResult, ULONG flags, LPMAPIERROR* out) {
  if (!out)
    return MAPI_E_INVALID_PARAMETER;
  return allocateMapiError(mapiErrorText(hResult), "MAPI profile", (flags & MAPI_UNICODE) != 0,
                           out);
}

// Administers the message services of one profile, named at construction. Each service has a
// record in the profile's service list and a property section stored under the same uid;
// ConfigureMsgService writes the section that logon() later reads for the server and mailbox.
class ServiceAdminObject final : public com::ComObject<ServiceAdminObject, IMsgServiceAdmin> {
public:
  ServiceAdminObject(std::shared_ptr<StoreDatabase> db, std::string profile)
      : db_(std::move(db)), profile_(std::move(profile)) {}

  STDMETHODIMP GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override {
    return adminError(hr, flags, out);
  }

  STDMETHODIMP GetMsgServiceTable(ULONG flags, LPMAPITABLE* table) override {
    return call("GetMsgServiceTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      // The list is read once and turned into rows here, so the table works on these copied rows
      // and not on the service list itself.
      std::vector<ServiceRecord> services;
      if (HRESULT hr = db_->listServices(profile_, &services); FAILED(hr))
        return hr;
      std::vector<RowValues> rows;
      LONG n = 0;
      for (const ServiceRecord& service : services) {
        RowValues row;
        putValue(row, makeString(PR_SERVICE_NAME, service.name));
        putValue(row, makeString(PR_DISPLAY_NAME, service.displayName));
        putValue(row, makeBinary(PR_SERVICE_UID, service.uid));
        putValue(row, makeString(PR_SERVICE_DLL_NAME, "EMSUI.DLL"));
        putValue(row, makeString(PR_SERVICE_ENTRY_NAME, "EMSCfg"));
        putValue(row, makeLong(PR_RESOURCE_FLAGS, 0));
        putValue(row, makeBinary(PR_INSTANCE_KEY, instanceKeyOf(n++)));
        rows.push_back(std::move(row));
      }
      // The tag list is shorter than the rows: the DLL and entry names are present in each row but
      // are not named in the list given to the row source.
      return createTable(std::make_unique<FixedRowSource>(
                             std::vector<ULONG>{PR_SERVICE_NAME, PR_DISPLAY_NAME, PR_SERVICE_UID,
                                                PR_RESOURCE_FLAGS, PR_INSTANCE_KEY},
                             std::move(rows), profile_),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP CreateMsgService(LPTSTR service, LPTSTR display, ULONG_PTR, ULONG flags) override {
    return call("CreateMsgService", [&]() -> HRESULT {
      std::string name = textArg(service, (flags & MAPI_UNICODE) != 0);
      if (name.empty())
        return MAPI_E_INVALID_PARAMETER;
      // The comparison ignores ASCII case, while the record below stores the constant, so a
      // service created as "msems" is still kept as "MSEMS".
      if (foldAscii(name) != kExchangeService)
        return MAPI_E_NOT_FOUND; // no other message service is installed
      ServiceRecord record;
      // The new GUID is both the identity of the service and the key of its property section, so
      // each service gets its own settings even when several share a name.
      record.uid = guidBytes(com::newGuid());
      record.name = kExchangeService;
      std::string shown = textArg(display, (flags & MAPI_UNICODE) != 0);
      record.displayName = shown.empty() ? kExchangeServiceDisplay : shown;
      return db_->addService(profile_, record);
    });
  }

  STDMETHODIMP DeleteMsgService(LPMAPIUID uid) override {
    return call("DeleteMsgService", [&]() -> HRESULT {
      if (!uid)
        return MAPI_E_INVALID_PARAMETER;
      // A MAPIUID is 16 raw bytes with no terminator, so the length must be passed. The resulting
      // string matches the form in which CreateMsgService made the uid.
      return db_->deleteService(profile_, std::string(reinterpret_cast<char*>(uid->ab), 16));
    });
  }

  STDMETHODIMP CopyMsgService(LPMAPIUID, LPTSTR, LPCIID, LPCIID, LPVOID, ULONG_PTR,
                              ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP RenameMsgService(LPMAPIUID, ULONG, LPTSTR) override { return MAPI_E_NO_SUPPORT; }

  STDMETHODIMP ConfigureMsgService(LPMAPIUID uid, ULONG_PTR, ULONG, ULONG count,
                                   LPSPropValue props) override {
    return call("ConfigureMsgService", [&]() -> HRESULT {
      // A null array is accepted when count is 0; the section is then loaded and saved with the
      // same values.
      if (!uid || (count && !props))
        return MAPI_E_INVALID_PARAMETER;
      std::string key(reinterpret_cast<char*>(uid->ab), 16);
      // Checked before anything is loaded or saved, so that settings are not written under a uid
      // that belongs to no service of this profile.
      if (HRESULT hr = findService(key); FAILED(hr))
        return hr;
      std::vector<PropValue> section;
      if (HRESULT hr = db_->loadSection(profile_, key, &section); FAILED(hr))
        return hr;
      // Merges the caller's values into the loaded section in memory. The section is saved only
      // after the loop, so if the third of four properties cannot be converted, the first two are
      // not stored either.
      for (ULONG i = 0; i < count; ++i) {
        PropValue value;
        if (HRESULT hr = propValueFromSPropValue(props[i], &value); FAILED(hr))
          return hr;
        // Matches by property id, so a value given as an 8-bit string replaces one held as a wide
        // string instead of standing beside it. If the caller repeats an id, the last value wins.
        // This has to precede the push_back, which moves `value` away.
        std::erase_if(section, [&](const PropValue& p) { return PROP_ID(p.tag) == PROP_ID(value.tag); });
        section.push_back(std::move(value));
      }
      // The server and mailbox are checked at logon, as the Exchange service does
      // when configured without its dialog.
      return db_->saveSection(profile_, key, section);
    });
  }

  STDMETHODIMP OpenProfileSection(LPMAPIUID uid, LPCIID, ULONG flags,
                                  LPPROFSECT* out) override {
    return call("OpenProfileSection", [&]() -> HRESULT {
      if (!uid || !out)
        return MAPI_E_INVALID_PARAMETER;
      // Passes no extra values, so this route shows the section as stored, unlike the session's
      // OpenProfileSection, which adds logon values to the global section.
      return openSection(db_, profile_, std::string(reinterpret_cast<char*>(uid->ab), 16),
                         (flags & MAPI_MODIFY) != 0, {}, out);
    });
  }

  STDMETHODIMP MsgServiceTransportOrder(ULONG, LPMAPIUID, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP AdminProviders(LPMAPIUID, ULONG, IProviderAdmin**) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP SetPrimaryIdentity(LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetProviderTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }

private:
  template <typename Body> HRESULT call(const char* name, Body&& body) {
    return adminCall("IMsgServiceAdmin", profile_, name, std::forward<Body>(body));
  }

  // Compares uids byte for byte. A failure to read the list is returned as it is, so
  // MAPI_E_NOT_FOUND means the list was read and lacks the uid.
  HRESULT findService(const std::string& uid) {
    std::vector<ServiceRecord> services;
    if (HRESULT hr = db_->listServices(profile_, &services); FAILED(hr))
      return hr;
    for (const ServiceRecord& s : services)
      if (s.uid == uid)
        return S_OK;
    return MAPI_E_NOT_FOUND;
  }

  std::shared_ptr<StoreDatabase> db_;
  std::string profile_;
};

// Administers the profiles in the database it is given, which MAPIAdminProfiles opens for this
// machine. AdminServices passes the same shared database on to a ServiceAdminObject, which can
// therefore outlive this object.
class ProfAdminObject final : public com::ComObject<ProfAdminObject, IProfAdmin> {
public:
  explicit ProfAdminObject(std::shared_ptr<StoreDatabase> db) : db_(std::move(db)) {}

  STDMETHODIMP GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override {
    return adminError(hr, flags, out);
  }

  STDMETHODIMP GetProfileTable(ULONG flags, LPMAPITABLE* table) override {
    return call("GetProfileTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      std::vector<std::pair<std::string, bool>> profiles;
      if (HRESULT hr = db_->listProfiles(&profiles); FAILED(hr))
        return hr;
      std::vector<RowValues> rows;
      LONG n = 0;
      for (const auto& [name, isDefault] : profiles) {
        RowValues row;
        putValue(row, makeString(PR_DISPLAY_NAME, name));
        putValue(row, makeBool(PR_DEFAULT_PROFILE, isDefault));
        putValue(row, makeBinary(PR_INSTANCE_KEY, instanceKeyOf(n++)));
        rows.push_back(std::move(row));
      }
      return createTable(std::make_unique<FixedRowSource>(
                             std::vector<ULONG>{PR_DISPLAY_NAME, PR_DEFAULT_PROFILE, PR_INSTANCE_KEY},
                             std::move(rows)),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP CreateProfile(LPTSTR name, LPTSTR, ULONG_PTR, ULONG flags) override {
    return call("CreateProfile", [&]() -> HRESULT {
      std::string profile = textArg(name, (flags & MAPI_UNICODE) != 0);
      // The limit counts bytes after textArg has converted the name, not characters. 64 ASCII
      // letters pass, but 40 letters that take two bytes each in UTF-8 make 80 and are refused.
      if (profile.empty() || profile.size() > 64)
        return MAPI_E_INVALID_PARAMETER;
      return db_->createProfile(profile);
    });
  }

  STDMETHODIMP DeleteProfile(LPTSTR name, ULONG flags) override {
    return call("DeleteProfile", [&]() -> HRESULT {
      std::string profile = textArg(name, (flags & MAPI_UNICODE) != 0);
      if (profile.empty())
        return MAPI_E_INVALID_PARAMETER;
      return db_->deleteProfile(profile);
    });
  }

  STDMETHODIMP ChangeProfilePassword(LPTSTR, LPTSTR, LPTSTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP CopyProfile(LPTSTR, LPTSTR, LPTSTR, ULONG_PTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP RenameProfile(LPTSTR, LPTSTR, LPTSTR, ULONG_PTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }

  STDMETHODIMP SetDefaultProfile(LPTSTR name, ULONG flags) override {
    return call("SetDefaultProfile", [&]() -> HRESULT {
      std::string profile = textArg(name, (flags & MAPI_UNICODE) != 0);
      bool exists = false;
      // Only existence matters here, so null is passed in place of the stored spelling that
      // AdminServices and logon() ask for.
      if (HRESULT hr = db_->profileExists(profile, &exists, nullptr); FAILED(hr))
        return hr;
      if (!exists)
        return MAPI_E_NOT_FOUND;
      return db_->setDefaultProfile(profile);
    });
  }

  STDMETHODIMP AdminServices(LPTSTR name, LPTSTR, ULONG_PTR, ULONG flags,
                             LPSERVICEADMIN* out) override {
    return call("AdminServices", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      std::string profile = textArg(name, (flags & MAPI_UNICODE) != 0);
      bool exists = false;
      std::string stored;
      if (HRESULT hr = db_->profileExists(profile, &exists, &stored); FAILED(hr))
        return hr;
      if (!exists)
        return MAPI_E_NOT_FOUND;
      // Uses the name profileExists returned and not the caller's text, so that later lookups by
      // this object use the name as the database keeps it.
      auto admin = com::makeObject<ServiceAdminObject, IMsgServiceAdmin>(db_, stored);
      if (!admin)
        return MAPI_E_NOT_ENOUGH_MEMORY;
      *out = admin.detach();
      return S_OK;
    });
  }

private:
  template <typename Body> HRESULT call(const char* name, Body&& body) {
    // The object name is empty because this object is not tied to one profile, whereas the service
    // administration and the session pass theirs.
    return adminCall("IProfAdmin", "", name, std::forward<Body>(body));
  }

  std::shared_ptr<StoreDatabase> db_;
};

// ================================================================================
// The session object

class SessionObject final : public com::ComObject<SessionObject, IMAPISession> {
public:
  // Takes the state that logon() has filled completely; the methods here read it without checking
  // its members. They use state_->db for stores and state_->profiles for profile data, which are
  // different databases when the profile's home server is another machine.
  explicit SessionObject(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}

  STDMETHODIMP GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override {
    if (!out)
      return MAPI_E_INVALID_PARAMETER;
    return allocateMapiError(mapiErrorText(hr), "MAPI session", (flags & MAPI_UNICODE) != 0, out);
  }

  STDMETHODIMP GetMsgStoresTable(ULONG flags, LPMAPITABLE* table) override {
    return call("GetMsgStoresTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      // Collects at most two stores, the user's own first and then the public one. A lookup that
      // fails leaves its row out and does not fail the call, so the table may have two rows, one
      // or none.
      std::vector<StoreInfo> stores;
      StoreInfo own;
      if (HRESULT hr = state_->db->findStoreByMailbox(state_->user.dn, &own); SUCCEEDED(hr))
        stores.push_back(own);
      StoreInfo publicStore;
      if (SUCCEEDED(state_->db->findPublicStore(&publicStore)))
        stores.push_back(publicStore);
      std::vector<RowValues> rows;
      LONG n = 0;
      for (const StoreInfo& info : stores) {
        bool isPublic = info.kind == StoreKind::Public;
        // A bare StoreAccess is enough here: it is filled with the store's info only to form the
        // entry id and is not used to open anything.
        StoreAccess access;
        access.info = info;
        RowValues row;
        putValue(row, makeBinary(PR_ENTRYID, access.storeEntryId()));
        putValue(row, makeString(PR_DISPLAY_NAME, info.displayName));
        putValue(row, makeBinary(PR_MDB_PROVIDER,
                                 isPublic ? publicProviderUid() : privateProviderUid()));
        // Each store that is not public is the user's own mailbox here, so the default flag is
        // simply the opposite of isPublic. It has to agree with the STATUS_ flags set just below.
        putValue(row, makeBool(PR_DEFAULT_STORE, !isPublic));
        putValue(row, makeLong(PR_RESOURCE_FLAGS,
                               isPublic ? STATUS_NO_DEFAULT_STORE
                                        : STATUS_DEFAULT_STORE | STATUS_PRIMARY_STORE));
        putValue(row, makeBinary(PR_RECORD_KEY, info.guid));
        putValue(row, makeBinary(PR_INSTANCE_KEY, instanceKeyOf(n++)));
        putValue(row, makeLong(PR_OBJECT_TYPE, MAPI_STORE));
        putValue(row, makeLong(PR_RESOURCE_TYPE, MAPI_STORE_PROVIDER));
        putValue(row, makeString(PR_PROVIDER_DISPLAY, "Microsoft Exchange Message Store"));
        putValue(row, makeBinary(PR_SERVICE_UID, state_->profileSectionUid));
        rows.push_back(std::move(row));
      }
      return createTable(std::make_unique<FixedRowSource>(
                             std::vector<ULONG>{PR_ENTRYID, PR_DISPLAY_NAME, PR_MDB_PROVIDER,
                                                PR_DEFAULT_STORE, PR_RESOURCE_FLAGS, PR_RECORD_KEY,
                                                PR_INSTANCE_KEY, PR_OBJECT_TYPE},
                             std::move(rows), state_->profileName),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID id, LPCIID, ULONG flags,
                            LPMDB* out) override {
    return call("OpenMsgStore", [&]() -> HRESULT {
      // An empty entry id is refused here and is not taken as a request for the default store;
      // callers find that one through PR_DEFAULT_STORE in the stores table.
      if (!out || !cb || !id)
        return MAPI_E_INVALID_PARAMETER;
      return openStoreForSession(state_, entryBytes(cb, id), flags, out);
    });
  }

  STDMETHODIMP OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK* out) override {
    return call("OpenAddressBook", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      return createAddressBook(state_, out);
    });
  }

  STDMETHODIMP OpenProfileSection(LPMAPIUID uid, LPCIID, ULONG flags,
                                  LPPROFSECT* out) override {
    return call("OpenProfileSection", [&]() -> HRESULT {
      if (!uid || !out)
        return MAPI_E_INVALID_PARAMETER;
      std::string key(reinterpret_cast<char*>(uid->ab), 16);
      std::vector<PropValue> extra;
      // The global section describes the running session, so the logon values are laid over
      // whatever the profile stores there. Other uids get their stored values alone.
      if (key == globalSectionUid()) {
        extra.push_back(makeString(PR_PROFILE_NAME, state_->profileName));
        extra.push_back(makeString(PR_PROFILE_HOME_SERVER, state_->server));
        extra.push_back(makeString(PR_PROFILE_USER, state_->user.dn));
        extra.push_back(makeString(PR_DISPLAY_NAME, state_->profileName));
      }
      // Reads from state_->profiles, the database that holds the profile. state_->db may belong to
      // the home server's machine.
      return openSection(state_->profiles, state_->profileName, key, (flags & MAPI_MODIFY) != 0,
                         extra, out);
    });
  }

  STDMETHODIMP GetStatusTable(ULONG flags, LPMAPITABLE* table) override {
    return call("GetStatusTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      struct Status {
        ULONG type;
        const char* name;
        const char* dll;
        ULONG resourceFlags;
      };
      // The rows are fixed: no component is queried, and each one is reported below as
      // STATUS_AVAILABLE. Only the identity columns come from the session.
      const Status kStatus[] = {
          {MAPI_SUBSYSTEM, "MAPI Subsystem", "", 0},
          {MAPI_SPOOLER, "MAPI Spooler", "", 0},
          {MAPI_STORE_PROVIDER, "Microsoft Exchange Message Store", "EMSMDB.DLL",
           STATUS_DEFAULT_STORE | STATUS_PRIMARY_STORE},
          {MAPI_TRANSPORT_PROVIDER, "Microsoft Exchange Transport", "EMSMDB.DLL",
           STATUS_DEFAULT_OUTBOUND | STATUS_PRIMARY_IDENTITY},
          {MAPI_AB_PROVIDER, "Microsoft Exchange Directory Service", "EMSABP.DLL", 0},
      };
      std::vector<RowValues> rows;
      LONG n = 0;
      for (const Status& s : kStatus) {
        RowValues row;
        putValue(row, makeLong(PR_RESOURCE_TYPE, static_cast<LONG>(s.type)));
        putValue(row, makeString(PR_DISPLAY_NAME, s.name));
        putValue(row, makeString(PR_PROVIDER_DLL_NAME, s.dll));
        putValue(row, makeLong(PR_STATUS_CODE, STATUS_AVAILABLE));
        putValue(row, makeLong(PR_RESOURCE_FLAGS, static_cast<LONG>(s.resourceFlags)));
        // Uses n without advancing it; the next line does that. Entry id and instance key of a row
        // therefore hold the same number, 2 for both in the third row, and swapping the two lines
        // would break this.
        putValue(row, makeBinary(PR_ENTRYID, instanceKeyOf(n)));
        putValue(row, makeBinary(PR_INSTANCE_KEY, instanceKeyOf(n++)));
        putValue(row, makeLong(PR_OBJECT_TYPE, MAPI_STATUS));
        // The logged-on user is attached to the store and transport rows only; the other rows lack
        // these properties altogether.
        if (s.type == MAPI_TRANSPORT_PROVIDER || s.type == MAPI_STORE_PROVIDER) {
          putValue(row, makeString(PR_IDENTITY_DISPLAY, state_->user.text(PR_DISPLAY_NAME)));
          putValue(row, makeBinary(PR_IDENTITY_ENTRYID, state_->userEntryId));
        }
        rows.push_back(std::move(row));
      }
      return createTable(std::make_unique<FixedRowSource>(
                             std::vector<ULONG>{PR_RESOURCE_TYPE, PR_DISPLAY_NAME,
                                                PR_PROVIDER_DLL_NAME, PR_STATUS_CODE,
                                                PR_RESOURCE_FLAGS, PR_ENTRYID, PR_INSTANCE_KEY},
                             std::move(rows), state_->profileName),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type,
                         LPUNKNOWN* out) override {
    return call("OpenEntry", [&]() -> HRESULT {
      if (!out || !cb || !id)
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      std::string_view bytes = entryBytes(cb, id);
      // The kind of id is found by trying the parsers in turn: first a store id, then an object
      // inside a store. Bytes that neither accepts go to the address book, which decides whether
      // they are valid.
      if (parseStoreEntryId(bytes)) {
        // Opened into a typed local because `out` points to an IUnknown pointer, while
        // openStoreForSession fills an IMsgStore pointer. The assignment below converts it and
        // hands the reference on to the caller.
        IMsgStore* store = nullptr;
        if (HRESULT hr = openStoreForSession(state_, bytes, flags, &store); FAILED(hr))
          return hr;
        if (type)
          *type = MAPI_STORE;
        *out = store;
        return S_OK;
      }
      if (auto object = parseObjectEntryId(bytes)) {
        StoreInfo info;
        // The id is well formed but names a store this database lacks. To the caller that is an
        // unknown entry id, so only MAPI_E_NOT_FOUND is translated and other failures pass
        // through.
        if (HRESULT hr = state_->db->findStoreByGuid(object->storeGuid, &info); FAILED(hr))
          return hr == MAPI_E_NOT_FOUND ? MAPI_E_UNKNOWN_ENTRYID : hr;
        auto access = std::make_shared<StoreAccess>();
        access->session = state_;
        access->info = info;
        // Ownership needs a private store whose mailbox DN equals the user's, ignoring ASCII case.
        // A public store is not owned by the user, and another user's mailbox opened by id is
        // neither owned nor the default.
        access->owner = info.kind == StoreKind::Private &&
                        foldAscii(info.mailboxDn) == foldAscii(state_->user.dn);
        access->isDefault = access->owner;
        return openEntryInStore(access, bytes, flags, type, out);
      }
      // The address book object exists only for this call; the ComPtr releases it on return, on
      // failures too.
      com::ComPtr<IAddrBook> book;
      if (HRESULT hr = createAddressBook(state_, book.put()); FAILED(hr))
        return hr;
      return book->OpenEntry(cb, id, iid, flags, type, out);
    });
  }

  STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG flags,
                               ULONG* result) override {
    return call("CompareEntryIDs", [&]() -> HRESULT {
      // A null id is allowed when its length is 0, so comparing with an empty id is not a
      // parameter error.
      if (!result || (cb1 && !id1) || (cb2 && !id2))
        return MAPI_E_INVALID_PARAMETER;
      std::string_view a = entryBytes(cb1, id1), b = entryBytes(cb2, id2);
      auto objectA = parseObjectEntryId(a), objectB = parseObjectEntryId(b);
      // Entered when either side is an object id. If only one is, the answer is 0 without asking
      // the address book; if both are, the store GUID and the object must each agree.
      if (objectA || objectB) {
        *result = objectA && objectB && objectA->storeGuid == objectB->storeGuid &&
                  objectA->object == objectB->object;
        return S_OK;
      }
      auto storeA = parseStoreEntryId(a), storeB = parseStoreEntryId(b);
      // Store ids are compared by the store they lead to, not by their bytes, since one store can
      // be named by GUID or by mailbox DN. Both forms resolve to the same x.id and y.id and
      // compare equal. A store that cannot be resolved gives 0 with S_OK, not an error.
      if (storeA || storeB) {
        StoreInfo x, y;
        *result = storeA && storeB && SUCCEEDED(resolveStore(*storeA, &x)) &&
                  SUCCEEDED(resolveStore(*storeB, &y)) && x.id == y.id;
        return S_OK;
      }
      com::ComPtr<IAddrBook> book;
      if (HRESULT hr = createAddressBook(state_, book.put()); FAILED(hr))
        return hr;
      return book->CompareEntryIDs(cb1, id1, cb2, id2, flags, result);
    });
  }

  STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG* count, LPSPropValue* options) override {
    // The outputs are cleared even though the call is not supported, so a caller that goes on to
    // read or free them finds nothing there.
    if (count)
      *count = 0;
    if (options)
      *options = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  STDMETHODIMP EnumAdrTypes(ULONG, ULONG* count, LPTSTR** types) override {
    return call("EnumAdrTypes", [&]() -> HRESULT {
      if (!count || !types)
        return MAPI_E_INVALID_PARAMETER;
      static const char* const kTypes[] = {"EX", "SMTP"};
      void* block = nullptr;
      if (FAILED(MAPIAllocateBuffer(sizeof(kTypes) + 16, &block)))
        return MAPI_E_NOT_ENOUGH_MEMORY;
      auto* array = static_cast<LPTSTR*>(block);
      char* text = reinterpret_cast<char*>(array + 2);
      for (size_t i = 0; i < 2; ++i) {
        size_t n = std::strlen(kTypes[i]) + 1;
        void* more = nullptr;
        // Each string is allocated as part of `block`, so the caller frees the array and its
        // strings with one MAPIFreeBuffer. The length n includes the terminating zero: 3 bytes for
        // "EX" and 5 for "SMTP".
        if (FAILED(MAPIAllocateMore(static_cast<ULONG>(n), block, &more))) {
          // Also frees any string already chained to the block, so a failure at the second one
          // leaks nothing. The outputs have not been set at this point.
          MAPIFreeBuffer(block);
          return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        std::memcpy(more, kTypes[i], n);
        array[i] = static_cast<LPTSTR>(more);
      }
      (void)text;
      *count = 2;
      *types = array;
      return S_OK;
    });
  }

  STDMETHODIMP QueryIdentity(ULONG* cb, LPENTRYID* id) override {
    return call("QueryIdentity", [&]() -> HRESULT {
      if (!cb || !id)
        return MAPI_E_INVALID_PARAMETER;
      // Hands out a copy of the entry id that logon() worked out; the directory is not asked
      // again.
      return allocateEntryId(state_->userEntryId, cb, id);
    });
  }

  STDMETHODIMP Logoff(ULONG_PTR, ULONG, ULONG) override {
    // Does nothing to the state. The session stays usable until its last reference is released,
    // and the shared state goes when its last owner does.
    return call("Logoff", [] { return S_OK; });
  }
  STDMETHODIMP SetDefaultStore(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }

  STDMETHODIMP AdminServices(ULONG, LPSERVICEADMIN* out) override {
    return call("AdminServices", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      // Works on the profile database and the stored profile name, so it changes the profile this
      // session was opened from. The state copied at logon, such as the server name, does not
      // follow such changes.
      auto admin = com::makeObject<ServiceAdminObject, IMsgServiceAdmin>(state_->profiles,
                                                                          state_->profileName);
      if (!admin)
        return MAPI_E_NOT_ENOUGH_MEMORY;
      *out = admin.detach();
      return S_OK;
    });
  }

  STDMETHODIMP ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG, LPMESSAGE, ULONG, ULONG,
                        ULONG, ULONG, LPSTR) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP PrepareForm(LPCIID, LPMESSAGE, ULONG*) override { return MAPI_E_NO_SUPPORT; }

private:
  template <typename Body> HRESULT call(const char* name, Body&& body) {
    return adminCall("IMAPISession", state_->profileName, name, std::forward<Body>(body));
  }

  // Finds the store a store id refers to. A GUID decides when the id carries one; otherwise the
  // kind does: public means the public store of this database, and private is looked up by mailbox
  // DN.
  HRESULT resolveStore(const StoreEntryId& id, StoreInfo* out) {
    if (!hasZeroGuid(id))
      return state_->db->findStoreByGuid(id.storeGuid, out);
    if (id.kind == StoreKind::Public)
      return state_->db->findPublicStore(out);
    return state_->db->findStoreByMailbox(id.mailboxDn, out);
  }

  std::shared_ptr<SessionState> state_;
};

// ================================================================================
// Logon

bool servesName(StoreDatabase& db, const std::string& server, HRESULT* failed) {
  // Returns false both when the name is not listed and when the list cannot be read. *failed is
  // written only in the second case, so the caller must set it to S_OK beforehand and check it
  // after a false result.
  std::vector<std::pair<std::string, std::string>> servers;
  if (HRESULT hr = db.listServers(&servers); FAILED(hr)) {
    *failed = hr;
    return false;
  }
  return std::any_of(servers.begin(), servers.end(),
                     [&](const auto& s) { return foldAscii(s.first) == foldAscii(server); });
}

// The stores of the profile's home server: this machine's when its database lists the
// server, else those of the machine the network map names so (a front end's profiles
// name the back end). Another machine's database is opened only where it exists, never
// made; MAPI_E_NETWORK_ERROR when no machine serves the name.
HRESULT homeStores(const std::string& server, std::string* root,
                   std::shared_ptr<StoreDatabase>* stores) {
  // root and stores come in holding this machine's values and are replaced together, only once
  // another machine has proved to serve the name. On any failure both are left as they were.
  HRESULT failed = S_OK;
  if (servesName(**stores, server, &failed))
    return S_OK;
  if (FAILED(failed))
    return failed;
  auto home = win::machineRootOf(server);
  // If the map leads back to the same root, that database has just been searched without success,
  // so there is no other place to look.
  if (!home || *home == *root)
    return MAPI_E_NETWORK_ERROR;
  // Tested before forMachineRoot so that a name in the map with no database behind it ends as a
  // network error and does not go on to the opening step.
  if (::access(StoreDatabase::pathFor(*home).c_str(), F_OK) != 0)
    return MAPI_E_NETWORK_ERROR;
  auto opened = StoreDatabase::forMachineRoot(*home);
  if (!opened)
    return opened.code();
  // The network map alone is not enough: the other machine's own database must list the server as
  // well.
  if (!servesName(*opened.value(), server, &failed))
    return FAILED(failed) ? failed : MAPI_E_NETWORK_ERROR;
  *root = *home;
  *stores = opened.value();
  return S_OK;
}

HRESULT logon(LPTSTR profileName, ULONG flags, LPMAPISESSION* out) {
  // Needs at least one MAPIInitialize still in force. This comes before the database is opened, so
  // an uninitialized caller causes no access to it.
  if (initCount().load() <= 0)
    return MAPI_E_NOT_INITIALIZED;
  std::string root = win::machineRoot();
  auto opened = StoreDatabase::forMachineRoot(root);
  if (!opened)
    return opened.code();
  std::shared_ptr<StoreDatabase> db = opened.value();
  std::string name = textArg(profileName, (flags & MAPI_UNICODE) != 0);
  // The default profile is used only when no name was given and the caller asked for it. An empty
  // name without MAPI_USE_DEFAULT fails below, and a name that was given is not replaced by the
  // default.
  if (name.empty() && (flags & MAPI_USE_DEFAULT))
    if (FAILED(db->defaultProfile(&name)))
      return MAPI_E_LOGON_FAILED;
  bool exists = false;
  std::string stored;
  // `stored` receives the profile's name as the database keeps it. It is used from here on, so the
  // session's later lookups do not depend on how the caller spelled the name.
  if (HRESULT hr = db->profileExists(name, &exists, &stored); FAILED(hr))
    return hr;
  if (name.empty() || !exists)
    return MAPI_E_LOGON_FAILED;
  std::vector<ServiceRecord> services;
  if (HRESULT hr = db->listServices(stored, &services); FAILED(hr))
    return hr;
  // Takes the first Exchange service in list order; any further ones in the profile are ignored.
  // Its uid is the key of the section that holds the server and mailbox.
  auto service = std::find_if(services.begin(), services.end(), [](const ServiceRecord& s) {
    return foldAscii(s.name) == kExchangeService;
  });
  if (service == services.end())
    return MAPI_E_LOGON_FAILED;
  std::vector<PropValue> section;
  if (HRESULT hr = db->loadSection(stored, service->uid, &section); FAILED(hr))
    return hr;
  std::string server, mailbox;
  for (const PropValue& p : section) {
    // Compared by property id, so the value is recognised whether it was configured as an 8-bit or
    // a wide string.
    if (PROP_ID(p.tag) == PROP_ID(PR_PROFILE_UNRESOLVED_SERVER))
      server = stringOf(p);
    if (PROP_ID(p.tag) == PROP_ID(PR_PROFILE_UNRESOLVED_NAME))
      mailbox = stringOf(p);
  }
  if (server.empty() || mailbox.empty())
    return MAPI_E_LOGON_FAILED; // the service was never configured
  // Start as this machine's root and database; homeStores swaps both when the profile's server
  // lives elsewhere. `root` and `db` keep their values, because the profile itself stays here.
  std::string homeRoot = root;
  std::shared_ptr<StoreDatabase> stores = db;
  if (HRESULT hr = homeStores(server, &homeRoot, &stores); FAILED(hr))
    return hr;
  // Uses the home server's root and not this machine's, so the mailbox name is resolved in the
  // directory that goes with the stores searched below.
  auto directory = directoryFor(homeRoot);
  if (!directory)
    return MAPI_E_LOGON_FAILED;
  DirectoryEntry user;
  HRESULT resolved = resolveDirectoryName(*directory, mailbox, &user);
  // An ambiguous name keeps its own code so the caller can tell it from a failed logon. All other
  // resolution failures are reported as MAPI_E_LOGON_FAILED.
  if (resolved == MAPI_E_AMBIGUOUS_RECIP)
    return resolved;
  if (FAILED(resolved))
    return MAPI_E_LOGON_FAILED;
  StoreInfo mailboxStore;
  // A directory entry is not enough: the user must also have a mailbox store on the home machine.
  // The store found is used only for this check and is opened later, on request.
  if (FAILED(stores->findStoreByMailbox(user.dn, &mailboxStore)))
    return MAPI_E_LOGON_FAILED;
  auto state = std::make_shared<SessionState>();
  // The two databases have separate roles: db holds the stores and may be the back end's, while
  // profiles is this machine's. For a profile on a front end they differ; when this machine serves
  // the name itself, both point to the same database.
  state->db = stores;
  state->machineRoot = homeRoot;
  state->profiles = db;
  state->directory = directory;
  state->user = user;
  state->userEntryId = entryIdOf(user);
  state->profileName = stored;
  state->server = server;
  state->profileSectionUid = service->uid;
  auto session = com::makeObject<SessionObject, IMAPISession>(state);
  if (!session)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = session.detach();
  return S_OK;
}

} // namespace

// Makes openSection, which is local to this file, available to other code. No extra values are
// added, so the caller gets the stored section alone.
HRESULT createProfileSection(std::shared_ptr<StoreDatabase> db, std::string profile,
                             std::string uid, bool writable, IProfSect** out) {
  return openSection(std::move(db), profile, uid, writable, {}, out);
}

} // namespace platform::mapi

HRESULT MAPIInitialize(LPVOID) {
  // Calls are counted, so parts of a program can each initialize and uninitialize on their own.
  // After two of these and one MAPIUninitialize the count is 1 and logon still works.
  ++platform::mapi::initCount();
  return S_OK;
}

void MAPIUninitialize() {
  auto& count = platform::mapi::initCount();
  int value = count.load();
  // Lowers the count by one but not below zero, even with several threads calling. When the
  // exchange fails, it reloads `value` and the test runs again. A plain decrement could take an
  // unmatched call to -1; the next MAPIInitialize would then only reach 0 and logon would be
  // refused.
  while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
  }
}

HRESULT MAPILogonEx(ULONG_PTR, LPTSTR lpszProfileName, LPTSTR, ULONG ulFlags,
                    LPMAPISESSION* lppSession) {
  if (!lppSession)
    return MAPI_E_INVALID_PARAMETER;
  *lppSession = nullptr;
  // The output is already null at this point, so a failure here or in logon() leaves the caller
  // with a null session and not an old pointer.
  if (HRESULT hr = platform::mapi::faultFor("MAPILogonEx", "", "MAPILogonEx"); FAILED(hr))
    return hr;
  return platform::guardEntry("MAPILogonEx",
                              [&] { return platform::mapi::logon(lpszProfileName, ulFlags, lppSession); });
}

HRESULT MAPIAdminProfiles(ULONG, LPPROFADMIN* lppProfAdmin) {
  if (!lppProfAdmin)
    return MAPI_E_INVALID_PARAMETER;
  *lppProfAdmin = nullptr;
  if (HRESULT hr = platform::mapi::faultFor("MAPIAdminProfiles", "", "MAPIAdminProfiles");
      FAILED(hr))
    return hr;
  return platform::guardEntry("MAPIAdminProfiles", [&]() -> HRESULT {
    // Opens the database of this machine, the same one in which logon() looks up profiles, so a
    // profile created through this object can be used for logging on here.
    auto db = platform::mapi::StoreDatabase::forMachineRoot(platform::win::machineRoot());
    if (!db)
      return db.code();
    auto admin = platform::com::makeObject<platform::mapi::ProfAdminObject, IProfAdmin>(db.value());
    if (!admin)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    *lppProfAdmin = admin.detach();
    return S_OK;
  });
}
