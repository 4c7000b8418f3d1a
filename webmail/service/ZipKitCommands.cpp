// webmail/service/ZipKitCommands.cpp - the ZIP kit's one-file zip and unzip

#include "webmail/service/ZipKitCommands.h"

#include "common/ZipCommandBlock.h"

#include "platform/zipkit/zipkit.h"

namespace zipkit = platform::zipkit;

namespace {

// The kit's per-thread state for one call.
class ZipThreadScope {
public:
  // The init result is kept because the destructor may end the thread state only when the init
  // succeeded. The scope object is declared first in each caller, so it outlives the kit calls
  // made there.
  ZipThreadScope() : ok_(zipkit::zipThreadInit()) {}
  ~ZipThreadScope() {
    if (ok_)
      zipkit::zipThreadEnd();
  }
  // A copy would carry the same true ok_ and end the thread state a second time.
  ZipThreadScope(const ZipThreadScope&) = delete;
  ZipThreadScope& operator=(const ZipThreadScope&) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_;
};

class UnzipThreadScope {
public:
  UnzipThreadScope() : ok_(zipkit::unzipThreadInit()) {}
  ~UnzipThreadScope() {
    if (ok_)
      zipkit::unzipThreadEnd();
  }
  UnzipThreadScope(const UnzipThreadScope&) = delete;
  UnzipThreadScope& operator=(const UnzipThreadScope&) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_;
};

// Cuts after the last separator of either style, so "in/docs\a.doc" gives "a.doc". A path without
// a separator comes back whole, and one that ends in a separator gives an empty name.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The one member, checked: a plain file, not encrypted, not over the cap.
int singleMember(const std::string& archive, zipkit::MemberInfo* info) {
  // The count comes first: only with exactly one member is index 0 the whole archive. An empty
  // archive and one with two members both give kZipNotSingleMember.
  int count = 0;
  if (int result = zipkit::unzipCount(archive, &count); result != zipkit::kKitOk)
    return result;
  if (count != 1)
    return kZipNotSingleMember;
  if (int result = zipkit::unzipMemberInfo(archive, 0, info); result != zipkit::kKitOk)
    return result;
  if (info->kind != zipkit::MemberKind::File)
    return zipkit::kKitNotRegularFile;
  if (info->flags & zipkit::kMemberEncrypted)
    return zipkit::kKitEncrypted;
  // The cap itself still passes; one byte more is refused, before anything is extracted.
  if (info->size > kMaxExtractedSize)
    return zipkit::kKitTooLarge;
  return zipkit::kKitOk;
}

} // namespace

int ZipOneFile(const std::string& file, const std::string& archive) {
  ZipThreadScope scope;
  if (!scope.ok())
    return zipkit::kKitNotInitialised;
  zipkit::ZipOptions options;
  InitZipCommand(options);
  // The member is stored under its bare file name, so the archive does not carry the caller's
  // folder path.
  return zipkit::zipFile(archive, file, baseName(file), options);
}

int ZUGetName(const std::string& archive, std::string& name) {
  UnzipThreadScope scope;
  if (!scope.ok())
    return zipkit::kKitNotInitialised;
  int count = 0;
  if (int result = zipkit::unzipCount(archive, &count); result != zipkit::kKitOk)
    return result;
  if (count != 1)
    return kZipNotSingleMember;
  zipkit::MemberInfo info;
  if (int result = zipkit::unzipMemberInfo(archive, 0, &info); result != zipkit::kKitOk)
    return result;
  // Assigned only after both kit calls succeeded, so on a failure the caller's string keeps its
  // old value. Kind, encryption and size are not looked at here, so a name can be returned for a
  // member that UnzipOneFile refuses.
  name = info.name;
  return zipkit::kKitOk;
}

int UnzipOneFile(const std::string& archive, const std::string& folder, std::string& extracted) {
  UnzipThreadScope scope;
  if (!scope.ok())
    return zipkit::kKitNotInitialised;
  zipkit::MemberInfo info;
  if (int result = singleMember(archive, &info); result != zipkit::kKitOk)
    return result;
  zipkit::ExtractOptions options;
  InitUnzipCommandBlock(options);
  // Set after InitUnzipCommandBlock so that the block's defaults cannot replace it. The extraction
  // then gets the same cap that singleMember compared with the listed size.
  options.maxSize = kMaxExtractedSize;
  return zipkit::unzipToFolder(archive, 0, folder, &extracted, options);
}
