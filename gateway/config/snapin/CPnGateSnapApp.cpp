// gateway/config/snapin/CPnGateSnapApp.cpp - application object, counters, version, help path

#include "gateway/config/snapin/CPnGateSnapApp.h"

#include "common/TraceStart.h"

#include "platform/win/process_shared.h"
#include "platform/win/system_info.h"
#include "platform/win/version.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// Holds the state shared across the snap-in module: one application object, two counters that
// together decide whether the library may be unloaded, and helpers that read version resources and
// build help paths. The constructors and destructors of the extension and about objects feed the
// object counter. The version text and the help path both start from the module's own file name,
// so an empty name leads to "Unknown" and to a help path without a folder.
constexpr char kAppName[] = "Plim Compression Gateway";
constexpr char kRegistryKey[] = "Qarv Systems\\PnGateSnap";
constexpr char kSettingsSection[] = "Settings";
constexpr char kShowStatisticsValue[] = "ShowStatistics";
constexpr char kProductVersion[] = "ProductVersion";
constexpr char kUnknownVersion[] = "Unknown";
constexpr char kHelpFile[] = "PlimGateway.chm";

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

} // namespace

CPnGateSnapApp::CPnGateSnapApp() : CWinApp(kAppName) {}

BOOL CPnGateSnapApp::InitInstance() {
  SetRegistryKey(kRegistryKey);
  InitTraceFromAppProfile(this);
  return TRUE;
}

bool CPnGateSnapApp::ShowStatistics() {
  return GetProfileIntA(kSettingsSection, kShowStatisticsValue, 0) != 0;
}

// The static makes construction thread-safe, and call_once makes concurrent first callers wait
// until InitInstance has returned, so no caller gets an object whose profile key is not yet set.
CPnGateSnapApp &SnapinApp() {
  static CPnGateSnapApp app;
  static std::once_flag started;
  std::call_once(started, [] { app.InitInstance(); });
  return app;
}

HINSTANCE SnapinInstance() { return platform::win::ownModule(); }

std::string SnapinModuleFileName() {
  std::vector<char> name(PATH_MAX + 1);
  DWORD length = GetModuleFileNameA(static_cast<HMODULE>(SnapinInstance()), name.data(),
                                    static_cast<DWORD>(name.size()));
  // A truncated path is reported as a length equal to the buffer size, so that case gives an empty
  // text instead of a cut path.
  return length == 0 || length >= name.size() ? std::string() : std::string(name.data(), length);
}

void SnapinObjectCreated() { ++g_objects; }
void SnapinObjectDestroyed() { --g_objects; }
void SnapinLock(bool lock) { lock ? ++g_locks : --g_locks; }
bool SnapinCanUnload() { return g_objects.load() == 0 && g_locks.load() == 0; }

std::string ReadVersionString(const std::string &file, const char *name) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
  if (size == 0)
    return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoA(file.c_str(), handle, size, block.data()))
    return {};
  void *translation = nullptr;
  UINT length = 0;
  // One translation entry is two WORDs, language then code page, hence at least 4 bytes.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) ||
      length < 4)
    return {};
  const auto *words = static_cast<const WORD *>(translation);
  char query[128];
  // For words 0x0409 and 0x04b0 and the name ProductVersion, the query is
  // "\StringFileInfo\040904b0\ProductVersion".
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", words[0], words[1], name);
  void *value = nullptr;
  if (!VerQueryValueA(block.data(), query, &value, &length) || length == 0)
    return {};
  // The value points into the block, so it is copied before the block goes out of scope.
  return std::string(static_cast<const char *>(value));
}

std::string SnapinVersionText(const std::string &file) {
  std::string version = ReadVersionString(file, kProductVersion);
  if (version.empty())
    return kUnknownVersion;
  std::string dotted;
  for (size_t i = 0; i < version.size(); ++i) {
    if (version.compare(i, 2, ", ") == 0) {
      dotted += '.';
      ++i;
    } else {
      dotted += version[i];
    }
  }
  return dotted;
}

std::string SnapinHelpPath(const char *topic) {
  std::string module = SnapinModuleFileName();
  size_t slash = module.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : module.substr(0, slash + 1);
  return folder + kHelpFile + "::/" + topic;
}
