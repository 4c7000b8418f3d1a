// server/EnvironmentReport.cpp - Windows, Exchange, mail client and MAPI versions

#include "server/EnvironmentReport.h"

#include "common/ExecutionTrace.h"

#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/version.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Collects version texts from the registry and from file version resources, and traces them as one
// block. The Windows and Exchange readers take a root key, so the same code serves the local
// machine and, through onRemoteMachine, a remote one. What cannot be read turns into a word such
// as "unknown" or into an empty text, not an error, so WriteVersionsBlock goes on to its next
// line.
constexpr const char* kWindowsKey = "SOFTWARE\\Microsoft\\WIndows NT\\CurrentVersion";
constexpr const char* kHotfixKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009";
constexpr const char* kProductOptionsKey = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr const char* kExchangeSetupKey = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr const char* kOutlookClsidKey = "Outlook.Application\\CLSID";
constexpr const char* kMapiAppsKey = "SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps";
constexpr const char* kMailClientsKey = "SOFTWARE\\Clients\\Mail\\";
constexpr const char* kUnableToConnect = "unable to connect";
constexpr DWORD kMaxBuildChars = 256;
constexpr DWORD kMaxPathChars = 260;
constexpr const char* kStars =
    "**************************************************************************"; // 74

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which plain char can hold for non-ASCII letters.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// An empty holder stands for any failure, whether the key is absent or access is denied; callers
// test it before use.
platform::win::UniqueKey openKey(HKEY root, const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return platform::win::UniqueKey();
  return platform::win::UniqueKey(key);
}

// A text value (the first string of a multi-string), at most `maxChars` characters.
std::string readText(HKEY key, const char* name, DWORD maxChars = kMaxBuildChars) {
  // The two spare zero bytes end the text even when the registry value was stored without a
  // terminator and fills all of `maxChars`. A value longer than `maxChars` makes the query fail
  // and gives an empty text, not a shortened one.
  std::vector<char> buffer(maxChars + 2, '\0');
  DWORD type = 0;
  DWORD size = maxChars;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ))
    return {};
  return buffer.data();
}

// 0 means absent, unreadable or not a DWORD, so callers cannot tell these from a stored 0.
DWORD readNumber(HKEY key, const char* name) {
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return 0;
  return value;
}

// Longer results are cut to 511 characters. Arguments go straight to snprintf, so strings must be
// passed as C strings.
template <typename... Args> std::string format(const char* pattern, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// Known packs are matched by exact build number. With `newest` 4417, build 6249 gives " service
// pack 3 (build 6249)", and a build not in the list gives " no service pack". The leading space
// lets the caller append the result directly to the product name.
std::string servicePackSuffix(DWORD newest, DWORD servicePack) {
  struct Pack {
    DWORD build;
    const char* number;
  };
  auto listed = [&](std::initializer_list<Pack> packs) -> std::string {
    for (const Pack& pack : packs)
      if (pack.build == servicePack)
        return format(" service pack %s (build %u)", pack.number, servicePack);
    return " no service pack";
  };
  if (newest == 1960)
    return listed({{2232, "1"}, {2448, "2"}, {2650, "3"}, {2653, "4"}});
  if (newest == 4417)
    return listed({{4712, "1"}, {5762, "2"}, {6249, "3"}});
  // Reached for any other `newest`; here later builds are still reported by number, so 7300 gives
  // " post service pack 1 (build 7300)", while a missing value, read as 0, gives " no service
  // pack".
  if (servicePack == 7226)
    return " service pack 1 (build 7226)";
  if (servicePack > 7226)
    return format(" post service pack 1 (build %d)", static_cast<int>(servicePack));
  return " no service pack";
}

} // namespace

std::string GetFileVersionText(const std::string& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (size == 0)
    return "unknown";
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data()))
    return "unknown";
  void* translation = nullptr;
  UINT length = 0;
  // Four bytes are one language and code page pair, the two words read below. Only the first pair
  // is used.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) ||
      length < 4)
    return "unknown";
  const WORD* words = static_cast<const WORD*>(translation);
  char query[64];
  // The string table is named by both words as four hex digits each: 0x0409 and 0x04b0 give
  // "\StringFileInfo\040904b0\FileVersion".
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\FileVersion", words[0], words[1]);
  void* text = nullptr;
  if (!VerQueryValueA(block.data(), query, &text, &length) || !text)
    return "unknown";
  return replaceAll(static_cast<const char*>(text), ", ", ".");
}

