// platform/win/file_owner.h - who owns a file at a path, links never followed
//
// fileOwnerNoFollow looks at the file a path names itself, as lstat does: it resolves
// the path (path.h), then examines each component of the result from the top without
// following any, so a symbolic link anywhere on the way is reported rather than
// passed through. For checks such as "a folder this account owns" on paths that come
// from settings files others may write.
// Beneath: lstat(2), geteuid(2).
// Failures: a path that is not absolute (POSIX, drive-rooted or UNC) fails with
//   HRESULT_FROM_WIN32(ERROR_INVALID_NAME); else the resolver's code, or lstat's error
//   (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED).
#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace platform::win {

struct FileOwnerFacts {
  std::string resolvedPath;   // the POSIX path examined
  bool linkOnPath = false;    // a component (the last one included) is a symbolic link
  bool directory = false;     // the file itself is a folder (false when linkOnPath)
  bool ownedByCaller = false; // owned by this process's (effective) account
};

Result<FileOwnerFacts> fileOwnerNoFollow(std::string_view path);

} // namespace platform::win
