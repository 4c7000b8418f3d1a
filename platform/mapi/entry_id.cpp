// platform/mapi/entry_id.cpp - making and reading the layer's entry identifier formats

#include "platform/mapi/entry_id_impl.h"

#include <cstring>

namespace platform::mapi {
namespace {

// MUIDSTOREWRAP {10BBA138-4305-1B10-BB0F-00AA002FC45A} as bytes.
constexpr char kStoreWrapUid[] = "\x38\xA1\xBB\x10\x05\x43\x10\x1B\xBB\x0F\x00\xAA\x00\x2F\xC4\x5A";
// MUIDEMSAB, the Exchange directory provider.
constexpr char kDirectoryUid[] = "\xDC\xA7\x40\xC8\xC0\x42\x10\x1A\xB4\xB9\x08\x00\x2B\x2F\xE1\x82";
// MUID_ONEOFF.
constexpr char kOneOffUid[] = "\x81\x2B\x1F\xA4\xBE\xA3\x10\x19\x9D\x6E\x00\xDD\x01\x0F\x54\x02";
constexpr char kStoreDll[] = "mapistore.dll";

constexpr WORD kPrivateFolderType = 1;
constexpr WORD kPublicFolderType = 3;
constexpr WORD kPrivateMessageType = 7;
constexpr WORD kPublicMessageType = 9;
constexpr ULONG kStoreIdVersion = 1;

// The array holds 16 bytes and the literal's terminator. The length is given outright because
// these ids contain zero bytes, at which a view made from the bare pointer would stop.
std::string_view uid(const char (&bytes)[17]) { return std::string_view(bytes, 16); }

// Words and longs are stored low byte first, so 0x0102 becomes 02 01. putCounter goes the other
// way.
void putWord(std::string& out, WORD v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void putLong(std::string& out, ULONG v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Six bytes, high byte first: id 258 (0x102) becomes 00 00 00 00 01 02. Bits above the lowest 48
// are dropped.
void putCounter(std::string& out, ObjectId id) {
  for (int i = 5; i >= 0; --i)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(id) >> (8 * i)) & 0xFF));
}
WORD getWord(std::string_view b, size_t at) {
  return static_cast<WORD>(static_cast<unsigned char>(b[at]) |
                           (static_cast<unsigned char>(b[at + 1]) << 8));
}
ULONG getLong(std::string_view b, size_t at) {
  ULONG v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<ULONG>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}
// Six bytes fit well inside the 64-bit ObjectId, so the result is never negative.
ObjectId getCounter(std::string_view b, size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 6; ++i)
    v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<ObjectId>(v);
}

// The size test comes first, so input shorter than four bytes is refused and not read.
bool zeroFlags(std::string_view b) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

// Reads a NUL-terminated text at `*at`; false without a terminator.
bool getText(std::string_view b, size_t* at, std::string* out) {
  // On success `*at` moves past the terminator, so calls in a row read texts standing one after
  // another. Without a terminator both outputs stay as they were.
  size_t end = b.find('\0', *at);
  if (end == std::string_view::npos)
    return false;
  *out = std::string(b.substr(*at, end - *at));
  *at = end + 1;
  return true;
}

} // namespace

std::string_view privateProviderUid() { return uid(kPrivateProviderUid); }
std::string_view publicProviderUid() { return uid(kPublicProviderUid); }

// The parts add up to 4 + 16 + 2 + 16 + 6 + 2 = 46 bytes, by which parseObjectEntryId knows a
// folder. That holds only if storeGuid is exactly 16 bytes, since it is appended as given.
std::string makeFolderEntryId(std::string_view storeGuid, bool publicStore, ObjectId folder) {
  std::string out(4, '\0');
  out += storeGuid;
  putWord(out, publicStore ? kPublicFolderType : kPrivateFolderType);
  out += storeGuid;
  putCounter(out, folder);
  putWord(out, 0);
  return out;
}

// The folder form's 46 bytes plus 16 + 6 + 2 for the message make 70.
std::string makeMessageEntryId(std::string_view storeGuid, bool publicStore, ObjectId folder,
                               ObjectId message) {
  std::string out(4, '\0');
  out += storeGuid;
  putWord(out, publicStore ? kPublicMessageType : kPrivateMessageType);
  out += storeGuid;
  putCounter(out, folder);
  putWord(out, 0);
  out += storeGuid;
  putCounter(out, message);
  putWord(out, 0);
  return out;
}

std::string makeRecordKey(std::string_view storeGuid, ObjectId object) {
  std::string out(storeGuid);
  putCounter(out, object);
  return out;
}

std::optional<ObjectEntryId> parseObjectEntryId(std::string_view b) {
  // The length alone decides between folder and message, and the type word must then agree with
  // it.
  if ((b.size() != 46 && b.size() != 70) || !zeroFlags(b))
    return std::nullopt;
  ObjectEntryId id;
  id.storeGuid = std::string(b.substr(4, 16));
  WORD type = getWord(b, 20);
  // The GUID is written twice, as provider and as database. An id in which the two differ is
  // refused.
  if (b.substr(22, 16) != id.storeGuid)
    return std::nullopt;
  if (b.size() == 46) {
    if (type != kPrivateFolderType && type != kPublicFolderType)
      return std::nullopt;
    id.folder = true;
    id.publicStore = type == kPublicFolderType;
    id.object = getCounter(b, 38);
  } else {
    if (type != kPrivateMessageType && type != kPublicMessageType)
      return std::nullopt;
    if (b.substr(46, 16) != id.storeGuid)
      return std::nullopt;
    id.folder = false;
    id.publicStore = type == kPublicMessageType;
    id.parent = getCounter(b, 38);
    // Offset 62 is the 46 bytes of the folder part plus the message's 16-byte GUID. The folder's
    // own counter stays at 38 in both forms.
    id.object = getCounter(b, 62);
  }
  // A six-byte counter cannot be negative, so what this turns away is zero, which is no object.
  if (id.object <= 0)
    return std::nullopt;
  return id;
}

