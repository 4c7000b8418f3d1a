// webmail/serverobjects/UpdateStatus.cpp - the web-mail client's version folders and their marker

#include "webmail/serverobjects/UpdateStatus.h"

#include "common/ExecutionTrace.h"

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/win/file.h"
#include "platform/win/registry.h"

#include <string>
#include <vector>

namespace {

constexpr DWORD kValueBuffer = 260;

enum class ClientGeneration { None, Older, Newer };

// A REG_SZ value that fits the buffer; a longer one counts as absent.
bool readMachineValue(const char *key, const char *name, std::string &value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened) != ERROR_SUCCESS)
    return false;
  char buffer[kValueBuffer] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  LONG result =
      RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size);
  // Closed before the result is judged, so no return below leaks the key.
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  // Registry strings need not end in a null; strnlen stops at the buffer's end if none is found.
  value.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

bool exists(const std::string &path) {
  // True for files and folders alike; any failure to read the attributes counts as absent.
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The virtual root is asked first and wins, even where the setup key exists too.
ClientGeneration findClientFolder(std::string &folder) {
  std::string value;
  if (readMachineValue(kVirtualRootsKey, kExchWebRootValue, value)) {
    // Keeps the part before the web folder: "D:\mail\ExchWeb,,1" gives "D:\mail". The search is
    // case-sensitive.
    size_t cut = value.find("\\ExchWeb");
    folder = cut == std::string::npos ? value : value.substr(0, cut);
    return ClientGeneration::Older;
  }
  // The setup value alone does not decide; the marker file must exist below it.
  if (readMachineValue(kExchangeSetupKey, kExchangeServicesValue, value) &&
      exists(value + kNewerClientMarker)) {
    folder = value + "\\exchweb";
    return ClientGeneration::Newer;
  }
  return ClientGeneration::None;
}

std::vector<std::string> unpatchedFolders(const std::string &folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA((folder + kVersionFolderPattern).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE)
    return names;
  do {
    // In a do-while, continue jumps to the condition, so FindNextFileA still advances.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      continue;
    std::string name = found.cFileName;
    if (!exists(folder + "\\" + name + kPatchBackupFile))
      names.push_back(name);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return names;
}

} // namespace

CUpdateStatus::CUpdateStatus() { Trace(1, "%s", "CUpdateStatus returning FinalConstruct"); }

STDMETHODIMP CUpdateStatus::get_UnpatchedVersions(BSTR *versions) {
  return platform::guardEntry("CUpdateStatus::get_UnpatchedVersions", [&]() -> HRESULT {
    if (!versions)
      return E_POINTER;
    *versions = nullptr;
    std::string folder;
    ClientGeneration generation = findClientFolder(folder);
    std::string text;
    // An older client whose registry value is empty, or starts with "\ExchWeb", also ends here,
    // with an empty folder.
    if (generation == ClientGeneration::None || folder.empty()) {
      text = "Failed";
    } else if (generation == ClientGeneration::Older) {
      text = "None";
    } else {
      for (const std::string &name : unpatchedFolders(folder))
        text += name + ", ";
      // Removes the separator left after the last name: "6.5.1, 6.5.2, " becomes "6.5.1, 6.5.2".
      // With no names the text stays empty and becomes "None".
      while (!text.empty() && (text.back() == ' ' || text.back() == ','))
        text.pop_back();
      if (text.empty())
        text = "None";
    }
    return platform::com::Bstr::fromUtf8(text).copyTo(versions);
  });
}
