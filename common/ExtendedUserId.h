// common/ExtendedUserId.h - a directory user as kept in settings lists
//
// `ExchangeUserId` is a mail user held as display name and entry identifier;
// `ExtendedUserId` adds the address type, the address, the home store's directory name
// and the administrator's option bits. Lists of them are stored as numbered entries in
// INI sections ("Name%d", "ID%d", ... or, in the policy form, "PolicyName%d", ...), in
// the registry below HKEY_CURRENT_USER (the same value names) and in the mailbox list
// text file ("Address%d=", "StoreDN%d=", "Options%d=" lines). RefreshUserList rebuilds
// a list's addresses, types and home stores from the address book.
// Failures: INI and registry reads never fail (missing values read as empty or the
//   default); a write reports FALSE when a value could not be written. The text-file
//   reader reports false at the first line that does not fit, which callers take as
//   the end of the list. RefreshUserList keeps an entry it cannot open or read as it
//   was, traces it and counts it.
// Security: the list file lies on a share others may write; a line longer than
//   kUserIdMaxFileLine characters does not fit (it is not cut), and the options
//   number is clamped to the range of an int.
#pragma once

#include "common/ExchangeEntryId.h"

#include "platform/base/types.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/win/file_stream.h"

#include <memory>
#include <string>
#include <vector>

class ExchangeUserId {
public:
  ExchangeUserId() = default;
  explicit ExchangeUserId(std::string name) : name_(std::move(name)) {}
  ExchangeUserId(std::string name, const ExchangeEntryId& entryId)
      : name_(std::move(name)), entryId_(entryId) {}
  ExchangeUserId(const ExchangeUserId&) = default;
  ExchangeUserId& operator=(const ExchangeUserId&) = default;
  virtual ~ExchangeUserId() = default;

  void Assign(const ExchangeUserId& other) {
    name_ = other.name_;
    entryId_ = other.entryId_;
  }
  const std::string& GetName() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  // The member itself, so that callers may fill it.
  ExchangeEntryId& GetEntryId() { return entryId_; }
  const ExchangeEntryId& GetEntryId() const { return entryId_; }

private:
  std::string name_;
  ExchangeEntryId entryId_;
};

// Key names of the two INI forms, each formatted with the entry's index.
inline constexpr const char* kUserIdNameKey = "Name%d";
inline constexpr const char* kUserIdIdKey = "ID%d";
inline constexpr const char* kUserIdAddressKey = "Address%d";
inline constexpr const char* kUserIdTypeKey = "Type%d";
inline constexpr const char* kUserIdStoreDNKey = "StoreDN%d";
inline constexpr const char* kUserIdOptionsKey = "Options%d";
inline constexpr const char* kUserIdPolicyPrefix = "Policy";
// Strings of an entry are read from INI files up to this many characters.
inline constexpr DWORD kUserIdMaxString = 299;
// The longest line of a mailbox list file that is read, without its line end.
inline constexpr size_t kUserIdMaxFileLine = 65536;

class ExtendedUserId : public ExchangeUserId {
public:
  ExtendedUserId() = default;
  ExtendedUserId(std::string name, const ExchangeEntryId& entryId)
      : ExchangeUserId(std::move(name), entryId) {}
  ExtendedUserId(std::string name, const ExchangeEntryId& entryId, std::string address,
                 std::string type, std::string storeDN)
      : ExchangeUserId(std::move(name), entryId), Type(std::move(type)),
        Address(std::move(address)), StoreDN(std::move(storeDN)) {}
  ExtendedUserId(const ExtendedUserId&) = default;
  ExtendedUserId& operator=(const ExtendedUserId&) = default;
  ~ExtendedUserId() override = default;

  // Writes the six keys of entry `index` in `section` of `file`: name, entry id as hex
  // text, address, type, store DN, options ("%d"); with `policyForm` the key names carry
  // the prefix "Policy". TRUE when every write succeeded. An entry that would not read
  // back whole (FitsIni) is refused before anything is written.
  BOOL WriteToIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm) const;
  // Whether every string, and the entry id as hex text, is within what ReadFromIni reads.
  bool FitsIni() const;
  // Reads the same keys; missing strings are empty, missing options `defaultOptions`.
  // Always TRUE.
  BOOL ReadFromIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm, int defaultOptions);

  // Appends "Address%d=%s", "StoreDN%d=%s" and "Options%d=%d" lines for entry `index`,
  // each ended by CR LF (readers take LF alone as well).
  // False when the file cannot be written, or when the address or store DN holds a
  // line break (the line would split and every later entry be misread); nothing is
  // written then.
  bool WriteToFile(int index, platform::win::FileStream& file) const;
  // Reads one entry: an optional Name and ID line pair (passed over), the Address line,
  // an optional Type line (passed over), the StoreDN and Options lines; key prefixes
  // compare without case and the value is the text after the first "=". False at the
  // first missing or unfitting line (a "Count=" line ends a list); members read before
  // keep their new values. Name, entry id and type are not kept in the file.
  bool ReadFromFile(platform::win::FileStream& file);

  // Writes "Name%d", "ID%d" (hex), "Address%d", "Type%d", "StoreDN%d" (strings) and
  // "Options%d" (DWORD) in HKEY_CURRENT_USER\<base>\<subkey>, created when missing.
  // TRUE when the key opened and every value was written.
  BOOL WriteToRegistry(LPCSTR subkey, int index, LPCSTR base) const;
  // Reads the same values from that key (created when missing): strings of any length,
  // empty when missing or not strings; options `defaultOptions` when missing. Always
  // TRUE.
  BOOL ReadFromRegistry(LPCSTR subkey, int index, LPCSTR base, int defaultOptions);

  std::string Type;
  std::string Address;
  std::string StoreDN;
  int Options = 0;
};

// The arrays of entries their owners keep.
using ExtendedUserIdArray = std::vector<std::unique_ptr<ExtendedUserId>>;

// Rebuilds every entry's address, address type and home store's directory name from
// the address book (opened with best access), keeping name, entry id and options; the
// array keeps its entries in their order. An entry that cannot be opened or read is
// kept as it was and traced ("RefreshUserList: entry '%s' kept as it was, %s failed
// %x"). Answers the number of entries kept so.
int RefreshUserList(IAddrBook* addressBook, ExtendedUserIdArray& users);
// The name the administration pieces call it by: each entry looked up by its entry id.
inline int RefreshUserIds(IAddrBook* addressBook, ExtendedUserIdArray& users) {
  return RefreshUserList(addressBook, users);
}