std::string GetWindowsVersion(HKEY root) {
  platform::win::UniqueKey key = openKey(root, kWindowsKey);
  if (!key)
    return {};
  platform::win::UniqueKey options = openKey(root, kProductOptionsKey);
  std::string name, edition, servicePack, build;
  // atoi stops at the dot, so "4.0" counts as 4; a missing value gives 0 and takes the other
  // branch.
  if (std::atoi(readText(key.get(), "CurrentVersion").c_str()) == 4) {
    name = "Windows NT 4.0";
    servicePack = readText(key.get(), "CSDVersion");
    // The registry text says "Service Pack 6" for 6a as well; the hotfix key tells them apart.
    if (iequals(servicePack, "Service Pack 6") && openKey(root, kHotfixKey))
      servicePack += "a";
    build = readText(key.get(), "CurrentBuildNumber");
    std::string type = options ? readText(options.get(), "ProductType") : std::string();
    // An unlisted product type is shown as it stands, and an empty one leaves the edition empty.
    edition = type == "WINNT"      ? "Workstation"
              : type == "LANMANNT" ? "Server"
              : type == "SERVERNT" ? "Advanced Server"
                                   : type;
  } else {
    name = readText(key.get(), "ProductName");
    servicePack = readText(key.get(), "CSDVersion");
    build = readText(key.get(), "CurrentBuildNumber", kMaxBuildChars);
    // ProductSuite may be a multi-string; readText returns its first entry only.
    edition = options ? readText(options.get(), "ProductSuite") : std::string();
    // Only for XP does an empty suite stand for an edition, Professional; on other systems the
    // edition stays empty.
    if (name == "Microsoft Windows XP") {
      if (edition.empty())
        edition = "Professional";
      else if (edition == "Personal")
        edition = "Home Edition";
    }
  }
  if (!servicePack.empty())
    return format("%s %s %s (build %s)", name.c_str(), edition.c_str(), servicePack.c_str(),
                  build.c_str());
  return format("%s %s (build %s)", name.c_str(), edition.c_str(), build.c_str());
}

namespace {
// `read` applied to the machine's HKEY_LOCAL_MACHINE, or "unable to connect".
std::string onRemoteMachine(const std::string& machine, std::string (*read)(HKEY)) {
  HKEY remote = nullptr;
  if (RegConnectRegistryA(machine.c_str(), HKEY_LOCAL_MACHINE, &remote) != ERROR_SUCCESS)
    return kUnableToConnect;
  // Owns the connected root until `read` has returned, since `read` opens its keys below it.
  platform::win::UniqueKey held(remote);
  return read(remote);
}
} // namespace

std::string GetRemoteWindowsVersion(const std::string& machine) {
  return onRemoteMachine(machine, &GetWindowsVersion);
}

std::string GetExchangeVersion(HKEY root) {
  platform::win::UniqueKey key = openKey(root, kExchangeSetupKey);
  if (!key)
    return "not installed";
  const DWORD newest = readNumber(key.get(), "NewestBuild");
  const DWORD servicePack = readNumber(key.get(), "ServicePackBuild");
  // Also the answer when NewestBuild is missing, as readNumber then gives 0.
  if (newest <= 1959)
    return "Unsupported Exchange Version (pre 5.5)";
  if (newest == 1960)
    return "Exchange version 5.5" + servicePackSuffix(newest, servicePack);
  if (newest == 4417)
    return "Exchange 2000" + servicePackSuffix(newest, servicePack);
  if (newest == 6944)
    return "Exchange 2003" + servicePackSuffix(newest, servicePack);
  // Without a closing parenthesis, as support readers know the line.
  return format("Unknown Exchange version (build %d service pack %d", static_cast<int>(newest),
                static_cast<int>(servicePack));
}

std::string GetRemoteExchangeVersion(const std::string& machine) {
  return onRemoteMachine(machine, &GetExchangeVersion);
}

std::string GetOutlookVersion() {
  platform::win::UniqueKey clsidKey = openKey(HKEY_CLASSES_ROOT, kOutlookClsidKey);
  if (!clsidKey)
    return "not Installed";
  // A null name reads the key's default value, which holds the class id that leads to the
  // LocalServer32 key and from there to the program file.
  std::string clsid = readText(clsidKey.get(), nullptr);
  if (clsid.empty())
    return "not Installed";
  platform::win::UniqueKey server =
      openKey(HKEY_CLASSES_ROOT, ("CLSID\\" + clsid + "\\LocalServer32").c_str());
  std::string path = server ? readText(server.get(), nullptr, kMaxPathChars) : std::string();
  return path.empty() ? "Unknown" : GetFileVersionText(path);
}

