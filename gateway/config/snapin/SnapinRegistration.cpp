// gateway/config/snapin/SnapinRegistration.cpp - writing and removing the registration

#include "gateway/config/snapin/SnapinRegistration.h"

#include "gateway/config/snapin/CClassFactory.h"

#include "platform/base/win_error.h"
#include "platform/com/com_error.h"
#include "platform/ui/ui_console_snapin.h"

#include <cstring>
#include <functional>
#include <vector>

using platform::win::UniqueKey;

namespace {

// Writes the registry entries by which COM and the management console find the snap-in, and takes
// them out again. RegisterSnapin writes through registerClass and setText, skips the rest after
// the first failure and then calls UnregisterSnapin to clear up. UnregisterSnapin carries on after
// a failure, so that as much as possible goes: whole trees for the snap-in's own keys, but a
// single value under each node type, whose keys may hold other extensions. Both directions build
// their paths with the same helpers and constants, so they have to change together.
constexpr char kClassName[] = "Plim Compression Gateway";       // strings 3 and 9
constexpr char kSnapinName[] = "PlimCompression for SMTP Gateways"; // string 6
constexpr char kExtensionValue[] = "Plim Compression Gateway";
constexpr char kClassesKey[] = "CLSID\\";
constexpr char kInprocServer[] = "\\InprocServer32";
constexpr char kThreadingModel[] = "ThreadingModel";
constexpr char kApartment[] = "Apartment";

// The SMTP virtual server's node types, each with the kinds of extension listed.
constexpr const char *kNodeTypes[] = {"{804578F3-2897-11D2-85EE-00C04FA32177}",
                                      "{03F1F942-A0F2-11D0-BB77-00AA00A1EAB7}"};

std::string braced(REFCLSID clsid) { return platform::com::guidToString(clsid); }

std::string snapinKey() { return std::string(kConsoleSnapInsKey) + "\\" + braced(CLSID_CPropSheetExtension); }

// The last constant is joined on without a separator, so it has to begin with its own backslash.
std::string extensionsKey(const char *nodeType) {
  return std::string(kConsoleNodeTypesKey) + "\\" + nodeType + kConsolePropertySheetExtensions;
}

// Opens the key, or creates it when missing. A null name sets the key's default value.
bool setText(HKEY root, const std::string &key, const char *name, const std::string &value) {
  UniqueKey opened;
  if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, opened.put(),
                      nullptr) != ERROR_SUCCESS)
    return false;
  // The size of a REG_SZ counts the closing NUL: "Apartment" has 9 characters and is stored as 10
  // bytes.
  return RegSetValueExA(opened.get(), name, 0, REG_SZ,
                        reinterpret_cast<const BYTE *>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

bool registerClass(REFCLSID clsid, const std::string &modulePath) {
  std::string key = kClassesKey + braced(clsid);
  return setText(HKEY_CLASSES_ROOT, key, nullptr, kClassName) &&
         setText(HKEY_CLASSES_ROOT, key + kInprocServer, nullptr, modulePath) &&
         setText(HKEY_CLASSES_ROOT, key + kInprocServer, kThreadingModel, kApartment);
}

// What was not there counts as removed, so unregistering succeeds a second time and after a
// registration that stopped halfway.
bool isGone(LONG result) { return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND; }

// Deletes the key when it holds nothing (no value, no subkey); true unless that failed.
bool pruneIfEmpty(HKEY root, const std::string &key) {
  UniqueKey opened;
  LONG result = RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, opened.put());
  if (result == ERROR_FILE_NOT_FOUND)
    return true;
  if (result != ERROR_SUCCESS)
    return false;
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyA(opened.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                       &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  // Closed before the delete, because a registry key deleted under an open handle lingers until
  // the last handle is closed.
  opened.reset();
  // A key still in use stays and is no failure.
  if (subkeys != 0 || values != 0)
    return true;
  return isGone(RegDeleteKeyA(root, key.c_str()));
}

bool removeExtensionValue(const char *nodeType) {
  std::string key = extensionsKey(nodeType);
  UniqueKey opened;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, opened.put());
  if (result == ERROR_FILE_NOT_FOUND)
    return true;
  if (result != ERROR_SUCCESS)
    return false;
  if (!isGone(RegDeleteValueA(opened.get(), braced(CLSID_CPropSheetExtension).c_str())))
    return false;
  opened.reset();
  // The console's keys above the value, when nothing else is left in them.
  std::string nodeKey = std::string(kConsoleNodeTypesKey) + "\\" + nodeType;
  // Deepest key first: a parent can be empty only once its child is gone. A child that stays keeps
  // its parents too, as it counts among their subkeys.
  return pruneIfEmpty(HKEY_LOCAL_MACHINE, key) &&
         pruneIfEmpty(HKEY_LOCAL_MACHINE, nodeKey + "\\Extensions") &&
         pruneIfEmpty(HKEY_LOCAL_MACHINE, nodeKey);
}

} // namespace

