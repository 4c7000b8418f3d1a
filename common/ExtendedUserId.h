// common/ExtendedUserId.h - a directory user as kept in settings lists
//
// `ExchangeUserId` is a mail user held as display name and entry identifier;
// `ExtendedUserId` adds the address type, the address, the home store's directory name
// and the administrator's option bits. Lists of them are stored in INI sections as
// numbered keys, in the plain form ("Name%d", "ID%d", ...) or the policy form
// ("PolicyName%d", "PolicyID%d", ...). (The address-book walks, the text-file and
// registry forms come with the directory and MAPI layers.)
// Failures: reads never fail (missing values read as empty or the default); a write
// reports FALSE when a profile write failed.
#pragma once

#include "common/ExchangeEntryId.h"

#include "platform/base/types.h"

#include <string>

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
// Strings of an entry are read up to this many characters.
inline constexpr DWORD kUserIdMaxString = 299;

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
  // the prefix "Policy". TRUE when every write succeeded.
  BOOL WriteToIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm) const;
  // Reads the same keys; missing strings are empty, missing options `defaultOptions`.
  // Always TRUE.
  BOOL ReadFromIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm, int defaultOptions);

  std::string Type;
  std::string Address;
  std::string StoreDN;
  int Options = 0;
};
