// gateway/sink/ZipUtils.cpp - the ZIP-kit wrappers and their stream callbacks

#include "gateway/sink/ZipUtils.h"

#include "common/ExecutionTrace.h"

#include "platform/com/variant.h"
#include "platform/smtp/ado.h"
#include "platform/zipkit/zipkit.h"
#include "platform/zipkit/zipkit_thread_scope.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

namespace zipkit = platform::zipkit;

namespace {

// Moves data between ADO streams, or files, and ZIP archives on disk or in memory. The stream
// wrappers hand the kit a callback with the stream as its user pointer: when zipping, the kit
// pulls pieces through MyStreamToFileCompressProc, and when unzipping it pushes them through
// MyFileToStreamUncompressProc. A callback's failure answer stops the transfer, and the wrapper
// returns the kit's code. Extraction takes member 0 without counting, so a caller that needs a
// single-member archive asks ZUGetName first, as ZUUnzipToDirectory does.
constexpr char kTraceAboutToZip[] = "About to call DZIP for '%s' into '%s'";
constexpr char kTraceDoneZip[] = "Done call to DZIP";
constexpr char kMemoryTarget[] = "memory";
constexpr char kTracePutTypeFailed[] =
    "MyStreamToFileCompressProc::pzipStruct->streamForZipping->put_Type(adTypeBinary) failed %x";
constexpr char kTraceReadFailed[] = "MyStreamToFileCompressProc::Read() failed %x";
constexpr char kTraceNotByteArray[] =
    "MyStreamToFileCompressProc::V_VT(&pStreamDataForCompression) != (VT_ARRAY | VT_UI1)";
constexpr char kTraceWriteFailed[] = "MyFileToStreamUncompressProc::Write() failed %x";

// The kit's messages are not shown; answering 1 lets it go on.
int quietMessage(void *, int, const char *) { return 1; }

// Cuts after the last slash of either kind: "C:\in/report.txt" gives "report.txt". A path without
// a separator comes back whole, and one ending in a separator gives an empty name.
std::string baseNameOf(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace

int MyStreamToFileCompressProc(void *user, BYTE *buffer, DWORD *size) {
  auto *stream = static_cast<_Stream *>(user);
  if (!stream || !buffer || !size)
    return zipkit::kStreamFailed;
  StreamTypeEnum type = adTypeBinary;
  // The kit calls back once per piece, and ADO lets the type be set only at position 0. The type
  // is therefore set only when it is not binary yet or cannot be read, not again after reads have
  // moved the position.
  if (HRESULT hr = stream->get_Type(&type); FAILED(hr) || type != adTypeBinary) {
    hr = stream->put_Type(adTypeBinary);
    if (FAILED(hr)) {
      Trace(1, kTracePutTypeFailed, static_cast<unsigned>(hr));
      return zipkit::kStreamFailed;
    }
  }
  // Kept apart because *size is both input and output: it is overwritten with the count delivered,
  // while the end test still needs the count asked for.
  DWORD requested = *size;
  platform::com::Variant data;
  HRESULT hr = stream->Read(static_cast<LONG>(requested), &data);
  if (FAILED(hr)) {
    Trace(1, kTraceReadFailed, static_cast<unsigned>(hr));
    return zipkit::kStreamFailed;
  }
  // Read can succeed and still return something other than a byte array, so the variant's type is
  // checked before its bytes are viewed.
  if (V_VT(&data) != (VT_ARRAY | VT_UI1)) {
    Trace(1, kTraceNotByteArray);
    return zipkit::kStreamFailed;
  }
  platform::com::VariantBytesView bytes(data);
  if (FAILED(bytes.result())) {
    Trace(1, kTraceNotByteArray);
    return zipkit::kStreamFailed;
  }
  // The cap keeps the copy inside the kit's buffer even if the stream returned more than was asked
  // for.
  DWORD copied = static_cast<DWORD>(std::min<size_t>(bytes.bytes().size(), requested));
  if (copied > 0)
    std::memcpy(buffer, bytes.bytes().data(), copied);
  *size = copied;
  // A short piece marks the end. With 100 bytes left and a 64-byte buffer, the first call copies
  // 64 and answers more; the second copies 36, and 36 < 64 answers last.
  return copied < requested ? zipkit::kStreamLast : zipkit::kStreamMore;
}

int MyFileToStreamUncompressProc(void *user, const BYTE *data, DWORD size) {
  auto *stream = static_cast<_Stream *>(user);
  if (!stream)
    return zipkit::kStreamFailed;
  platform::com::Variant chunk =
      platform::com::Variant::fromBytes(std::span<const BYTE>(data, size));
  // fromBytes returns no error code, so a variant of another type is the sign that the array was
  // not made; it is traced as out of memory.
  if (V_VT(&chunk) != (VT_ARRAY | VT_UI1)) {
    Trace(1, kTraceWriteFailed, static_cast<unsigned>(E_OUTOFMEMORY));
    return zipkit::kStreamFailed;
  }
  HRESULT hr = stream->Write(chunk);
  if (FAILED(hr)) {
    Trace(1, kTraceWriteFailed, static_cast<unsigned>(hr));
    return zipkit::kStreamFailed;
  }
  // This callback never announces an end: the kit knows when the member is finished.
  return zipkit::kStreamMore;
}

// A null stream is refused before the first trace, so the two trace lines appear as a pair around
// a real kit call.
int ZUZipFile(_Stream *stream, const std::string &memberName, const std::string &zipPath) {
  if (!stream)
    return zipkit::kKitBadArgument;
  zipkit::ZipOptions options;
  options.message = &quietMessage;
  Trace(1, kTraceAboutToZip, memberName.c_str(), zipPath.c_str());
  int code = 0;
  {
    // The inner block releases the kit's thread state before the closing trace, which is why code
    // is declared outside it.
    zipkit::ZipThreadScope scope;
    code = zipkit::zipStream(zipPath, memberName, &MyStreamToFileCompressProc, stream, options);
  }
  Trace(1, kTraceDoneZip);
  return code;
}

int ZUUnzipFile(_Stream *stream, const std::string &zipPath, std::uint64_t maxSize) {
  if (!stream)
    return zipkit::kKitBadArgument;
  zipkit::ExtractOptions options;
  // The limit travels in the options, so the kit enforces it; the write callback does no counting
  // of its own.
  options.maxSize = maxSize;
  zipkit::UnzipThreadScope scope;
  return zipkit::unzipToCallback(zipPath, 0, &MyFileToStreamUncompressProc, stream, options);
}

// An empty archive and one with two members both give kZipNotSingleMember. memberName is assigned
// only on success, so after a failure it still holds the caller's earlier value.
int ZUGetName(const std::string &zipPath, std::string &memberName) {
  zipkit::UnzipThreadScope scope;
  int count = 0;
  int code = zipkit::unzipCount(zipPath, &count);
  if (code != zipkit::kKitOk)
    return code;
  if (count != 1)
    return kZipNotSingleMember;
  zipkit::MemberInfo info;
  code = zipkit::unzipMemberInfo(zipPath, 0, &info);
  if (code != zipkit::kKitOk)
    return code;
  memberName = info.name;
  return zipkit::kKitOk;
}

// Differs from the file form in its target: the kit fills the caller's vector, and the same read
// callback supplies the data.
int ZUZipFile(_Stream *stream, const std::string &memberName, std::vector<BYTE> &archive) {
  if (!stream)
    return zipkit::kKitBadArgument;
  zipkit::ZipOptions options;
  options.message = &quietMessage;
  Trace(1, kTraceAboutToZip, memberName.c_str(), kMemoryTarget);
  int code = 0;
  {
    zipkit::ZipThreadScope scope;
    code = zipkit::zipStreamToMemory(memberName, &MyStreamToFileCompressProc, stream, &archive,
                                     options);
  }
  Trace(1, kTraceDoneZip);
  return code;
}

int ZUUnzipFile(_Stream *stream, const zipkit::MemoryArchive &archive, std::uint64_t maxSize) {
  if (!stream)
    return zipkit::kKitBadArgument;
  zipkit::ExtractOptions options;
  options.maxSize = maxSize;
  zipkit::UnzipThreadScope scope;
  return archive.extractToCallback(0, &MyFileToStreamUncompressProc, stream, options);
}

int ZUGetName(const zipkit::MemoryArchive &archive, std::string &memberName) {
  zipkit::UnzipThreadScope scope;
  int count = 0;
  int code = archive.count(&count);
  if (code != zipkit::kKitOk)
    return code;
  if (count != 1)
    return kZipNotSingleMember;
  zipkit::MemberInfo info;
  // Index 0 is valid here because the count was just found to be 1.
  code = archive.memberInfo(0, &info);
  if (code != zipkit::kKitOk)
    return code;
  memberName = info.name;
  return zipkit::kKitOk;
}

int ZUZipFileToFile(const std::string &sourcePath, const std::string &zipPath) {
  zipkit::ZipOptions options;
  options.message = &quietMessage;
  zipkit::ZipThreadScope scope;
  // Passing the base name keeps the source's folders out of the archive: "work/a.txt" is stored as
  // "a.txt".
  return zipkit::zipFile(zipPath, sourcePath, baseNameOf(sourcePath), options);
}

int ZUUnzipToDirectory(const std::string &zipPath, const std::string &folder,
                       std::string &extractedPath, std::uint64_t maxSize) {
  std::string memberName;
  // Called for its single-member check; the name itself is not used afterwards. Its own thread
  // scope has closed by the time the one below opens, so the two do not nest.
  int code = ZUGetName(zipPath, memberName);
  if (code != zipkit::kKitOk)
    return code;
  zipkit::ExtractOptions options;
  options.maxSize = maxSize;
  zipkit::UnzipThreadScope scope;
  return zipkit::unzipToFolder(zipPath, 0, folder, &extractedPath, options);
}
