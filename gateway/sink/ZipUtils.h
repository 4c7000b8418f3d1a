// gateway/sink/ZipUtils.h - ZIP-kit wrappers between ADO streams and ZIP files
//
// The gateway rewrites MIME body parts held in ADO streams, so it zips a stream into a
// ZIP file under a member name and unzips the single member of a ZIP file into a
// stream. Each wrapper sets up the kit's per-thread state right before its kit call and
// releases it right after; the kit shows nothing. The web pieces carry the same
// functions.
// Failures: the kit's result code (0 success; platform/zipkit/zipkit.h); -1 from
//   ZUGetName for an archive that holds other than exactly one member. The callers
//   trace the codes; the wrappers remove no files.
// Security: archives come from mail. Extraction refuses unsafe member names, links and
//   folders (the kit's rule) and stops at the caller's size limit; no folder is made
//   from a member name.
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <string>
#include <vector>

struct _Stream;
namespace platform::zipkit {
class MemoryArchive;
}

// Returned by ZUGetName for an archive of more or fewer than one member.
inline constexpr int kZipNotSingleMember = -1;

// Zips the data of `stream` from its current position (switched to binary first)
// into a new archive at `zipPath` holding one member `memberName`. The archive is
// written whether or not it is smaller than the data. Traces before and after at
// level 1.
int ZUZipFile(_Stream *stream, const std::string &memberName, const std::string &zipPath);

// Writes the data of member 0 of `zipPath` into `stream` at its position (nothing is
// cut). A member larger than `maxSize` bytes stops with the kit's too-large code; the
// stream may then hold part of it.
int ZUUnzipFile(_Stream *stream, const std::string &zipPath, std::uint64_t maxSize = UINT64_MAX);

// The stored name (folder parts included) of the archive's only member.
int ZUGetName(const std::string &zipPath, std::string &memberName);

// The same three between a stream and an archive held in memory, for archives small
// enough to keep there: no file and no work folder. The traces are those of the file
// forms (the target named "memory").
int ZUZipFile(_Stream *stream, const std::string &memberName, std::vector<BYTE> &archive);
int ZUUnzipFile(_Stream *stream, const platform::zipkit::MemoryArchive &archive,
                std::uint64_t maxSize = UINT64_MAX);
int ZUGetName(const platform::zipkit::MemoryArchive &archive, std::string &memberName);

// Zips the file `sourcePath` into a new archive at `zipPath` under the file's base name.
int ZUZipFileToFile(const std::string &sourcePath, const std::string &zipPath);

// Extracts the only member of `zipPath` into `folder` under its base name;
// `extractedPath` receives the path written. ZUGetName's failure comes first.
int ZUUnzipToDirectory(const std::string &zipPath, const std::string &folder,
                       std::string &extractedPath, std::uint64_t maxSize = UINT64_MAX);

// The kit's read callback over a source stream (`user` is the _Stream): switches the
// stream to binary, reads up to *size bytes, and answers more (3), last (0, *size the
// bytes given) or failed (1).
int MyStreamToFileCompressProc(void *user, BYTE *buffer, DWORD *size);

// The kit's write callback into a target stream (`user` is the _Stream): writes the
// piece at the stream's position and answers 3, or 1 when the write fails.
int MyFileToStreamUncompressProc(void *user, const BYTE *data, DWORD size);