LONG DeleteKeyTree(HKEY root, const std::string &key) {
  UniqueKey opened;
  LONG result = RegOpenKeyExA(root, key.c_str(), 0, KEY_ALL_ACCESS, opened.put());
  if (result != ERROR_SUCCESS)
    return result;
  for (;;) {
    // A key name has at most 255 characters, so 256 leaves room for the NUL. The length is set
    // anew each round because the call overwrites it with the name's length.
    std::vector<char> name(256, '\0');
    DWORD length = static_cast<DWORD>(name.size());
    // The index stays 0 because the subkey found is deleted before the next round and the others
    // move up; a rising index would skip some.
    result = RegEnumKeyExA(opened.get(), 0, name.data(), &length, nullptr, nullptr, nullptr,
                           nullptr);
    if (result == ERROR_NO_MORE_ITEMS)
      break;
    if (result != ERROR_SUCCESS)
      return result;
    result = DeleteKeyTree(opened.get(), std::string(name.data(), length));
    if (result != ERROR_SUCCESS)
      return result;
  }
  // The key itself goes last, since RegDeleteKeyA refuses a key that still has subkeys.
  opened.reset();
  return RegDeleteKeyA(root, key.c_str());
}

HRESULT RegisterSnapin(const std::string &modulePath) {
  bool written = registerClass(CLSID_CPropSheetExtension, modulePath) &&
                 registerClass(CLSID_CSnapinAbout, modulePath) &&
                 setText(HKEY_LOCAL_MACHINE, snapinKey(), kConsoleNameStringValue, kSnapinName) &&
                 setText(HKEY_LOCAL_MACHINE, snapinKey(), kConsoleAboutValue,
                         braced(CLSID_CSnapinAbout));
  for (const char *nodeType : kNodeTypes)
    written = written && setText(HKEY_LOCAL_MACHINE, extensionsKey(nodeType),
                                 braced(CLSID_CPropSheetExtension).c_str(), kExtensionValue);
  if (written)
    return S_OK;
  (void)UnregisterSnapin(); // what was written goes again
  return SELFREG_E_CLASS;
}

HRESULT UnregisterSnapin() {
  // Each removal below stands left of the &&, so it runs even when an earlier one has failed.
  bool removed = true;
  for (REFCLSID clsid : {std::cref(CLSID_CPropSheetExtension), std::cref(CLSID_CSnapinAbout)})
    removed = isGone(DeleteKeyTree(HKEY_CLASSES_ROOT, kClassesKey + braced(clsid))) && removed;
  removed = isGone(DeleteKeyTree(HKEY_LOCAL_MACHINE, snapinKey())) && removed;
  // Keys of other snap-ins keep this one in place.
  removed = pruneIfEmpty(HKEY_LOCAL_MACHINE, kConsoleSnapInsKey) && removed;
  for (const char *nodeType : kNodeTypes)
    removed = removeExtensionValue(nodeType) && removed;
  return removed ? S_OK : SELFREG_E_CLASS;
}
