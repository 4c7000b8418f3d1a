// platform/mapi/store_impl.h - the MAPI objects over the store database
//
// Sessions, stores, folders, messages and attachments share the pieces declared here:
// the session's state (its database, directory and logged-on user), an opened store's
// access (whose mailbox, with which privilege), and PropertyObject, the IMAPIProp
// behaviour every object with properties has. Included only from this folder.
//
// IMAPIProp rules kept by PropertyObject:
// - GetProps with a tag list returns one value per tag in order; a property that is
//   missing (or cannot be given in the type asked) comes back as PT_ERROR with
//   MAPI_E_NOT_FOUND and the call answers MAPI_W_ERRORS_RETURNED. A value too large to
//   return (above 32 KB) comes back as PT_ERROR MAPI_E_NOT_ENOUGH_MEMORY; it is read
//   through OpenProperty. PT_UNSPECIFIED asks for the stored type; MAPI_UNICODE asks
//   for wide strings where the type is unspecified. Without a tag list every property
//   is returned.
// - SetProps and DeleteProps report per-property problems (MAPI_E_COMPUTED for
//   computed properties, MAPI_E_NOT_FOUND for deleting a missing one, type and value
//   errors) in a problem array and still succeed; the whole call fails only for bad
//   arguments or an object that may not be changed (MAPI_E_NO_ACCESS).
// - OpenProperty gives IStream on binary and string properties (read; MAPI_MODIFY to
//   write; MAPI_CREATE to start empty); writes become the property's value when the
//   stream is committed or released, and reach the store with the object's save.
#pragma once

#include "platform/base/entry_guard.h"
#include "platform/com/object.h"
#include "platform/mapi/entry_id_impl.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_directory.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/store_db_impl.h"
#include "platform/mapi/table_impl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::mapi {

// ---------------------------------------------------------------------------------
// Sessions and store access

struct SessionState {
  std::shared_ptr<StoreDatabase> db; // the stores: the home server's machine's database
  std::string machineRoot;           // the home server's machine root
  // The profile's own database, this machine's: the same as db unless the home server
  // is another machine (a front end keeps its profiles, the stores stay the server's).
  std::shared_ptr<StoreDatabase> profiles;
  std::shared_ptr<DirectorySource> directory;
  DirectoryEntry user;     // the mailbox owner the session logged on as
  std::string userEntryId; // the user's address-book entry id
  std::string profileName;
  std::string server; // the server the profile names
  std::string profileSectionUid; // the global profile section's UID
};

struct StoreAccess {
  std::shared_ptr<SessionState> session;
  StoreInfo info;
  bool owner = false; // the session's own mailbox
  bool admin = false; // opened with administrative privilege
  bool isDefault = false;
  // How saves made through this store object (and everything opened from it) commit.
  std::atomic<StoreDatabase::Durability> saveDurability{StoreDatabase::Durability::Synced};

  bool fullAccess() const { return owner || admin; }
  bool isPublic() const { return info.kind == StoreKind::Public; }
  StoreDatabase &db() const { return *session->db; }
  std::string storeEntryId() const;
  std::string folderEntryId(ObjectId folder) const;
  std::string messageEntryId(ObjectId parent, ObjectId message) const;
  // The folder permissions the session has on `folder` (full rights with full access).
  LONG rightsOn(ObjectId folder) const;
  // PR_STORE_SUPPORT_MASK, which the store and each of its folders show.
  ULONG supportMask() const;
};

// Directory entries of users as address-book entry ids.
std::string entryIdOf(const DirectoryEntry &entry);

// ---------------------------------------------------------------------------------
// Objects with properties

class PropertyObject {
public:
  virtual ~PropertyObject() = default;

