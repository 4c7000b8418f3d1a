// webmail/service/AttachmentCache.cpp - the private cache folder and its names

#include "webmail/service/AttachmentCache.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/win/file.h"

namespace {

constexpr const char* kFolderTrace = "FilenameToPath created/found directory '%s'";
constexpr const char* kObjectFolderPrefix = "msg";
constexpr const char* kWorkFolderPrefix = "work";

} // namespace

// Runs at the start of both public calls; once folder_ is valid it does nothing, so one object
// keeps one folder.
platform::Result<void> AttachmentCache::ensureFolder() {
  if (folder_.valid())
    return {};
  // ERROR_ALREADY_EXISTS counts as success because another caller may create the shared base
  // between the check and the creation.
  if (GetFileAttributesA(base_.c_str()) == INVALID_FILE_ATTRIBUTES &&
      !CreateDirectoryA(base_.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return platform::fail(HRESULT_FROM_WIN32(GetLastError()), base_ + ": cannot create the cache folder");
  auto made = platform::win::TempDirectory::create(base_, kObjectFolderPrefix);
  if (!made)
    return made.failure();
  folder_ = std::move(made.value());
  Trace(3, kFolderTrace, folder_.path().c_str());
  return {};
}

// The name is checked before ensureFolder, so a refused name creates nothing on disk. Only the
// path is built, not the file, and the same name gives the same path again.
platform::Result<std::string> AttachmentCache::FilenameToPath(std::string_view name) {
  if (!IsPlainFileName(name))
    return platform::fail(E_INVALIDARG, "not a plain file name");
  if (auto made = ensureFolder(); !made)
    return made.failure();
  return folder_.path() + "/" + std::string(name);
}

// The caller owns the returned holder and must keep it while using the folder.
platform::Result<platform::win::TempDirectory> AttachmentCache::MakeCacheSubfolder() {
  if (auto made = ensureFolder(); !made)
    return made.failure();
  return platform::win::TempDirectory::create(folder_.path(), kWorkFolderPrefix);
}
