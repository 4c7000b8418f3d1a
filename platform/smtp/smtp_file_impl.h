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
#include "platform/base/unique_fd.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::smtp::detail {

Result<std::vector<BYTE>> readWholeFile(const std::string& path);

// A file written a block at a time, with writeWholeFile's rules; a file not closed
// through close() is closed (not removed) by the holder.
class FileWriter {
public:
  static Result<FileWriter> create(const std::string& path, bool overwrite);
  Result<void> write(std::span<const BYTE> bytes);
  Result<void> close();

private:
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  platform::UniqueFd fd_;
};

Result<void> writeWholeFile(const std::string& path, std::span<const BYTE> bytes, bool overwrite);

} // namespace platform::smtp::detail
