// clientext/EnvironmentChecks.cpp - certificates, ZIP-format documents, the scan command

#include "clientext/EnvironmentChecks.h"

#include "clientext/ClientPaths.h"
#include "clientext/ClientSettings.h"

#include "common/ExecutionTrace.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"

namespace {

// Answers questions about the user's certificates and a file's type, and prepares and judges a
// virus scan. The certificate check looks on disk first and turns to the registry only when
// nothing was found there. The scan comes in two halves with the run itself left to the caller:
// BuildVirusScanArguments makes the argument vector, and IsOpenAllowedAfterScan judges the outcome
// the caller filled in.
constexpr char kCertificateFolder[] = "Microsoft\\SystemCertificates\\My\\Certificates";
constexpr char kCertificatePattern[] = "???*";
constexpr char kCertificateKey[] = "software\\Microsoft\\SystemCertificates\\My\\Certificates";

constexpr const char *kTraceCertificateOnDisk =
    "CertificatesExist got certificate '%s' from My.Certificates on disk";
constexpr const char *kTraceCertificateInRegistry =
    "CertificatesExist: found certificates in My.Certificates in registry therefore allowing "
    "upload";
constexpr const char *kTraceChecking =
    "IsOffice2007 checking if attachment is an Office2007 doc type";
constexpr const char *kTraceIsOffice = "IsOffice2007 decided '%s' IS an Office2007 doc type";

bool certificateOnDisk() {
  std::string folder = GetUserDataFolder();
  if (folder.empty())
    return false;
  std::string pattern =
      JoinClientPath(JoinClientPath(folder, kCertificateFolder), kCertificatePattern);
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  bool any = false;
  do {
    // Passes over "." and ".." as well as any other name with a leading dot. The first name
    // accepted ends the loop, so at most one certificate is traced.
    if (found.cFileName[0] != '.') {
      Trace(1, kTraceCertificateOnDisk, found.cFileName);
      any = true;
    }
  } while (!any && FindNextFileA(find, &found));
  // The loop has no return inside it, so the search handle is closed on every path that opened it.
  FindClose(find);
  return any;
}

bool certificateInRegistry() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kCertificateKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  // Takes over the key and closes it on each return below.
  platform::win::UniqueKey held(key);
  DWORD subkeys = 0;
  // Only subkeys count as certificates; values lying directly in the key do not.
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      subkeys == 0)
    return false;
  Trace(1, kTraceCertificateInRegistry);
  return true;
}

platform::Failure refusal(std::string detail) {
  return platform::Failure{E_INVALIDARG, "VirusScan: " + std::move(detail)};
}

} // namespace

bool CertificatesExist() { return certificateOnDisk() || certificateInRegistry(); }

bool CertificatesExistOnce() {
  // The static is set on the first call, so a certificate added or removed later goes unnoticed
  // until the process restarts.
  static const bool answer = CertificatesExist();
  return answer;
}

bool IsOffice2007(std::string_view fileName, std::string_view extensionList) {
  Trace(4, kTraceChecking);
  // The last dot decides: "report.v2.docx" gives "docx", and a name without a dot is never a
  // match.
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos)
    return false;
  std::string_view extension = fileName.substr(dot + 1);
  size_t start = 0;
  // Equality is allowed so that a list ending in a comma stays in range: for "docx," the second
  // round has start 5 and size 5, which gives an empty piece and then the break.
  while (start <= extensionList.size()) {
    size_t comma = extensionList.find(',', start);
    size_t end = comma == std::string_view::npos ? extensionList.size() : comma;
    std::string_view piece = extensionList.substr(start, end - start);
    // A name ending in a dot has an empty extension, which the test keeps from matching anything.
    if (!piece.empty() && !extension.empty() && platform::iequals(piece, extension)) {
      Trace(1, kTraceIsOffice, std::string(fileName).c_str());
      return true;
    }
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return false;
}

platform::Result<std::vector<std::string>> BuildVirusScanArguments(std::string_view command,
                                                                   std::string_view path) {
  std::vector<std::string> arguments = platform::win::splitCommandLine(std::string(command));
  if (arguments.empty())
    return refusal("the command is empty");
  bool pathPlaced = false;
  for (std::string &argument : arguments) {
    // The path goes in after the split, so blanks in it cannot make further arguments. The
    // continue skips the test below, so a "%" inside the path is not refused. Each lone token is
    // replaced if there are several.
    if (argument == kScanPathToken) {
      argument.assign(path);
      pathPlaced = true;
      continue;
    }
    // Refuses tokens where the directive is only a part, such as "/file=%s", and also "%d" or
    // "%%".
    if (argument.find('%') != std::string::npos)
      return refusal("'" + argument + "' holds a directive other than a lone %s");
  }
  if (!pathPlaced)
    return refusal("no argument is exactly %s, so the file would not be scanned");
  return arguments;
}

bool IsOpenAllowedAfterScan(const VirusScanOutcome &outcome) {
  // A default outcome (not started, exit code 1) refuses the open, and so does a time-out,
  // whatever the exit code holds.
  return outcome.started && outcome.finished && outcome.exitCode == 0;
}