  HRESULT doGetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError);
  HRESULT doGetProps(LPSPropTagArray tags, ULONG flags, ULONG *count, LPSPropValue *props);
  HRESULT doGetPropList(ULONG flags, LPSPropTagArray *tags);
  HRESULT doOpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN *out);
  HRESULT doSetProps(ULONG count, LPSPropValue props, LPSPropProblemArray *problems);
  HRESULT doDeleteProps(LPSPropTagArray tags, LPSPropProblemArray *problems);
  HRESULT doCopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray exclude,
                   LPCIID iid, LPVOID dest, ULONG flags, LPSPropProblemArray *problems);
  HRESULT doCopyProps(LPSPropTagArray include, LPCIID iid, LPVOID dest, ULONG flags,
                      LPSPropProblemArray *problems);
  HRESULT doGetNamesFromIDs(LPSPropTagArray *tags, LPGUID guid, ULONG flags, ULONG *count,
                            LPMAPINAMEID **names);
  HRESULT doGetIDsFromNames(ULONG count, LPMAPINAMEID *names, ULONG flags,
                            LPSPropTagArray *tags);

  // A write stream's data becomes the value of `tag`.
  HRESULT commitStream(ULONG tag, std::shared_ptr<StagedData> data);
  // A large value's bytes, for a read stream: from the database or staged data.
  StoreDatabase *database() const { return database_; }

  // Runs a COM method: the fault rules first, then the body under the entry guard.
  template <typename Body> HRESULT guarded(const char *call, Body &&body) {
    if (HRESULT hr = faultFor(interfaceName(), faultName(), call); FAILED(hr))
      return hr;
    return guardEntry(call, std::forward<Body>(body));
  }

protected:
  explicit PropertyObject(StoreDatabase *database) : database_(database) {}

  // --- what each kind of object supplies; called with mutex_ held
  virtual const char *interfaceName() const = 0;
  // The object's IUnknown (streams keep their object alive through it).
  virtual IUnknown *identity() = 0;
  virtual const char *componentName() const { return "MAPI message store"; }
  virtual std::string faultName() const { return {}; }
  virtual PropMap &held() = 0;
  // MAPI_E_NO_ACCESS (read-only), MAPI_E_INVALID_OBJECT (saved and closed) or S_OK.
  virtual HRESULT checkWritable() const = 0;
  virtual bool isComputed(ULONG propId) const { return propId == PROP_ID(PR_NULL); }
  // Adds computed values: for the ids in `wanted`, or all of them when it is null.
  virtual void addComputed(const std::set<ULONG> *wanted, std::vector<PropValue> *out) {
    (void)wanted;
    (void)out;
  }
  // Called after a change to held(); objects that write at once store it here.
  virtual HRESULT changed(const std::vector<ULONG> &setIds, const std::vector<ULONG> &removedIds);
  virtual ObjectId namedPropStore() const { return 0; }
  // Interfaces other than IStream offered through OpenProperty (tables, permissions).
  virtual HRESULT openOther(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN *out);
  // Recipients and attachments copied by CopyTo when both objects are messages.
  virtual HRESULT copyContentsTo(IUnknown *dest, REFIID iid, ULONG flags);
  HRESULT noteError(HRESULT hr, std::string text);

  // The values for GetProps without a tag list, or for the given property ids.
  void collect(const std::set<ULONG> *wanted, std::vector<PropValue> *computed);

  std::mutex mutex_; // guards the object's state; never held while calling out
  HRESULT lastError_ = S_OK;
  std::string lastErrorText_;

private:
  HRESULT copyValuesTo(IMAPIProp *dest, const std::vector<ULONG> &ids, ULONG flags,
                       LPSPropProblemArray *problems);
  StoreDatabase *database_;
};

