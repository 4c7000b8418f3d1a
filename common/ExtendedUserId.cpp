// common/ExtendedUserId.cpp - user entries in INI sections, list files and the registry

#include "common/ExtendedUserId.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Builds the name under which one field of an entry is stored: "Name%d" with index 3 gives
// "Name3", or "PolicyName3" in the policy form. The buffer only has to hold the formatted part,
// since the prefix is joined on afterwards.
std::string keyName(const char* format, int index, BOOL policyForm) {
  char key[64];
  std::snprintf(key, sizeof key, format, index);
  return policyForm ? std::string(kUserIdPolicyPrefix) + key : std::string(key);
}

// The buffer takes 299 characters and the terminator, and a longer value is cut to that without an
// error. WriteToIni relies on FitsIni to keep such values out of the file.
std::string readString(LPCSTR section, const std::string& key, LPCSTR file) {
  char value[kUserIdMaxString + 1];
  GetPrivateProfileStringA(section, key.c_str(), "", value, sizeof value, file);
  return value;
}

// The list file's key prefixes and how many leading characters of each are compared.
constexpr std::string_view kFileNamePrefix = "name";
constexpr std::string_view kFileAddressPrefix = "Address";
constexpr std::string_view kFileTypePrefix = "Type";
constexpr std::string_view kFileStoreDNPrefix = "StoreDN";
constexpr std::string_view kFileOptionsPrefix = "Options";
// Lines are read in pieces of this many characters.
constexpr size_t kLineChunk = 512;

bool hasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

bool startsWithNoCase(const std::string& line, std::string_view prefix) {
  return line.size() >= prefix.size() &&
         platform::iequals(std::string_view(line).substr(0, prefix.size()), prefix);
}

// One whole line without its line end; false at the end of the file, on a read error,
// or for a line longer than kUserIdMaxFileLine.
bool readFileLine(platform::win::FileStream& file, std::string& line) {
  line.clear();
  std::string piece;
  bool any = false;
  // A line longer than one piece arrives in several, which are joined until one ends in a line
  // feed. The last line of a file may lack it and still counts.
  while (file.readLine(piece, kLineChunk)) {
    any = true;
    line += piece;
    if (!line.empty() && line.back() == '\n')
      break;
    // Stops gathering a line that has no end in sight, so that a file without line breaks is not
    // read whole into memory. The 2 leaves room for CR LF after a line of exactly the permitted
    // length.
    if (line.size() > kUserIdMaxFileLine + 2)
      return false;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  // An empty line is a success with empty text, and only `any` tells it from the end of the file.
  // The length is tested again because a line that ended within its last piece left the loop
  // before the test there.
  return any && line.size() <= kUserIdMaxFileLine;
}

// The value of a "<prefix>...=value" line.
bool fileValue(const std::string& line, std::string_view prefix, std::string& value) {
  // Only the prefix is compared, so the number after it is not checked against any index. The
  // value starts after the first "=", which keeps later ones: "StoreDN2=/o=Org/cn=Store" gives
  // "/o=Org/cn=Store".
  if (!startsWithNoCase(line, prefix))
    return false;
  size_t equals = line.find('=');
  if (equals == std::string::npos)
    return false;
  value = line.substr(equals + 1);
  return true;
}

// The number as the C library's integer conversion reads it, held within an int.
int optionsNumber(const std::string& text) {
  errno = 0;
  // The wider type lets the tests below see a number beyond int: "3000000000" becomes 2147483647.
  // Text without leading digits gives 0.
  long long number = std::strtoll(text.c_str(), nullptr, 10);
  if (number > INT_MAX)
    return INT_MAX;
  if (number < INT_MIN)
    return INT_MIN;
  return static_cast<int>(number);
}

// A string value of any length; empty when missing or of another type.
std::string registryString(HKEY key, const std::string& name) {
  DWORD type = 0;
  DWORD size = 0;
  // The first call asks only for type and size, the second fetches the data. If the value has
  // grown in between, the second call fails and the value reads as empty.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0)
    return {};
  std::string value(size, '\0');
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value.data()),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  // The registry does not guarantee a terminating null in a string value. The text is therefore
  // cut to the bytes received and then at the first null, if there is one.
  value.resize(std::min<size_t>(size, value.size()));
  return value.substr(0, value.find('\0'));
}

platform::win::UniqueKey userKey(LPCSTR base, LPCSTR subkey) {
  std::string path = std::string(base ? base : "") + "\\" + (subkey ? subkey : "");
  platform::win::UniqueKey key;
  // Opens the key or creates it, with write access even when the caller only reads. On failure the
  // result is an empty key, which both callers test for.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
    return {};
  return key;
}

} // namespace

