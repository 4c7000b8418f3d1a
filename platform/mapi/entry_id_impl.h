// platform/mapi/entry_id_impl.h - the entry identifier formats the layer makes and reads
//
// Folders and messages carry the Exchange long-term forms: 46 bytes for a folder
// (flags, store GUID as provider UID, type, database GUID, 6-byte counter, pad) and 70
// for a message (the same with the folder's counter, then the message's database GUID
// and counter). The counter is the object's row id in the store database.
// Store entry ids are wrapped ids naming the store provider; the layer's part holds the
// store kind, its GUID (zero when made from directory names) and the server and
// mailbox directory names. Address-book entries use the Exchange directory form
// (provider UID, version, display type, directory name) and outside recipients the
// one-off form (display name, address type, address).
// Failures: decoders return false for anything that is not exactly their form.
// Security: every decoder checks lengths and terminators; entry ids are outside input.
#pragma once

#include "platform/mapi/mapi_defs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::mapi {

using ObjectId = std::int64_t;

// Store provider UIDs, in storage order (PR_MDB_PROVIDER values).
inline constexpr char kPrivateProviderUid[] =
    "\x54\x94\xA1\xC0\x29\x7F\x10\x1B\xA5\x87\x08\x00\x2B\x2A\x25\x17";
inline constexpr char kPublicProviderUid[] =
    "\x78\xB2\xFA\x70\xAF\xF7\x11\xCD\x9B\xC8\x00\xAA\x00\x2F\xC4\x5A";
inline constexpr char kDelegateProviderUid[] =
    "\x9E\xB4\xE5\x5D\x5B\x6E\x4A\x42\xAD\x94\x2D\xF8\x0D\x6C\x8F\x65";

std::string_view privateProviderUid();
std::string_view publicProviderUid();

enum class StoreKind { Private = 0, Public = 1 };

struct ObjectEntryId {
  std::string storeGuid; // 16 bytes
  bool folder = true;
  bool publicStore = false;
  ObjectId object = 0;
  ObjectId parent = 0; // messages only: the folder when the id was made
};

std::string makeFolderEntryId(std::string_view storeGuid, bool publicStore, ObjectId folder);
std::string makeMessageEntryId(std::string_view storeGuid, bool publicStore, ObjectId folder,
                               ObjectId message);
// The 22-byte record/source key: database GUID and counter.
std::string makeRecordKey(std::string_view storeGuid, ObjectId object);
std::optional<ObjectEntryId> parseObjectEntryId(std::string_view bytes);

struct StoreEntryId {
  StoreKind kind = StoreKind::Private;
  std::string storeGuid; // 16 bytes; all zero when made from names
  std::string serverDn;  // the store's directory name (may be empty)
  std::string mailboxDn; // the mailbox owner's directory name (empty for public)
  ULONG flags = 0;       // OPENSTORE_* asked for when the id was made from names
};

std::string makeStoreEntryId(const StoreEntryId &id);
std::optional<StoreEntryId> parseStoreEntryId(std::string_view bytes);
bool hasZeroGuid(const StoreEntryId &id);

// Address-book entries: display type and directory name (any case).
struct DirectoryEntryId {
  ULONG displayType = DT_MAILUSER;
  std::string dn;
};
std::string makeDirectoryEntryId(const DirectoryEntryId &id);
std::optional<DirectoryEntryId> parseDirectoryEntryId(std::string_view bytes);

// The global address list container: a directory id of type DT_GLOBAL with an empty name.
std::string globalAddressListEntryId();

struct OneOffEntryId {
  std::string displayName;
  std::string addressType;
  std::string address;
};
std::string makeOneOffEntryId(const OneOffEntryId &id);
std::optional<OneOffEntryId> parseOneOffEntryId(std::string_view bytes);

// The 16 bytes of a GUID in storage order and back.
std::string guidBytes(const GUID &guid);
GUID guidFromBytes(std::string_view bytes);

} // namespace platform::mapi