// Declares the IMAPIProp methods other than SaveChanges, forwarding to PropertyObject.
#define PLIM_MAPIPROP_FORWARDERS                                                                 \
  STDMETHODIMP GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError) override { \
    return guarded("GetLastError", [&] { return doGetLastError(hResult, ulFlags, lppMAPIError); }); \
  }                                                                                              \
  STDMETHODIMP GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG *lpcValues,        \
                        LPSPropValue *lppPropArray) override {                                   \
    return guarded("GetProps",                                                                   \
                   [&] { return doGetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray); }); \
  }                                                                                              \
  STDMETHODIMP GetPropList(ULONG ulFlags, LPSPropTagArray *lppPropTagArray) override {           \
    return guarded("GetPropList", [&] { return doGetPropList(ulFlags, lppPropTagArray); });      \
  }                                                                                              \
  STDMETHODIMP OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,             \
                            ULONG ulFlags, LPUNKNOWN *lppUnk) override {                         \
    return guarded("OpenProperty", [&] {                                                         \
      return doOpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);              \
    });                                                                                          \
  }                                                                                              \
  STDMETHODIMP SetProps(ULONG cValues, LPSPropValue lpPropArray,                                 \
                        LPSPropProblemArray *lppProblems) override {                             \
    return guarded("SetProps", [&] { return doSetProps(cValues, lpPropArray, lppProblems); });   \
  }                                                                                              \
  STDMETHODIMP DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray *lppProblems)     \
      override {                                                                                 \
    return guarded("DeleteProps", [&] { return doDeleteProps(lpPropTagArray, lppProblems); });   \
  }                                                                                              \
  STDMETHODIMP CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,    \
                      ULONG_PTR, LPMAPIPROGRESS, LPCIID lpInterface, LPVOID lpDestObj,           \
                      ULONG ulFlags, LPSPropProblemArray *lppProblems) override {                \
    return guarded("CopyTo", [&] {                                                               \
      return doCopyTo(ciidExclude, rgiidExclude, lpExcludeProps, lpInterface, lpDestObj,         \
                      ulFlags, lppProblems);                                                     \
    });                                                                                          \
  }                                                                                              \
  STDMETHODIMP CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR, LPMAPIPROGRESS,              \
                         LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,                    \
                         LPSPropProblemArray *lppProblems) override {                            \
    return guarded("CopyProps", [&] {                                                            \
      return doCopyProps(lpIncludeProps, lpInterface, lpDestObj, ulFlags, lppProblems);          \
    });                                                                                          \
  }                                                                                              \
  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray *lppPropTags, LPGUID lpPropSetGuid,               \
                               ULONG ulFlags, ULONG *lpcPropNames,                               \
                               LPMAPINAMEID **lpppPropNames) override {                          \
    return guarded("GetNamesFromIDs", [&] {                                                      \
      return doGetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,                \
                               lpppPropNames);                                                   \
    });                                                                                          \
  }                                                                                              \
  STDMETHODIMP GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID *lppPropNames, ULONG ulFlags,      \
                               LPSPropTagArray *lppPropTags) override {                          \
    return guarded("GetIDsFromNames",                                                            \
                   [&] { return doGetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags); }); \
  }

// ---------------------------------------------------------------------------------
// Recognising the layer's own folders (destinations of copies and moves)

DEFINE_GUID(IID_IStoreFolderIdentity, 0x6B1E2F40, 0x3C5D, 0x4E7A, 0x9A, 0x11, 0x52, 0x0C, 0x7D,
            0x38, 0xE4, 0x01);

struct IStoreFolderIdentity : public IUnknown {
  PLIM_INTERFACE(IStoreFolderIdentity, IUnknown, IID_IStoreFolderIdentity)
  virtual std::shared_ptr<StoreAccess> folderStore() = 0;
  virtual ObjectId folderId() = 0;
};

// The store and id of one of the layer's folders; false for anything else.
bool identifyFolder(IUnknown *object, std::shared_ptr<StoreAccess> *store, ObjectId *id);

// Recognising the layer's own message stores.
DEFINE_GUID(IID_IStoreIdentity, 0x6B1E2F41, 0x3C5D, 0x4E7A, 0x9A, 0x11, 0x52, 0x0C, 0x7D, 0x38,
            0xE4, 0x02);

struct IStoreIdentity : public IUnknown {
  PLIM_INTERFACE(IStoreIdentity, IUnknown, IID_IStoreIdentity)
  virtual std::shared_ptr<StoreAccess> storeAccess() = 0;
};

// Opens whatever `entryId` names in the store (the root folder when empty).
HRESULT openEntryInStore(std::shared_ptr<StoreAccess> store, std::string_view entryId,
                         ULONG flags, ULONG *objectType, LPUNKNOWN *out);
// The store's root folder.
HRESULT rootFolderOf(StoreAccess &store, ObjectId *root);

// ---------------------------------------------------------------------------------
// Streams over properties