bool ExtendedUserId::FitsIni() const {
  for (const std::string* text : {&GetName(), &Address, &Type, &StoreDN})
    if (text->size() > kUserIdMaxString)
      return false;
  // Each byte of the entry id takes two hex characters, so 149 bytes (298 characters) fit and 150
  // (300) do not.
  return GetEntryId().GetSize() * 2 <= kUserIdMaxString;
}

BOOL ExtendedUserId::WriteToIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm) const {
  // A value cut on reading would come back as another entry id or address.
  if (!FitsIni()) {
    Trace(1, "ExtendedUserId::WriteToIni entry '%s' is too long to be read back; not written",
          GetName().c_str());
    return FALSE;
  }
  const std::string entryId = GetEntryId().ToHexString();
  const std::string options = std::to_string(Options);
  const struct {
    const char* format;
    const std::string& value;
  } keys[] = {
      {kUserIdNameKey, GetName()}, {kUserIdIdKey, entryId},
      {kUserIdAddressKey, Address}, {kUserIdTypeKey, Type},
      {kUserIdStoreDNKey, StoreDN}, {kUserIdOptionsKey, options},
  };
  BOOL written = TRUE;
  for (const auto& k : keys) {
    // A failed key does not stop the loop, so after FALSE some keys of the entry may hold new
    // values and others their old ones.
    if (!WritePrivateProfileStringA(section, keyName(k.format, index, policyForm).c_str(),
                                    k.value.c_str(), file))
      written = FALSE;
  }
  return written;
}

BOOL ExtendedUserId::ReadFromIni(LPCSTR section, int index, LPCSTR file, BOOL policyForm,
                                 int defaultOptions) {
  SetName(readString(section, keyName(kUserIdNameKey, index, policyForm), file));
  GetEntryId() = ExchangeEntryId(readString(section, keyName(kUserIdIdKey, index, policyForm), file));
  Address = readString(section, keyName(kUserIdAddressKey, index, policyForm), file);
  Type = readString(section, keyName(kUserIdTypeKey, index, policyForm), file);
  StoreDN = readString(section, keyName(kUserIdStoreDNKey, index, policyForm), file);
  Options = static_cast<int>(GetPrivateProfileIntA(
      section, keyName(kUserIdOptionsKey, index, policyForm).c_str(), defaultOptions, file));
  return TRUE;
}

bool ExtendedUserId::WriteToFile(int index, platform::win::FileStream& file) const {
  if (hasLineBreak(Address) || hasLineBreak(StoreDN))
    return false;
  // The three lines are joined and handed over in one write, in the order ReadFromFile expects:
  // Address, StoreDN, Options.
  const std::string n = std::to_string(index);
  std::string lines;
  lines.append(kFileAddressPrefix).append(n).append("=").append(Address).append("\r\n");
  lines.append(kFileStoreDNPrefix).append(n).append("=").append(StoreDN).append("\r\n");
  lines.append(kFileOptionsPrefix).append(n).append("=").append(std::to_string(Options));
  lines.append("\r\n");
  return file.write(lines);
}

bool ExtendedUserId::ReadFromFile(platform::win::FileStream& file) {
  // Each call consumes the lines of one entry, so a list is read by calling until false. The line
  // that did not fit has been consumed by then as well.
  std::string line;
  if (!readFileLine(file, line))
    return false;
  // The Name and ID lines of older files are passed over.
  if (startsWithNoCase(line, kFileNamePrefix) &&
      !(readFileLine(file, line) && readFileLine(file, line)))
    return false;
  if (!fileValue(line, kFileAddressPrefix, Address))
    return false;
  if (!readFileLine(file, line))
    return false;
  // A Type line is dropped by reading the next line over it, which then has to be the StoreDN
  // line.
  if (startsWithNoCase(line, kFileTypePrefix) && !readFileLine(file, line))
    return false;
  if (!fileValue(line, kFileStoreDNPrefix, StoreDN))
    return false;
  std::string options;
  if (!readFileLine(file, line) || !fileValue(line, kFileOptionsPrefix, options))
    return false;
  Options = optionsNumber(options);
  return true;
}

