// common/ZipKitCommands.cpp - the ZIP kit's one-file zip and unzip

#include "common/ZipKitCommands.h"

#include "common/ZipCommandBlock.h"

#include "platform/zipkit/zipkit.h"
#include "platform/zipkit/zipkit_thread_scope.h"

#include <algorithm>

namespace zipkit = platform::zipkit;

namespace {

// Zips one file, and names or extracts the single member of an archive. Each public function first
// opens a thread scope and gives up if that fails. ZUGetExtractableName and UnzipOneFile then
// share singleMember as their gate, while ZUGetName checks only the member count. The zip side
// stores a file under its base name, cut after the last slash of either kind, so "a\b/c.txt" is
// stored as "c.txt".
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The one member, checked: a plain file, not encrypted, not over `maxSize`.
int singleMember(const std::string& archive, zipkit::MemberInfo* info, std::uint64_t maxSize) {
  int count = 0;
  if (int result = zipkit::unzipCount(archive, &count); result != zipkit::kKitOk)
    return result;
  // An empty archive is refused here too. Past this point index 0 is the one valid member, which
  // the calls below rely on.
  if (count != 1)
    return kZipNotSingleMember;
  if (int result = zipkit::unzipMemberInfo(archive, 0, info); result != zipkit::kKitOk)
    return result;
  if (info->kind != zipkit::MemberKind::File)
    return zipkit::kKitNotRegularFile;
  if (info->flags & zipkit::kMemberEncrypted)
    return zipkit::kKitEncrypted;
  // The limit is inclusive: a member of exactly `maxSize` bytes passes.
  if (info->size > maxSize)
    return zipkit::kKitTooLarge;
  return zipkit::kKitOk;
}

} // namespace

int ZipOneFile(const std::string& file, const std::string& archive) {
  // Declared before any kit call, so the scope is still alive while the return expression runs
  // zipFile.
  zipkit::ZipThreadScope scope;
  if (!scope.ok())
    return zipkit::kKitNotInitialised;
  zipkit::ZipOptions options;
  InitZipCommand(options);
  return zipkit::zipFile(archive, file, baseName(file), options);
}

int ZUGetName(const std::string& archive, std::string& name) {
  zipkit::UnzipThreadScope scope;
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
  // Passed on as stored, without the checkMemberName step of ZUGetExtractableName, so it may hold
  // folder parts. On failure `name` keeps its old value.
  name = info.name;
  return zipkit::kKitOk;
}

int ZUGetExtractableName(const std::string& archive, std::string& name) {
  zipkit::UnzipThreadScope scope;
  if (!scope.ok())
    return zipkit::kKitNotInitialised;
  zipkit::MemberInfo info;
  // Tested against the overall limit, so an archive that gets a name here can still be refused by
  // UnzipOneFile when its caller passes a smaller `maxSize`.
  if (int result = singleMember(archive, &info, kMaxExtractedSize); result != zipkit::kKitOk)
    return result;
  return zipkit::checkMemberName(info.name, &name);
}

int UnzipOneFile(const std::string& archive, const std::string& folder, std::string& extracted,
                 std::uint64_t maxSize) {
  zipkit::UnzipThreadScope scope;
  if (!scope.ok())
    return zipkit::kKitNotInitialised;
  // A caller can lower the limit but not raise it: asking for 1 GiB still gives 256 MiB.
  maxSize = std::min(maxSize, kMaxExtractedSize);
  zipkit::MemberInfo info;
  if (int result = singleMember(archive, &info, maxSize); result != zipkit::kKitOk)
    return result;
  zipkit::ExtractOptions options;
  InitUnzipCommandBlock(options);
  // The declared size is checked above; the bytes actually inflated are held to it too.
  options.maxSize = maxSize;
  return zipkit::unzipToFolder(archive, 0, folder, &extracted, options);
}
