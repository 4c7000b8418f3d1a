// platform/win/file_owner.cpp - who owns a file at a path, links never followed

#include "platform/win/file_owner.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::win {

namespace {

// "/x", "\\x", "\\server\\share", "C:\\x" or "C:/x"; not "x" or "C:x".
bool absoluteForm(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
    return true;
  return path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') &&
         path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

} // namespace

Result<FileOwnerFacts> fileOwnerNoFollow(std::string_view path) {
  if (!absoluteForm(path))
    return fail(HRESULT_FROM_WIN32(ERROR_INVALID_NAME), "owner: not an absolute path");
  auto resolved = resolvePath(path);
  if (!resolved)
    return resolved.failure();
  FileOwnerFacts facts;
  facts.resolvedPath = *resolved;
  struct stat info {};
  // Every prefix ending at a separator, then the whole path.
  for (size_t end = 1; end <= facts.resolvedPath.size(); ++end) {
    if (end < facts.resolvedPath.size() && facts.resolvedPath[end] != '/')
      continue;
    const std::string prefix = facts.resolvedPath.substr(0, end);
    if (::lstat(prefix.c_str(), &info) != 0) {
      const int err = errno;
      return fail(HRESULT_FROM_WIN32(win32ErrorFromErrno(err)),
                  "owner: " + prefix + ": lstat failed: " + std::strerror(err));
    }
    if (S_ISLNK(info.st_mode)) {
      facts.linkOnPath = true;
      return facts;
    }
  }
  facts.directory = S_ISDIR(info.st_mode);
  facts.ownedByCaller = info.st_uid == ::geteuid();
  return facts;
}

} // namespace platform::win
