// webmail/service/AttachmentCache.h - the message object's private cache folder and names
//
// Uploaded files are written by the pages into the cache under names the pages choose,
// then attached; work folders hold one call's zip or unzip. Each message object gets a
// private folder (0700, made with mkdtemp) inside `AttachmentCache`, so that one page's
// files are never seen or replaced by another's, and the folder goes with the object.
// Every name from a page is a plain file name (IsPlainFileName) and every path stays
// inside the object's folder. ZipNameFor gives an archive's attachment name.
// Failures: Result failures with E_INVALIDARG (a name that is not plain) or the
//   HRESULT of the failed folder call; the trace line "FilenameToPath created/found
//   directory '%s'" when the object's folder is made.
// Security: names come from web pages: separators, ".", "..", ":", NUL and control
//   characters are refused, and so is a name over kMaxPlainNameLength bytes.
#pragma once

#include "common/PlainFileName.h"

#include "platform/base/result.h"
#include "platform/win/temp.h"

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr const char* kAttachmentCacheFolder = "AttachmentCache";

class AttachmentCache {
public:
  // `base` is the AttachmentCache folder; it is made (0700) when missing.
  explicit AttachmentCache(std::string base) : base_(std::move(base)) {}

  // The path of file `name` in this object's folder (made on first use).
  platform::Result<std::string> FilenameToPath(std::string_view name);
  // A new private work folder inside this object's folder, removed with its holder.
  platform::Result<platform::win::TempDirectory> MakeCacheSubfolder();
  // The object's folder, empty before first use.
  const std::string& folder() const { return folder_.path(); }

private:
  platform::Result<void> ensureFolder();

  std::string base_;
  platform::win::TempDirectory folder_;
};