BOOL ExtendedUserId::WriteToRegistry(LPCSTR subkey, int index, LPCSTR base) const {
  platform::win::UniqueKey key = userKey(base, subkey);
  if (!key)
    return FALSE;
  const std::string entryId = GetEntryId().ToHexString();
  const struct {
    const char* format;
    const std::string& value;
  } strings[] = {
      {kUserIdNameKey, GetName()},     {kUserIdIdKey, entryId},
      {kUserIdAddressKey, Address},    {kUserIdTypeKey, Type},
      {kUserIdStoreDNKey, StoreDN},
  };
  BOOL written = TRUE;
  for (const auto& s : strings) {
    // The size includes the terminating null, as REG_SZ data should. Strings need no length test
    // here because registryString sizes its buffer to the value.
    if (RegSetValueExA(key.get(), keyName(s.format, index, FALSE).c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(s.value.c_str()),
                       static_cast<DWORD>(s.value.size() + 1)) != ERROR_SUCCESS)
      written = FALSE;
  }
  // Negative options are stored as their unsigned bit pattern, and the cast in ReadFromRegistry
  // turns them back: -1 is stored as 0xFFFFFFFF.
  DWORD options = static_cast<DWORD>(Options);
  if (RegSetValueExA(key.get(), keyName(kUserIdOptionsKey, index, FALSE).c_str(), 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&options), sizeof options) != ERROR_SUCCESS)
    written = FALSE;
  return written;
}

BOOL ExtendedUserId::ReadFromRegistry(LPCSTR subkey, int index, LPCSTR base,
                                      int defaultOptions) {
  platform::win::UniqueKey key = userKey(base, subkey);
  // Without a key every string reads as empty and the options take the default, so nothing of the
  // object's earlier contents remains.
  auto read = [&](const char* format) {
    return key ? registryString(key.get(), keyName(format, index, FALSE)) : std::string();
  };
  SetName(read(kUserIdNameKey));
  GetEntryId() = ExchangeEntryId(read(kUserIdIdKey));
  Address = read(kUserIdAddressKey);
  Type = read(kUserIdTypeKey);
  StoreDN = read(kUserIdStoreDNKey);
  // The default is set first and replaced only by a DWORD value of full size; a value of another
  // type counts as missing.
  Options = defaultOptions;
  DWORD type = 0;
  DWORD options = 0;
  DWORD size = sizeof options;
  if (key &&
      RegQueryValueExA(key.get(), keyName(kUserIdOptionsKey, index, FALSE).c_str(), nullptr,
                       &type, reinterpret_cast<LPBYTE>(&options), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof options)
    Options = static_cast<int>(options);
  return TRUE;
}

namespace {

constexpr const char* kRefreshKeptTrace = "RefreshUserList: entry '%s' kept as it was, %s failed %x";

// The entry's address, type and home store from the address book, or the failure.
HRESULT readDirectoryFields(IAddrBook* book, const ExtendedUserId& user, SString& address,
                            SString& type, SString& storeDN, const char*& step) {
  // `step` names the call in progress, so that the caller's trace can say which one failed. It is
  // set before the first return and is therefore valid on each failure.
  step = "OpenEntry";
  const ExchangeEntryId& id = user.GetEntryId();
  if (!book)
    return MAPI_E_INVALID_PARAMETER;
  // An empty entry id would open the address book's root.
  if (id.GetSize() == 0)
    return MAPI_E_INVALID_ENTRYID;
  platform::com::ComPtr<IUnknown> opened;
  ULONG objectType = 0;
  HRESULT hr = book->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, MAPI_BEST_ACCESS,
                               &objectType, opened.put());
  if (FAILED(hr))
    return hr;
  // A call may succeed and still hand back no object. The success code is then replaced by
  // MAPI_E_CALL_FAILED, or the caller would overwrite the entry with empty strings.
  platform::com::ComPtr<IMAPIProp> entry;
  if (!opened || FAILED(hr = opened.as(entry)))
    return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  step = "GetProps";
  ExchangePropertyArray props;
  ExchangeStringProperty storeProp(props, PR_EMS_AB_HOME_MDB, storeDN, "");
  ExchangeStringProperty addressProp(props, PR_EMAIL_ADDRESS, address, "");
  ExchangeStringProperty typeProp(props, PR_ADDRTYPE, type, "");
  // Missing properties read empty (a list has no home store); only a failed call fails.
  return props.Get(entry.get()) ? S_OK : MAPI_E_CALL_FAILED;
}

} // namespace

int RefreshUserList(IAddrBook* addressBook, ExtendedUserIdArray& users) {
  int kept = 0;
  for (auto& user : users) {
    // Empty slots are skipped and not counted. With a null address book each remaining entry is
    // kept, traced and counted.
    if (!user)
      continue;
    // The values are read into locals and copied to the entry only after both steps succeeded, so
    // a failure halfway cannot leave a new address beside an old store.
    SString address, type, storeDN;
    const char* step = nullptr;
    if (HRESULT hr = readDirectoryFields(addressBook, *user, address, type, storeDN, step);
        FAILED(hr)) {
      // Its last known address and store are still the best there is.
      Trace(1, kRefreshKeptTrace, user->GetName().c_str(), step, static_cast<unsigned>(hr));
      ++kept;
      continue;
    }
    user->Address = address;
    user->Type = type;
    user->StoreDN = storeDN;
  }
  return kept;
}