// A read stream over `source` (inline value, committed blob or staged data), or a write
// stream that commits into `owner`. `owner` is kept alive by `keepAlive`.
HRESULT createPropertyStream(PropertyObject *owner, com::ComPtr<IUnknown> keepAlive, ULONG tag,
                             const HeldProp &source, bool writable, bool truncate,
                             IStream **out);

// The bytes a stream gives for a value held inline.
std::string streamBytesOf(const PropValue &value);

// ---------------------------------------------------------------------------------
// Factories

// Opens the folder `id` of the store (flags: MAPI_MODIFY, MAPI_BEST_ACCESS,
// SHOW_SOFT_DELETES).
HRESULT openFolderObject(std::shared_ptr<StoreAccess> store, ObjectId id, ULONG flags,
                         IMAPIFolder **out);
HRESULT openMessageObject(std::shared_ptr<StoreAccess> store, ObjectId id, ULONG flags,
                          IMessage **out);
// The same for a message already loaded (as StoreDatabase::loadMessage gives it).
HRESULT openLoadedMessageObject(std::shared_ptr<StoreAccess> store, LoadedMessage loaded,
                                ULONG flags, IMessage **out);
HRESULT newMessageObject(std::shared_ptr<StoreAccess> store, ObjectId folder, bool associated,
                         IMessage **out);
HRESULT createMsgStoreObject(std::shared_ptr<StoreAccess> store, IMsgStore **out);
HRESULT createAddressBook(std::shared_ptr<SessionState> session, IAddrBook **out);
HRESULT createAclModifyTable(std::shared_ptr<StoreAccess> store, ObjectId folder, bool mayModify,
                             IExchangeModifyTable **out);
// IExchangeManageStore's calls on an opened store.
HRESULT manageCreateStoreEntryID(StoreAccess &store, LPSTR storeDn, LPSTR mailboxDn, ULONG flags,
                                 ULONG *cb, LPENTRYID *id);
HRESULT manageGetRights(StoreAccess &store, std::string_view user, std::string_view folder,
                        ULONG *rights);
HRESULT manageGetMailboxTable(StoreAccess &store, LPSTR server, LPMAPITABLE *table, ULONG flags);
HRESULT manageGetPublicFolderTable(std::shared_ptr<StoreAccess> store, LPSTR server,
                                   LPMAPITABLE *table, ULONG flags);
// The rights a directory user has on a folder by its permissions.
LONG rightsOfUser(StoreDatabase &db, ObjectId folder, const std::string &userDn);
HRESULT createProfileSection(std::shared_ptr<StoreDatabase> db, std::string profile,
                             std::string uid, bool writable, IProfSect **out);

// Opens a message store for a session from a store entry id (flags of OpenMsgStore).
HRESULT openStoreForSession(std::shared_ptr<SessionState> session, std::string_view entryId,
                            ULONG flags, IMsgStore **out);

// Creates a mailbox's store with its standard folders, or the public folders store.
HRESULT createMailboxStore(StoreDatabase &db, const DirectoryEntry &owner, const std::string &server,
                           StoreInfo *out);
HRESULT createPublicStore(StoreDatabase &db, const std::string &server, StoreInfo *out);

// The messages submitted through `store`: delivers message `id` (already saved).
HRESULT submitSavedMessage(std::shared_ptr<StoreAccess> store, ObjectId id);

// Folder and message lookups shared by the objects.
HRESULT receiveFolderOf(StoreAccess &store, const std::string &messageClass, ObjectId *folder);

// Allocation helpers for out-parameters.
HRESULT allocateProps(const std::vector<PropValue> &values, ULONG *count, LPSPropValue *out);
HRESULT allocateTagArray(const std::vector<ULONG> &tags, LPSPropTagArray *out);
HRESULT allocateEntryId(std::string_view bytes, ULONG *size, LPENTRYID *out);
HRESULT allocateProblems(const std::vector<SPropProblem> &problems, LPSPropProblemArray *out);
// MAPIERROR text for GetLastError.
HRESULT allocateMapiError(std::string_view text, std::string_view component, bool unicode,
                          LPMAPIERROR *out);

inline std::string_view entryBytes(ULONG size, LPENTRYID id) {
  return id ? std::string_view(reinterpret_cast<const char *>(id), size) : std::string_view();
}

} // namespace platform::mapi
