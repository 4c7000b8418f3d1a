// webmail/service/FrontEndSettings.cpp - BxSettings.qarv on the front ends, CompDB.qarv

#include "webmail/service/FrontEndSettings.h"

#include "webmail/service/AttachmentCache.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/base/format_message.h"
#include "platform/base/string_util.h"
#include "platform/win/file.h"
#include "platform/win/profile.h"

#include <vector>

namespace {

// GetPrivateProfileStringA counts the terminating NUL in this size, so a value is cut after 1023
// characters.
constexpr DWORD kCompDbStringChars = 1024;
constexpr DWORD kReasonChars = 1024;
constexpr const char* kCompDbFolder = "Tessaly";
constexpr const char* kCompDbFile = "CompDB.qarv";
constexpr const char* kCreatedTrace = "CreateIfNotExist: Created File %s";
constexpr const char* kCreateFailedTrace = "CreateIfNotExist: Created File %s failed, reason '%s'";
constexpr const char* kCreateFailedReport = "The service failed to create file '%s', reason='%s'";

} // namespace

std::string SettingsFileOf(const std::string& frontEnd) {
  return "\\\\" + frontEnd + "\\" + kAddinsShare + "\\" + kOwaFolder + "\\" + kSettingsFileName;
}

// Tries to open the file first and creates an empty one only if that fails, so existing settings
// are kept.
int CreateIfNotExist(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 1;
  }
  // CREATE_NEW never truncates: a file that exists but could not be opened for reading stays
  // untouched, and the call ends in the failure report.
  file = CreateFileA(path.c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    Trace(3, kCreatedTrace, path.c_str());
    CloseHandle(file);
    return 1;
  }
  // The error code must be read before Trace or any other call can overwrite it.
  std::string reason = platform::errorText(GetLastError()).substr(0, kReasonChars);
  Trace(1, kCreateFailedTrace, path.c_str(), reason.c_str());
  char text[2048];
  // snprintf cuts an overlong message at 2047 characters, losing the end of the reason first; the
  // path is also passed on whole.
  std::snprintf(text, sizeof text, kCreateFailedReport, path.c_str(), reason.c_str());
  Module().ReportCriticalFailure(text, kEventSettingsFile, path);
  return 0;
}

// The whole name must match apart from case: with FE1 configured, "fe1" is accepted and "FE10" is
// not.
bool IsConfiguredServer(const std::string& server) {
  if (!IsPlainFileName(server))
    return false;
  CPnOWAServiceModule& module = Module();
  if (platform::iequals(server, module.exchangeServer))
    return true;
  for (const std::string& frontEnd : module.FrontEnds())
    if (platform::iequals(server, frontEnd))
      return true;
  return false;
}

// The name goes into the path as given, so IsConfiguredServer belongs before this call. The path
// is kept in the module and serves all later reads.
void SetCompDbServer(const std::string& server) {
  Module().SetCompDbPath("\\\\" + server + "\\" + kAddinsShare + "\\" + kCompDbFolder + "\\" +
                         kCompDbFile);
}

std::string ReadCompDbString(const char* key, const char* defaultValue) {
  std::string path = Module().CompDbPath();
  if (path.empty())
    return defaultValue;
  std::vector<char> buffer(kCompDbStringChars + 1, '\0');
  // Passing the default here too gives a missing file or key the same answer as an unset path.
  GetPrivateProfileStringA(kSettingsSection, key, defaultValue, buffer.data(), kCompDbStringChars,
                           path.c_str());
  return buffer.data();
}

int ReadCompDbInt(const char* key, int defaultValue) {
  std::string path = Module().CompDbPath();
  if (path.empty())
    return defaultValue;
  // The call returns an unsigned value; the cast brings a negative one back, for example
  // 4294967295 to -1.
  return static_cast<int>(GetPrivateProfileIntA(kSettingsSection, key, defaultValue, path.c_str()));
}

// The list comes back as one unsplit string, "ZIP,YQK" by default; separating the entries is left
// to the caller.
std::string ReadCompDbBannedExtensions() {
  return ReadCompDbString(kBannedExtensionsKey, kBannedExtensionsDefault);
}

int ReadCompDbMinSizeToCompress() {
  return ReadCompDbInt(kMinSizeToCompressKey, kMinSizeToCompressDefault);
}
