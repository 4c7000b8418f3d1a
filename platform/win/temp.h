// platform/win/temp.h - the machine's temp folder, temp file names, temp holders
//
// GetTempPathA names the current machine's temp folder, <machine root>/temp/ (or the
// process's own, kProcessTempVariable), made private (0700) for the caller when
// missing. GetTempFileNameA makes Windows-form names
// "<dir>\<prefix, 3 chars><hex>.tmp" and, asked for a fresh one, creates the file
// exclusively so two callers never get the same name. TempDirectory and TempFile are
// the holders the system's code uses for scratch folders and for files that are
// written aside and then put in place.
// Beneath: mkdir, mkdtemp, open(O_CREAT | O_EXCL | O_NOFOLLOW), rename, getrandom,
//   openat/unlinkat for removal.
// Failures: GetTempPathA returns 0, GetTempFileNameA 0, with the last error set; the
//   holders return Result failures carrying HRESULT_FROM_WIN32 of the Win32 code.
// Security: names are made exclusively and never follow a planted link; removal of a
//   temp folder never follows links out of it.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <string>
#include <string_view>

namespace platform::win {

inline constexpr const char *kTempFolder = "temp";

// Names this process's temp folder in place of <machine root>/temp, as a per-process
// TMP does on Windows: a host gives each worker process a private one and removes it
// when the worker ends. Read once, on first use, by each library that asks.
inline constexpr const char *kProcessTempVariable = "MACHINE_TEMP";

} // namespace platform::win

// The temp folder, ending with a separator. Returns its length without the NUL; when
// `bufferLength` is too small, the size needed including the NUL, copying nothing.
// Creates the folder (0700) when missing; a failure to create it is a diagnostic,
// not a failure, as Windows does not check the folder either.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

// unique 0: tries hex numbers from a process-wide counter, creating each candidate with
// O_EXCL (0600) until one is new, and returns the number used. unique non-zero: only
// builds the name from its low 16 bits, creating nothing, and returns `unique`.
// `tempFileName` must hold MAX_PATH characters. A name of MAX_PATH or more:
// ERROR_BUFFER_OVERFLOW; a missing folder: ERROR_DIRECTORY; every number taken:
// ERROR_FILE_EXISTS.
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefixString, UINT unique, LPSTR tempFileName);

namespace platform::win {

// A private folder (0700) made with mkdtemp, removed with everything in it when the
// holder dies unless released. Move-only.
class TempDirectory {
public:
  TempDirectory() = default;
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory &operator=(const TempDirectory &) = delete;
  TempDirectory(TempDirectory &&other) noexcept;
  TempDirectory &operator=(TempDirectory &&other) noexcept;
  ~TempDirectory();

  // "<parent>/<prefix>XXXXXX"; parent resolved with resolvePath, empty for the temp
  // path. A prefix holding a separator: E_INVALIDARG.
  static Result<TempDirectory> create(std::string_view parent = {},
                                      std::string_view prefix = "tmp");

  const std::string &path() const { return path_; }
  bool valid() const { return !path_.empty(); }
  // Takes charge of an existing folder (one an ended process left), to remove it.
  static TempDirectory adopt(std::string path) { return TempDirectory(std::move(path)); }
  // Keeps the folder; the holder forgets it and returns its path.
  std::string release();
  // Removes the folder and its contents now (links are removed, not followed).
  Result<void> remove();

private:
  explicit TempDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A new file (O_EXCL | O_NOFOLLOW, 0600; in a folder with a default access list, that
// list's entries, as CreateFileA gives them) with a read/write HANDLE, either committed
// by renaming it onto its target or removed when the holder dies. Move-only.
class TempFile {
public:
  TempFile() = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  TempFile(TempFile &&other) noexcept;
  TempFile &operator=(TempFile &&other) noexcept;
  ~TempFile();

  // "<folder>/<prefix>XXXXXX.tmp"; folder resolved with resolvePath, empty for the temp
  // path. Put it in the target's folder so that commit is a plain rename.
  static Result<TempFile> create(std::string_view folder = {}, std::string_view prefix = "tmp");

  const std::string &path() const { return path_; }
  // For WriteFile/ReadFile/SetFilePointer; closed by commit and discard, not by callers.
  HANDLE handle() const { return handle_; }
  bool valid() const { return !path_.empty(); }

  // Closes the handle and renames the file onto `target` (resolved), replacing it;
  // onto another file system it is copied there under a temporary name first. On
  // failure the file stays held, and is removed with the holder.
  Result<void> commit(std::string_view target);
  // Closes and removes the file now.
  void discard();

private:
  void closeHandle();

  std::string path_;
  HANDLE handle_ = nullptr;
};

} // namespace platform::win
