// platform/win/profile_commit.cpp - a prepared profile file put in place under the lock
//
// Beneath: replaceProfileFile of profile_file.cpp (fcntl lock, temporary file, rename),
// readProfileFile for the prepared text, DeleteFileA for the prepared file.

#include "platform/win/profile_commit.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/path.h"
#include "platform/win/profile_impl.h"

#include <string>

namespace platform::win {

BOOL replaceProfileFileWith(LPCSTR fileName, LPCSTR preparedFileName) {
  if (!fileName || !*fileName || !preparedFileName || !*preparedFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto target = resolvePath(fileName);
  auto prepared = resolvePath(preparedFileName);
  if (!target || !prepared) {
    SetLastError(win32CodeOf(!target ? target.code() : prepared.code()));
    return FALSE;
  }
  std::string text;
  if (DWORD code = readProfileFile(*prepared, &text)) {
    SetLastError(code);
    return FALSE;
  }
  if (DWORD code = replaceProfileFile(*target, [&](std::string& current) { current = text; })) {
    SetLastError(code);
    return FALSE;
  }
  DeleteFileA(preparedFileName); // a prepared file left behind holds nothing new
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

} // namespace platform::win