std::string makeStoreEntryId(const StoreEntryId& id) {
  std::string out(4, '\0');
  out += uid(kStoreWrapUid);
  out.push_back('\0'); // version
  out.push_back('\0'); // flag
  out += std::string_view(kStoreDll, sizeof kStoreDll); // with its terminator
  out += id.kind == StoreKind::Public ? uid(kPublicProviderUid) : uid(kPrivateProviderUid);
  putLong(out, kStoreIdVersion);
  putLong(out, id.flags);
  // An id made from directory names has an empty GUID here. Filling it up to 16 zero bytes keeps
  // the later offsets fixed and is what hasZeroGuid recognises after parsing.
  std::string guid = id.storeGuid;
  guid.resize(16, '\0');
  out += guid;
  out += id.serverDn;
  out.push_back('\0');
  out += id.mailboxDn;
  out.push_back('\0');
  return out;
}

std::optional<StoreEntryId> parseStoreEntryId(std::string_view b) {
  // 4 + 16 + 2 + 14 = 36, as sizeof counts the terminator of the DLL name. The smallest id adds
  // provider, version and flags, GUID and two empty names: 36 + 16 + 8 + 16 + 2 = 78.
  constexpr size_t kHeader = 4 + 16 + 2 + sizeof kStoreDll;
  if (b.size() < kHeader + 16 + 8 + 16 + 2 || !zeroFlags(b))
    return std::nullopt;
  if (b.substr(4, 16) != uid(kStoreWrapUid) ||
      b.substr(22, sizeof kStoreDll) != std::string_view(kStoreDll, sizeof kStoreDll))
    return std::nullopt;
  StoreEntryId id;
  std::string_view provider = b.substr(kHeader, 16);
  if (provider == uid(kPublicProviderUid))
    id.kind = StoreKind::Public;
  else if (provider == uid(kPrivateProviderUid))
    id.kind = StoreKind::Private;
  else
    return std::nullopt;
  if (getLong(b, kHeader + 16) != kStoreIdVersion)
    return std::nullopt;
  id.flags = getLong(b, kHeader + 20);
  id.storeGuid = std::string(b.substr(kHeader + 24, 16));
  size_t at = kHeader + 40;
  // Both names must be terminated and the second must end exactly at the last byte, so trailing
  // bytes make the id invalid.
  if (!getText(b, &at, &id.serverDn) || !getText(b, &at, &id.mailboxDn) || at != b.size())
    return std::nullopt;
  return id;
}

// An empty GUID counts as zero too, because the search finds nothing in it.
bool hasZeroGuid(const StoreEntryId& id) {
  return id.storeGuid.find_first_not_of('\0') == std::string::npos;
}

std::string makeDirectoryEntryId(const DirectoryEntryId& id) {
  std::string out(4, '\0');
  out += uid(kDirectoryUid);
  putLong(out, 1);
  putLong(out, id.displayType);
  out += id.dn;
  out.push_back('\0');
  return out;
}

std::optional<DirectoryEntryId> parseDirectoryEntryId(std::string_view b) {
  // The smallest id has an empty name: 4 + 16 + 8 + 1 = 29 bytes. globalAddressListEntryId makes
  // exactly that, so a higher limit would refuse the global address list.
  if (b.size() < 4 + 16 + 8 + 1 || !zeroFlags(b) || b.substr(4, 16) != uid(kDirectoryUid))
    return std::nullopt;
  if (getLong(b, 20) != 1)
    return std::nullopt;
  DirectoryEntryId id;
  id.displayType = getLong(b, 24);
  size_t at = 28;
  if (!getText(b, &at, &id.dn) || at != b.size())
    return std::nullopt;
  return id;
}

std::string globalAddressListEntryId() {
  return makeDirectoryEntryId({DT_GLOBAL, std::string()});
}

std::string makeOneOffEntryId(const OneOffEntryId& id) {
  std::string out(4, '\0');
  out += uid(kOneOffUid);
  putWord(out, 0); // version
  putWord(out, 0); // flags: 8-bit strings
  // The order of these three texts is the format. parseOneOffEntryId reads them back by position
  // alone.
  for (const std::string* text : {&id.displayName, &id.addressType, &id.address}) {
    out += *text;
    out.push_back('\0');
  }
  return out;
}

std::optional<OneOffEntryId> parseOneOffEntryId(std::string_view b) {
  // 4 + 16 + 4 + 3 = 27 bytes is the id with three empty texts, each only its terminator.
  if (b.size() < 4 + 16 + 4 + 3 || !zeroFlags(b) || b.substr(4, 16) != uid(kOneOffUid))
    return std::nullopt;
  if (getWord(b, 22) & 0x8000) // wide one-offs are not made by this layer
    return std::nullopt;
  OneOffEntryId id;
  size_t at = 24;
  if (!getText(b, &at, &id.displayName) || !getText(b, &at, &id.addressType) ||
      !getText(b, &at, &id.address) || at != b.size())
    return std::nullopt;
  return id;
}

std::string guidBytes(const GUID& guid) {
  return std::string(reinterpret_cast<const char*>(&guid), sizeof guid);
}

// Shorter input leaves the remaining bytes zero and longer input is cut at 16, so the copy stays
// inside the GUID.
GUID guidFromBytes(std::string_view bytes) {
  GUID guid{};
  std::memcpy(&guid, bytes.data(), std::min(bytes.size(), sizeof guid));
  return guid;
}

} // namespace platform::mapi