// Finds the MAPI library in steps: the program's file name is looked up as a value in the
// MSMapiApps key, the mail client named there gives its DllPathEx, and without a client the system
// folder's library is taken.
std::string GetMapiDllVersion(const std::string& modulePath, const std::string& systemFolder) {
  size_t slash = modulePath.find_last_of("/\\");
  std::string program = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
  HKEY apps = nullptr;
  LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMapiAppsKey, 0, KEY_READ, &apps);
  // A missing key is a normal case, handled below as no client mapping; any other error ends the
  // search.
  if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND)
    return " unknown";
  platform::win::UniqueKey held(opened == ERROR_SUCCESS ? apps : nullptr);
  std::string client = held ? readText(held.get(), program.c_str()) : std::string();
  std::string library;
  if (!client.empty()) {
    platform::win::UniqueKey mail =
        openKey(HKEY_LOCAL_MACHINE, (std::string(kMailClientsKey) + client).c_str());
    // A client that is named but has no key or no DllPathEx leaves the path empty, which ends in
    // "Unable to determine" and not in the system library.
    library = mail ? readText(mail.get(), "DllPathEx", kMaxPathChars) : std::string();
  } else if (!held) {
    library = systemFolder + "\\Mapi32.dll";
  } else {
    // With the key present but no client for this program, Mapi32x.dll is preferred and Mapi32.dll
    // is used only if that file is not there.
    library = systemFolder + "\\Mapi32x.dll";
    if (GetFileAttributesA(library.c_str()) == INVALID_FILE_ATTRIBUTES)
      library = systemFolder + "\\Mapi32.dll";
  }
  if (library.empty())
    return "Unable to determine";
  return library + " version " + GetFileVersionText(library);
}

void WriteVersionsBlock(const VersionsBlockFacts& facts) {
  // Returns a pointer into the caller's string, so it must be given the fields of `facts`, which
  // outlive the Trace call, and not a temporary.
  auto domainOf = [](const std::string& domain) { return domain.empty() ? "Unknown" : domain.c_str(); };
  Trace(1, "*************** Versions block********************************************");
  const std::string mapi = GetMapiDllVersion(facts.modulePath, facts.systemFolder);
  // Names are compared without regard to case, so "MAIL1" and "mail1" are one machine. Two
  // different names get separate lines, with the Exchange server's read through its remote
  // registry; one machine is described from the local registry alone.
  if (!iequals(facts.computerName, facts.exchangeServer)) {
    Trace(1, "Plim Compression Service running on '%s' in domain '%s' is '%s'",
          facts.computerName.c_str(), domainOf(facts.computerDomain),
          GetWindowsVersion(HKEY_LOCAL_MACHINE).c_str());
    Trace(1, "Outlook Version on '%s' is '%s'", facts.computerName.c_str(),
          GetOutlookVersion().c_str());
    Trace(1, "Exchange Version on '%s' is '%s'", facts.computerName.c_str(),
          GetExchangeVersion(HKEY_LOCAL_MACHINE).c_str());
    Trace(1, "Using mapi dll '%s'", mapi.c_str());
    Trace(1, "Exchange Server running on '%s' in domain '%s' is '%s'",
          facts.exchangeServer.c_str(), domainOf(facts.exchangeDomain),
          GetRemoteWindowsVersion(facts.exchangeServer).c_str());
    Trace(1, "Exchange Version on '%s' is '%s'", facts.exchangeServer.c_str(),
          GetRemoteExchangeVersion(facts.exchangeServer).c_str());
  } else {
    Trace(1, "Plim Compression Service and Exchange running on '%s' in domain '%s' '%s'",
          facts.computerName.c_str(), domainOf(facts.computerDomain),
          GetWindowsVersion(HKEY_LOCAL_MACHINE).c_str());
    Trace(1, "Using mapi dll '%s'", mapi.c_str());
    Trace(1, "Exchange Version '%s'", GetExchangeVersion(HKEY_LOCAL_MACHINE).c_str());
    Trace(1, "Outlook Version '%s'", GetOutlookVersion().c_str());
  }
  Trace(1, "%s", kStars);
}
