// platform/smtp/smtp_file_impl.h - whole-file reads and writes for the CDO and ADO objects
//
// AddAttachment, SaveToFile and LoadFromFile move whole files. Paths are POSIX paths
// (callers resolve Windows forms first). Included only from platform/smtp.
// Beneath: open/fstat/read/write; a written file is made 0600 without following a link
//   at its last component.
// Failures: HRESULT_FROM_WIN32 of the errno's Win32 code (ERROR_PATH_NOT_FOUND when the
//   folder is missing too, ERROR_ACCESS_DENIED for a folder or another non-regular file), with one diagnostic "smtp: <path>: <call>: <error>";
//   HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when `overwrite` is false and the file exists.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <span>
#include <string>
#include <vector>

namespace platform::smtp::detail {

Result<std::vector<BYTE>> readWholeFile(const std::string& path);
Result<void> writeWholeFile(const std::string& path, std::span<const BYTE> bytes, bool overwrite);

} // namespace platform::smtp::detail
