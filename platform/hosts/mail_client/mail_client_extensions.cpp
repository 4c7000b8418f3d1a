// platform/hosts/mail_client/mail_client_extensions.cpp - reading the extension list, loading libraries

#include "platform/hosts/mail_client/mail_client_extensions.h"

#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"

#include <cstring>
#include <dlfcn.h>

namespace platform::hosts::mail_client {
namespace {

// Reads the registered extension list from the registry and turns it into loaded libraries with
// their entry functions. Loading pulls the raw name and text pairs, parses each into an entry,
// resolves and checks the library path, opens the library and looks up the export. Every step can
// drop one entry with a line in the shared problem list while the rest go on, and list order is
// kept throughout. The two digit strings of an entry are interpreted later, when a caller asks
// about a context or an interface.
bool digitSays(const std::string &digits, size_t position) {
  // With "101", position 1 gives false, while position 5 lies past the end and gives true. Any
  // character but '0' counts as yes.
  return position >= digits.size() || digits[position] != '0';
}

// Empty fields are kept so that later ones hold their position: "4.0;;x" gives three fields, and
// an empty text gives one empty field.
std::vector<std::string> splitFields(const std::string &data) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = data.find(';', start);
    fields.push_back(data.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return fields;
    start = end + 1;
  }
}

// The export an entry names: an ordinal through the library's table, else the name.
std::string exportName(void *handle, const std::string &entry) {
  // Only an all-digit entry is an ordinal; "12a" is looked up as a name.
  bool isOrdinal = !entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos;
  if (!isOrdinal)
    return entry;
  auto *table = static_cast<const EXCHEXT_EXPORT_ORDINAL *>(::dlsym(handle, kExchExtOrdinalTable));
  if (!table)
    return {};
  unsigned long ordinal = std::stoul(entry);
  // A zero ordinal or a null name ends the table, so ordinal 0 finds nothing.
  for (const EXCHEXT_EXPORT_ORDINAL *row = table; row->ordinal != 0 && row->name; ++row)
    if (row->ordinal == ordinal)
      return row->name;
  return {};
}

struct ListValue {
  std::string name;
  std::string data;
};

std::vector<ListValue> readList(std::vector<std::string> *problems) {
  std::vector<ListValue> values;
  win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return values;
  unsigned owner = 0;
  if (win::registryKeyOwner(key.get(), &owner) != ERROR_SUCCESS || !com::isTrustedOwner(owner)) {
    problems->push_back(std::string(kExtensionsKey) + ": refused: the hive belongs to uid " +
                        std::to_string(owner) + ", neither root nor this account");
    return values;
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    char data[1024];
    DWORD dataLength = sizeof data - 1;
    DWORD type = 0;
    LONG code = RegEnumValueA(key.get(), index, name, &nameLength, nullptr, &type,
                              reinterpret_cast<BYTE *>(data), &dataLength);
    if (code == ERROR_NO_MORE_ITEMS)
      break;
    if (code == ERROR_MORE_DATA) {
      problems->push_back(std::string(name, nameLength) + ": skipped: the entry is too long");
      // The index still advances, so one oversized value doesn't hide those after it.
      continue;
    }
    if (code != ERROR_SUCCESS)
      break;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      continue;
    // The stored size may or may not count a terminator, so the text ends at the first NUL or at
    // the size, whichever comes first.
    values.push_back({std::string(name, nameLength), std::string(data, strnlen(data, dataLength))});
  }
  return values;
}

} // namespace

// Contexts count from 1 and digits from 0: with "01", context 1 is refused, context 2 taken.
// Testing for 0 first keeps the subtraction from wrapping.
bool ExtensionEntry::takesContext(ULONG context) const {
  return context > 0 && digitSays(contexts, context - 1);
}

bool ExtensionEntry::offers(ExtensionInterface which) const {
  // The enum value is the digit's index, so reordering the enum changes how stored entries are
  // read.
  return digitSays(interfaces, static_cast<size_t>(which));
}

Result<ExtensionEntry> parseExtensionEntry(const std::string &valueName, const std::string &data) {
  std::vector<std::string> fields = splitFields(data);
  if (fields.size() < 3 || fields[1].empty() || fields[2].empty())
    return fail(E_INVALIDARG, valueName + ": no library or entry point in \"" + data + "\"");
  ExtensionEntry entry;
  entry.valueName = valueName;
  entry.library = fields[1];
  entry.entryPoint = fields[2];
  if (fields.size() > 3)
    entry.contexts = fields[3];
  if (fields.size() > 4)
    entry.interfaces = fields[4];
  return entry;
}

std::vector<LoadedExtension> loadExtensions(std::vector<std::string> *problems) {
  std::vector<LoadedExtension> loaded;
  for (const ListValue &value : readList(problems)) {
    auto entry = parseExtensionEntry(value.name, value.data);
    if (!entry) {
      problems->push_back(entry.detail());
      continue;
    }
    auto path = win::resolvePath(entry->library);
    if (!path) {
      problems->push_back(value.name + ": " + entry->library + ": no such library");
      continue;
    }
    // This must precede dlopen, which already runs the library's initializers.
    if (!com::isTrustedLibrary(*path)) {
      problems->push_back(value.name + ": " + *path +
                          ": refused: not owned by root or this account, or writable by others");
      continue;
    }
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not at a later
    // call.
    void *handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      const char *why = ::dlerror();
      problems->push_back(value.name + ": " + *path + ": cannot be loaded: " + (why ? why : "?"));
      continue;
    }
    std::string name = exportName(handle, entry->entryPoint);
    auto create = name.empty() ? nullptr
                               : reinterpret_cast<LPFNEXCHEXTENTRY>(::dlsym(handle, name.c_str()));
    if (!create) {
      problems->push_back(value.name + ": " + *path + ": no entry point " + entry->entryPoint);
      continue;
    }
    loaded.push_back({std::move(*entry), create});
  }
  return loaded;
}

} // namespace platform::hosts::mail_client
