// common/ZipKitCommands.h - zipping one file, unzipping an archive's one file
//
// The web pieces zip one file into a new archive and extract the single file of an
// archive through the ZIP kit, each kit call between the kit's per-thread start and end
// on the calling thread, so that callers on different threads never share kit state.
// Failures: the kit's result code, unchanged (0 success; platform/zipkit/zipkit.h);
//   kZipNotSingleMember (-1) from ZUGetName and UnzipOneFile for an archive of more or
//   fewer than one member. No trace: the callers trace the codes.
// Security: archives come from web pages. UnzipOneFile extracts only an archive of
//   exactly one unencrypted plain-file member no larger than its caller's limit (and
//   never than kMaxExtractedSize), in declared and in inflated size, under the member's
//   base name into the given folder; any other archive is refused before anything is
//   written, and an inflation past the limit leaves nothing.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kZipNotSingleMember = -1;
// Largest file an upload's archive may give (declared and actual size).
inline constexpr std::uint64_t kMaxExtractedSize = 256ull * 1024 * 1024;

// Compresses `file` into a new archive at `archive` under the file's base name.
int ZipOneFile(const std::string& file, const std::string& archive);

// Extracts the archive's only member into `folder`; `extracted` receives its path. A
// member over `maxSize` bytes gives kKitTooLarge.
int UnzipOneFile(const std::string& archive, const std::string& folder, std::string& extracted,
                 std::uint64_t maxSize = kMaxExtractedSize);

// The stored name of the archive's only member.
int ZUGetName(const std::string& archive, std::string& name);

// The name UnzipOneFile would extract the archive's only member under (its base name),
// or the code it would refuse the archive with (kKitUnsafeName for a name such as
// "../../x.txt", which no extraction gives).
int ZUGetExtractableName(const std::string& archive, std::string& name);
