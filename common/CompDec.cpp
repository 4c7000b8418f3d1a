// common/CompDec.cpp - CompressionDecompression: files, attachment streams and the ZIP kit
//
// Divisions: trace texts; work files and holders; suitability; stream copies;
// compression; member name and decompression; short names; self-extracting stub.

#include "common/CompDec.h"

#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "common/SStringArray.h"
#include "common/SelfExtract.h"
#include "common/ZipCommandBlock.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/stream.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"
#include "resources/sfx/unz_stub.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

namespace zipkit = platform::zipkit;

namespace {

// ---------------------------------------------------------------------------------------
// Trace texts

constexpr char kTraceNotZipType[] = "IsFileSuitableType: file '%s' is ZIP so not for compression";
constexpr char kTraceBadType[] = "IsFileSuitableType: file '%s' type not for compression";
constexpr char kTraceSmallerThanEXE[] = "IsFileSuitableForCompression: file '%s' smaller than "
                                        "system minimum size for EXE compression at %lld bytes";
constexpr char kTraceSmallerThanMinimum[] =
    "IsFileSuitableForCompression: file '%s' smaller than user defined minimum size at %lld "
    "bytes";
constexpr char kTraceSmallerThan1K[] =
    "IsFileSuitableForCompression: file '%s' less than 1K at %lld bytes";

constexpr char kTraceThreadInitFailed[] = "CompressFileToStream DZipThreadInit failed";
constexpr char kTraceCompressing[] = "CompressFileToStream compressing '%s', exe=%d";
constexpr char kTraceTempZipExists[] =
    "CompressFileToStream found temp ZIP file '%s' already exists - deleting it now";
constexpr char kTraceTempZipDeleteFailed[] =
    "CompressFileToStream deletion of temp ZIP file '%s' failed, error %d";
constexpr char kTraceAboutToCompress[] = "About to compress '%s' to '%s'";
constexpr char kTraceTimingStartZip[] = "TIMING:START dzip";
constexpr char kTraceTimingStopZip[] = "TIMING:STOP dzip";
// The path arrives here already in double quotes, which CompressFileToStream adds, so the text has
// none of its own around %s as the other messages do.
constexpr char kTraceZipUnreadable[] = "ZIP operation failed because the file %s could not be "
                                       "read. Could it be hidden or not readable?";
constexpr char kTraceZipFailed[] = "CompressFileToStream: ZIP file failed for '%s' - err %d '%s'";
constexpr char kTraceNoSourceDetails[] =
    "CompressFileToStream: Can't get uncompressed file details for '%s'";
constexpr char kTraceNoZipDetails[] =
    "CompressFileToStream: Can't get compressed file details for '%s'";
// Each %ld needs a long, so the call casts its 64-bit sizes to long; a change to the format has to
// change those casts with it.
constexpr char kTraceSizes[] =
    "CompressFileToStream: Original file size=%ld  comp size=%ld  EXE stub size=%ld";
constexpr char kTraceOpenFailed[] = "CompressFileToStream: Open failed for '%s'";
constexpr char kTraceCopyToStreamFailed[] =
    "CompressFileToStream: Failed to copy compressed file to stream";
constexpr char kTraceCompressedToStream[] = "Compressed file to stream successful";
constexpr char kTraceStreamNotRead[] =
    "CompressFileToStream: Could not read the stream before writing - error %x";
constexpr char kTraceStreamNotRestored[] =
    "CompressFileToStream: Could not restore the stream after a failure - error %x";

constexpr char kTraceFileThreadInitFailed[] = "CompressFileToFile: DZipThreadInit failed";
constexpr char kTraceFileCompressing[] = "CompressFileToFile compressing '%s'";
constexpr char kTraceFileAboutToCompress[] = "CompressFileToFile: About to compress '%s' to '%s'";
constexpr char kTraceFileZipFailed[] = "CompressFileToFile: ZIP file failed for '%s' - err %d '%s'";
constexpr char kTraceCompressedToFile[] = "Compressed file to file successful, created '%s'";

// The first %s is the name of the calling method, because makeWorkFiles is shared and the trace
// would otherwise not tell whose work folder failed.
constexpr char kTraceNoWorkFolder[] = "%s: Cannot create working folder in '%s' - %s";
constexpr char kTraceNoTempName[] = "%s: GetTempFileName failed %d";

constexpr char kTraceNameCreateFailed[] = "GetNameFromStream: Create failed for '%s'";
constexpr char kTraceNameCopyFailed[] = "GetNameFromStream: CopyStreamToFile failed for '%s'";
constexpr char kTraceTimingStartUnzip[] = "TIMING:START dunzip";
constexpr char kTraceTimingStopUnzip[] = "TIMING:STOP dunzip";
constexpr char kTraceNameCountFailed[] =
    "GetNameFromStream: CountAllZIPMembers failed for '%s' - err %d '%s'";
constexpr char kTraceNameManyFiles[] = "GetNameFromStream: Zip has %d files, skipping";
constexpr char kTraceNameInfoFailed[] =
    "GetNameFromStream: GetNextZIPInfo failed for '%s' - err %d '%s'";
constexpr char kTraceNameEncrypted[] = "GetNameFromStream: Zip is encrypted, skipping";
constexpr char kTraceNameNotFile[] = "GetNameFromStream: Zip member is not a file, skipping";
constexpr char kTraceNameUnsafe[] = "GetNameFromStream: Zip member name is not safe, skipping";

constexpr char kTraceDecCreateFailed[] = "DecompressStreamToFile: Create failed for '%s'";
constexpr char kTraceDecCopyFailed[] = "DecompressStreamToFile: CopyStreamToFile failed for '%s'";
constexpr char kTraceDecPathTooLong[] = "DecompressStreamToFile: Path '%s' is too long!";
constexpr char kTraceDecNoSlash[] = "DecompressStreamToFile: Path '%s' has no slash!";
constexpr char kTraceDecCountFailed[] =
    "DecompressStreamToFile: EnableZipCountCheck count of zip members failed for '%s' - err %d "
    "'%s' - treating as a failure to decompress the zip file";
constexpr char kTraceDecCount[] = "DecompressStreamToFile: EnableZipCountCheck count of zip "
                                  "members returned %d, extracting the last one of them";
constexpr char kTraceDecManyFiles[] = "DecompressStreamToFile: Zip has %d files, not extracting";
constexpr char kTraceDecExtractFailed[] =
    "DecompressStreamToFile: Extract failed for '%s' - err %d '%s'";

constexpr char kTraceTimingStartWrite[] = "TIMING:START Write up to %d bytes to attachment stream";
constexpr char kTraceTimingStopWrite[] = "TIMING:STOP Write to attachment stream got %d bytes";
constexpr char kTraceCopyWriteFailed[] = "CopyFileToStream: Write returned %x";
constexpr char kTraceCopyShortWrite[] = "CopyFileToStream: Did not write enough data to the stream";
constexpr char kTraceCopyReadError[] =
    "File reading error %d - the attachment being processed may be corrupt";
constexpr char kTraceCopyTotals[] =
    "CompressionDecompression::CopyFileToStream total bytes read %lld Total written %lld";
constexpr char kTraceTimingStartRead[] = "TIMING:START Read up to %d bytes from attachment stream";
constexpr char kTraceTimingStopRead[] = "TIMING:STOP Read from attachment stream got %d bytes";
constexpr char kTraceStreamReadFailed[] = "CopyStreamToFile: Read returned %x";
constexpr char kTraceStreamShortWrite[] =
    "CopyStreamToFile: Did not write enough data to the stream";

constexpr char kTraceNoSlashInName[] = "MoveToShortFilename:no slash in filename '%s'";
constexpr char kTraceMoveTempNameFailed[] = "MoveToShortFilename: GetTempFileName failed %d";
constexpr char kTraceMoveToIntermediateFailed[] =
    "MoveToShortFilename: Move '%s' to intermediate file '%s' failed %d";
constexpr char kTraceMoveFromIntermediateFailed[] =
    "MoveToShortFilename: Move intermediate file '%s' to '%s' failed %d";
constexpr char kTraceRenamed[] = "MoveToShortFilename renamed '%s' to '%s'";

constexpr char kTraceNoResource[] = "WriteEXEToStream:Failed to find resource : '%s'";
constexpr char kTraceStubWriteFailed[] = "WriteEXEToStream: Write returned %x";
constexpr char kTraceStubShortWrite[] = "WriteEXEToStream: Did not write enough data to the stream";

constexpr char kTraceMessageCallback[] =
    "CompressionDecompression::MessageCallback called - MsgID %d string='%s'";

// Used in the trace text alone; the stub's bytes come from functions of the linked-in stub, not
// from a lookup by this name.
constexpr char kStubResourceName[] = "unz_stub";

constexpr LONGLONG kOneK = 1024;
// Buffer size of the copy loops. A source of 120000 bytes that fills whole blocks goes through as
// 50000, 50000 and 20000, and the loop then ends on a read that returns 0.
constexpr DWORD kCopyBlock = 50000;
// Longest target path that DecompressStreamToFile accepts, not counting the terminating null: 260
// characters pass, 261 are refused.
constexpr std::size_t kMaxTargetPath = 260;

// ---------------------------------------------------------------------------------------
// Work files and holders

// The kit's per-thread state for one compress call.
class ZipThreadState {
public:
  // The outcome of the init call is kept so that the destructor ends the kit's thread state only
  // if it was started. Callers test ok() before any zip call and keep the object in scope until
  // they return, which covers their early returns too.
  ZipThreadState() : ok_(zipkit::zipThreadInit()) {}
  ZipThreadState(const ZipThreadState &) = delete;
  ZipThreadState &operator=(const ZipThreadState &) = delete;
  ~ZipThreadState() {
    if (ok_) {
      zipkit::zipThreadEnd();
    }
  }
  bool ok() const { return ok_; }

private:
  bool ok_;
};

// One operation's private folder with its ".tmp" file and the ZIP name beside it.
struct WorkFiles {
  // The holder owns the folder, so the two names below are useful only while this struct lives. A
  // file that has to outlast the call must be made elsewhere, as CompressFileToFile does.
  platform::win::TempDirectory folder;
  SString tmpName;
  SString zipName;
};

// The name with its extension (after the last dot, else its last three characters)
// replaced by "ZIP".
SString zipNameFor(const SString &tmpName) {
  // A dot counts only when it lies behind the last separator, so a dot in a folder name is not
  // taken for the extension. "Qar1.tmp" becomes "Qar1.ZIP", while "C:\a.b\Qar12" has no dot in its
  // last element and loses its last three characters: "C:\a.b\QaZIP".
  std::size_t slash = tmpName.find_last_of("\\/");
  std::size_t dot = tmpName.rfind('.');
  if (dot != SString::npos && (slash == SString::npos || dot > slash)) {
    return SString(tmpName.substr(0, dot + 1) + "ZIP");
  }
  // A name shorter than three characters has nothing to keep and becomes plain "ZIP"; the size
  // test stops the unsigned subtraction from wrapping round.
  return SString(tmpName.substr(0, tmpName.size() >= 3 ? tmpName.size() - 3 : 0) + "ZIP");
}

bool makeWorkFiles(const SString &workingFolder, const char *prefix, const char *caller,
                   WorkFiles &work) {
  auto folder = platform::win::TempDirectory::create(workingFolder, prefix);
  if (!folder) {
    Trace(1, kTraceNoWorkFolder, caller, workingFolder.c_str(), folder.detail().c_str());
    return false;
  }
  // The folder is handed to the caller's struct before the name is made, so it stays alive after
  // this function returns and the path used below is that of its final owner.
  work.folder = std::move(folder.value());
  char name[MAX_PATH] = {};
  // With 0 as the unique number Windows looks for a free name and creates an empty file under it.
  // That reserves the ".tmp" name only; the ZIP name is merely derived from it, and no file is
  // created for it here.
  if (GetTempFileNameA(work.folder.path().c_str(), prefix, 0, name) == 0) {
    Trace(1, kTraceNoTempName, caller, static_cast<int>(GetLastError()));
    return false;
  }
  work.tmpName = name;
  work.zipName = zipNameFor(work.tmpName);
  return true;
}

// Both kinds of separator end a folder, so "a\b/c.txt" gives "c.txt" and a path that ends in a
// separator gives an empty name. The path must not be null, since a std::string is built straight
// from it.
SString baseNameOf(const char *path) {
  std::string text = path;
  std::size_t cut = text.find_last_of("\\/");
  return SString(cut == std::string::npos ? text : text.substr(cut + 1));
}

// No value means that the file could not be opened or measured, which keeps that case apart from
// an empty file, whose size is 0. The open shares reading only, so it fails while another handle
// has the file open for writing.
std::optional<ULONGLONG> fileSizeOf(const char *path) {
  platform::win::UniqueHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) {
    return std::nullopt;
  }
  return static_cast<ULONGLONG>(size.QuadPart);
}

platform::win::UniqueHandle openForReading(const char *path) {
  return platform::win::UniqueHandle(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

platform::win::UniqueHandle createForWriting(const char *path) {
  // An existing file of this name is emptied, and nobody else can open the file while the handle
  // lives. The caller has to test the handle before use.
  return platform::win::UniqueHandle(
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// One zip call of the kit, with the message callback, between its timing lines.
int zipWithTiming(const std::string &zipName, const char *sourcePath, const std::string &member) {
  zipkit::ZipOptions options;
  // The callback is set after this call, so whatever the call puts into the options cannot replace
  // it. The code is returned only after the stop line, so a failed zip call closes its timing pair
  // as well.
  InitZipCommand(options);
  options.message = &CompressionDecompression::MessageCallback;
  Trace(4, kTraceTimingStartZip);
  int code = zipkit::zipFile(zipName, sourcePath, member, options);
  Trace(4, kTraceTimingStopZip);
  return code;
}

// Makes the caller's work files and copies the stream into the ZIP among them, tracing
// `createFailed` or `copyFailed` (with the ZIP's name) when that step fails.
bool stageStreamAsZip(CompressionDecompression &owner, IStream *stream,
                      const SString &workingFolder, const char *caller, const char *createFailed,
                      const char *copyFailed, WorkFiles &work) {
  if (!makeWorkFiles(workingFolder, "Qarv", caller, work)) {
    return false;
  }
  // The handle shares nothing, and it closes when this function returns, before the callers give
  // the ZIP's name to the kit. Keeping it open longer would make an open by name fail.
  platform::win::UniqueHandle zip = createForWriting(work.zipName.c_str());
  if (!zip.valid()) {
    Trace(1, createFailed, work.zipName.c_str());
    return false;
  }
  // Reading starts at the stream's present position, and on success the copy leaves the stream
  // rewound to its beginning, so the same stream can be staged again by a later call.
  if (!owner.CopyStreamToFile(stream, zip.get())) {
    Trace(1, copyFailed, work.zipName.c_str());
    return false;
  }
  return true;
}

HRESULT seekTo(IStream *stream, ULONGLONG position) {
  LARGE_INTEGER move{};
  move.QuadPart = static_cast<LONGLONG>(position);
  return stream->Seek(move, STREAM_SEEK_SET, nullptr);
}

// What a stream held from its pointer on, so that a failed write can be undone. The
// bytes from the pointer to the end are kept in a work file; nothing when there are none.
class StreamSnapshot {
public:
  // Leaves the stream's pointer where it found it when it succeeds. With the pointer at 100 in a
  // stream of 250 bytes, start_ becomes 100, size_ becomes 250 and 150 bytes go into the work
  // file. It must succeed before the first write, because restore() relies on all three.
  HRESULT take(IStream *stream, const std::string &workFolder) {
    stream_ = stream;
    LARGE_INTEGER none{};
    ULARGE_INTEGER position{};
    HRESULT hr = stream->Seek(none, STREAM_SEEK_CUR, &position);
    if (FAILED(hr)) {
      return hr;
    }
    start_ = position.QuadPart;
    ULARGE_INTEGER end{};
    if (FAILED(hr = stream->Seek(none, STREAM_SEEK_END, &end))) {
      return hr;
    }
    size_ = end.QuadPart;
    // With the pointer at or behind the end there is nothing to overwrite, so no work file is made
    // and restore() only has to set the size.
    if (size_ > start_) {
      auto file = platform::win::TempFile::create(workFolder, "Qbk");
      if (!file) {
        return file.code();
      }
      backup_ = std::move(file.value());
      // Finding the end moved the pointer there, so it must go back to start_ before the copy;
      // otherwise the copy would read nothing and the backup would be empty.
      if (FAILED(hr = seekTo(stream, start_)) || FAILED(hr = copy(stream, backup_.handle()))) {
        return hr;
      }
    }
    return seekTo(stream, start_);
  }

  ULONGLONG start() const { return start_; }

  // Puts the kept bytes back and cuts the stream to its old size.
  HRESULT restore() {
    // Undoes writes made after take(). In the example of 100 and 250, a failed write that grew the
    // stream to 400 is undone by writing the 150 kept bytes from 100 on, cutting the stream to 250
    // and setting the pointer to 100 again.
    HRESULT hr = seekTo(stream_, start_);
    if (FAILED(hr)) {
      return hr;
    }
    if (backup_.valid()) {
      // The copy in take() left the file's pointer at its end, so it has to be rewound before
      // reading. INVALID_SET_FILE_POINTER can also be a valid low half of a position, which is why
      // the last error is asked as well.
      if (SetFilePointer(backup_.handle(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
          GetLastError() != NO_ERROR) {
        return HRESULT_FROM_WIN32(GetLastError());
      }
      std::vector<BYTE> buffer(kCopyBlock);
      for (;;) {
        DWORD got = 0;
        if (!ReadFile(backup_.handle(), buffer.data(), kCopyBlock, &got, nullptr)) {
          return HRESULT_FROM_WIN32(GetLastError());
        }
        if (got == 0) {
          break;
        }
        if (FAILED(hr = platform::com::writeAll(stream_, {buffer.data(), got}))) {
          return hr;
        }
      }
    }
    // The size is set even when no bytes were kept, because that is what removes data appended to
    // a stream that had nothing behind its pointer.
    ULARGE_INTEGER size{};
    size.QuadPart = size_;
    if (FAILED(hr = stream_->SetSize(size))) {
      return hr;
    }
    return seekTo(stream_, start_);
  }

private:
  static HRESULT copy(IStream *stream, HANDLE file) {
    std::vector<BYTE> buffer(kCopyBlock);
    for (;;) {
      ULONG got = 0;
      HRESULT hr = stream->Read(buffer.data(), kCopyBlock, &got);
      if (FAILED(hr)) {
        return hr;
      }
      // Only a read of zero bytes counts as the end. A stream that hands out less than a full
      // block at a time is therefore still copied whole.
      if (got == 0) {
        return S_OK;
      }
      DWORD put = 0;
      if (!WriteFile(file, buffer.data(), got, &put, nullptr) || put != got) {
        return HRESULT_FROM_WIN32(GetLastError());
      }
    }
  }

  // Borrowed from the caller of take() without a reference of its own, so the stream must outlive
  // any later restore().
  IStream *stream_ = nullptr;
  ULONGLONG start_ = 0;
  ULONGLONG size_ = 0;
  platform::win::TempFile backup_;
};

// The decompression limit from the deliverable's profile.
ULONGLONG readDecompressionLimit() {
  int megabytes = ProfileGetInt(kDecompressionLimitSection, kDecompressionLimitKey,
                                kDefaultDecompressionLimitMB);
  // Zero and negative settings fall back to the default, so the profile cannot switch the limit
  // off.
  if (megabytes <= 0) {
    megabytes = kDefaultDecompressionLimitMB;
  }
  // Widened before multiplying, because the product does not fit an int for large settings: 4096
  // MB is 4294967296 bytes, beyond the 32-bit range.
  return static_cast<ULONGLONG>(megabytes) * 1024 * 1024;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal with three iterators reads as many characters
  // from b as a has. Only A to Z are folded, by adding 32 ('Z', 90, becomes 'z', 122), so the
  // result does not depend on the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

} // namespace

// ---------------------------------------------------------------------------------------
// Construction

CompressionDecompression::CompressionDecompression()
    : m_decompressionLimit(readDecompressionLimit()) {
  char folder[MAX_PATH + 1] = {};
  DWORD length = GetTempPathA(sizeof folder, folder);
  // When the buffer is too small, GetTempPathA returns the length it would need, not 0. Both ends
  // are therefore tested, and the member is set only from a path that was written completely.
  if (length > 0 && length < sizeof folder) {
    m_tempDirectory = folder;
  }
}

void CompressionDecompression::SetTempDirectory(const char *folder) {
  // The folder is not checked here; a bad one shows up when an operation tries to make its work
  // files in it. Null is stored as an empty string.
  m_tempDirectory = folder != nullptr ? folder : "";
}

int CompressionDecompression::MessageCallback(void *, int messageId, const char *text) {
  // A null text is replaced because %s needs a string. The return value is the same for every
  // message, so the callback reports but does not decide anything.
  Trace(4, kTraceMessageCallback, messageId, text != nullptr ? text : "");
  return 1;
}

// ---------------------------------------------------------------------------------------
// Suitability

bool CompressionDecompression::IsFileSuitableType(const char *fileName, const char *bannedList,
                                                  SString &reason) {
  std::string name = fileName != nullptr ? fileName : "";
  // The length test asks for at least one character before ".zip": "a.zip" is refused here, while
  // a bare ".zip" passes on and is judged by the banned list as type "zip". The reason is written
  // only on a refusal.
  if (name.size() > 4 &&
      equalsIgnoringCase(std::string_view(name).substr(name.size() - 4), ".zip")) {
    Trace(3, kTraceNotZipType, name.c_str());
    reason = kReasonAlreadyZIP;
    return false;
  }
  // The type is what follows the last dot of the name's last element.
  std::string base = baseNameOf(name.c_str());
  std::size_t dot = base.rfind('.');
  // A name without a dot has no type to look up, so it is accepted whatever the list holds.
  if (dot == std::string::npos) {
    return true;
  }
  // Only the part behind the last dot counts: "report.tar.gz" is looked up as "gz", so banning
  // "tar" would not stop it.
  std::string type = base.substr(dot + 1);
  SStringArray banned;
  banned.Split(bannedList != nullptr ? bannedList : "", ',');
  if (banned.Contains(type, true)) {
    Trace(3, kTraceBadType, name.c_str());
    reason = kReasonBadType;
    return false;
  }
  return true;
}

bool CompressionDecompression::IsFileSuitableForCompression(const char *fileName, LONGLONG size,
                                                            bool selfExtracting,
                                                            const char *bannedList, int minimumKB,
                                                            SString &reason) {
  // The order of the tests decides which reason is reported when several apply: type first, then
  // the minimum for self-extracting output, the user's minimum and last the 1K floor. The caller's
  // reason stays as it was when the file is suitable.
  if (!IsFileSuitableType(fileName, bannedList, reason)) {
    return false;
  }
  const char *name = fileName != nullptr ? fileName : "";
  auto bytes = static_cast<long long>(size);
  if (selfExtracting && size < kMinimumSizeForEXE) {
    Trace(3, kTraceSmallerThanEXE, name, bytes);
    reason = kReasonSmallerThanEXE;
    return false;
  }
  // Widened before multiplying so that a large minimum cannot overflow an int. With a minimum of
  // 10, a file of 5000 bytes is refused because 5000 is below 10240; a file of exactly 10240 bytes
  // passes.
  if (size < static_cast<LONGLONG>(minimumKB) * kOneK) {
    Trace(3, kTraceSmallerThanMinimum, name, bytes);
    reason = kReasonSmallerThanMinimum;
    return false;
  }
  // Takes effect only with a minimum of 0 or less, since a minimum of 1 or more has already
  // refused such files above. It keeps files under 1024 bytes out even when the user sets no
  // minimum.
  if (size < kOneK) {
    Trace(3, kTraceSmallerThan1K, name, bytes);
    reason = kReasonSmallerThan1K;
    return false;
  }
  return true;
}

bool CompressionDecompression::IsFileSuitableForCompression(const char *, const char *fileName,
                                                            LONGLONG size, bool selfExtracting,
                                                            const char *bannedList, int minimumKB,
                                                            SString &reason) {
  // The unnamed first argument has no influence; the verdict rests on the file name, the size and
  // the settings.
  return IsFileSuitableForCompression(fileName, size, selfExtracting, bannedList, minimumKB,
                                      reason);
}

// ---------------------------------------------------------------------------------------
// Stream copies

bool CompressionDecompression::CopyFileToStream(HANDLE file, IStream *stream,
                                                ULONGLONG *bytesWritten) {
  std::vector<BYTE> buffer(kCopyBlock);
  ULONGLONG totalRead = 0;
  ULONGLONG totalWritten = 0;
  // Set to zero at the start and raised after each block, so after a failure the count still tells
  // how much reached the stream.
  if (bytesWritten != nullptr) {
    *bytesWritten = 0;
  }
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), kCopyBlock, &got, nullptr)) {
      Trace(1, kTraceCopyReadError, static_cast<int>(GetLastError()));
      return false;
    }
    // A successful read of zero bytes is the end of the file. The copy began at the present
    // positions of both file and stream and does not cut what lies behind the written bytes; the
    // caller sets the stream's size.
    if (got == 0) {
      break;
    }
    totalRead += got;
    Trace(4, kTraceTimingStartWrite, static_cast<int>(got));
    ULONG put = 0;
    HRESULT hr = stream->Write(buffer.data(), got, &put);
    Trace(4, kTraceTimingStopWrite, static_cast<int>(put));
    if (FAILED(hr)) {
      Trace(1, kTraceCopyWriteFailed, static_cast<unsigned>(hr));
      return false;
    }
    totalWritten += put;
    if (bytesWritten != nullptr) {
      *bytesWritten = totalWritten;
    }
    // A stream may report success and still take fewer bytes than offered, so the count is
    // compared too. The partial block is already in the total by now.
    if (put != got) {
      Trace(1, kTraceCopyShortWrite);
      return false;
    }
  }
  Trace(3, kTraceCopyTotals, static_cast<long long>(totalRead),
        static_cast<long long>(totalWritten));
  return true;
}

bool CompressionDecompression::CopyStreamToFile(IStream *stream, HANDLE file) {
  std::vector<BYTE> buffer(kCopyBlock);
  for (;;) {
    Trace(4, kTraceTimingStartRead, static_cast<int>(kCopyBlock));
    ULONG got = 0;
    HRESULT hr = stream->Read(buffer.data(), kCopyBlock, &got);
    Trace(4, kTraceTimingStopRead, static_cast<int>(got));
    if (FAILED(hr)) {
      Trace(1, kTraceStreamReadFailed, static_cast<unsigned>(hr));
      return false;
    }
    if (got == 0) {
      // The rewind goes to position 0, not to where the reading began, and a failed rewind fails
      // the whole copy. Without it, decompressing a stream right after GetNameFromStream had read
      // it would find no bytes left.
      return SUCCEEDED(seekTo(stream, 0));
    }
    DWORD put = 0;
    if (!WriteFile(file, buffer.data(), got, &put, nullptr) || put != got) {
      Trace(1, kTraceStreamShortWrite);
      return false;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Compression

bool CompressionDecompression::CompressFileToStream(const char *sourcePath, IStream *stream,
                                                    bool selfExtracting, int shortNameMode,
                                                    ULONGLONG *bytesWritten, bool removeExtraDots) {
  return CompressFileToStream(sourcePath, baseNameOf(sourcePath).c_str(), stream, selfExtracting,
                              shortNameMode, bytesWritten, removeExtraDots);
}

bool CompressionDecompression::CompressFileToStream(const char *sourcePath, const char *memberName,
                                                    IStream *stream, bool selfExtracting,
                                                    int shortNameMode, ULONGLONG *bytesWritten,
                                                    bool removeExtraDots) {
  // Cleared before anything can fail and set again only at the very end, so a caller that gets
  // false also sees a count of 0.
  if (bytesWritten != nullptr) {
    *bytesWritten = 0;
  }
  ZipThreadState kit;
  if (!kit.ok()) {
    Trace(1, kTraceThreadInitFailed);
    return false;
  }
  Trace(2, kTraceCompressing, sourcePath, selfExtracting ? 1 : 0);
  WorkFiles work;
  if (!makeWorkFiles(m_tempDirectory, "Qarv", "CompressFileToStream", work)) {
    return false;
  }
  // Only the ".tmp" name was reserved, so the ZIP name might be taken. A file found there must go
  // first, and if it cannot be deleted the call ends with the stream still untouched.
  if (GetFileAttributesA(work.zipName.c_str()) != INVALID_FILE_ATTRIBUTES) {
    Trace(1, kTraceTempZipExists, work.zipName.c_str());
    if (!DeleteFileA(work.zipName.c_str())) {
      Trace(1, kTraceTempZipDeleteFailed, work.zipName.c_str(), static_cast<int>(GetLastError()));
      return false;
    }
  }

  // The member carries the short name; the caller's file keeps its own.
  SString member = memberName;
  if (shortNameMode != 0 || removeExtraDots) {
    SString shortName;
    // A false result means that the name is already short enough, and the member then keeps the
    // name it was given.
    if (ConvertToShortFilename(member.c_str(), shortName, shortNameMode, true, true,
                               removeExtraDots)) {
      member = shortName;
    }
  }

  Trace(2, kTraceAboutToCompress, sourcePath, work.zipName.c_str());
  int code = zipWithTiming(work.zipName, sourcePath, member);
  if (code == zipkit::kKitSourceUnreadable) {
    SString quoted = "\"" + std::string(sourcePath) + "\"";
    Trace(0, kTraceZipUnreadable, quoted.c_str());
    return false;
  }
  if (code != zipkit::kKitOk) {
    Trace(1, kTraceZipFailed, sourcePath, code, zipkit::kitErrorText(code));
    return false;
  }

  ULONGLONG stubSize = 0;
  if (selfExtracting) {
    auto sourceSize = fileSizeOf(sourcePath);
    if (!sourceSize) {
      Trace(1, kTraceNoSourceDetails, sourcePath);
      return false;
    }
    auto zipSize = fileSizeOf(work.zipName.c_str());
    if (!zipSize) {
      Trace(1, kTraceNoZipDetails, work.zipName.c_str());
      return false;
    }
    // The stub's bytes count against the gain. With a source of 100000 bytes, a ZIP of 70000 and a
    // stub of 40000, the result would take 110000 and is refused; if both sides are equal, it goes
    // ahead.
    stubSize = resources::sfx::unzStubSize();
    Trace(2, kTraceSizes, static_cast<long>(*sourceSize), static_cast<long>(*zipSize),
          static_cast<long>(stubSize));
    // Decided before the stream is touched.
    if (*sourceSize < *zipSize + stubSize) {
      Trace(1, kNoBenefitTrace);
      return false;
    }
    // Works on the ZIP file while nobody has it open, and gets the stub's size because the archive
    // will begin that many bytes into the output. It must come before the file is opened for
    // copying, or the copy could miss its changes.
    if (!FixupSelfExtractZip(work.zipName.c_str(), nullptr, stubSize)) {
      return false;
    }
  }
  platform::win::UniqueHandle zip = openForReading(work.zipName.c_str());
  if (!zip.valid()) {
    Trace(1, kTraceOpenFailed, work.zipName.c_str());
    return false;
  }

  StreamSnapshot before;
  // Taken after the checks and the zipping, so a refusal up to this point needs no undo, and
  // before the first write, so each later failure can be undone. The backup lies in this call's
  // work folder.
  HRESULT hr = before.take(stream, work.folder.path());
  if (FAILED(hr)) {
    Trace(1, kTraceStreamNotRead, static_cast<unsigned>(hr));
    return false;
  }
  // Its result is false even if the restore works, so callers can return it directly. A failed
  // restore is only traced; the compression failure stays the one result the caller sees.
  auto undo = [&] {
    HRESULT restored = before.restore();
    if (FAILED(restored)) {
      Trace(1, kTraceStreamNotRestored, static_cast<unsigned>(restored));
    }
    return false;
  };
  // The stub goes in at the stream's pointer and the ZIP directly behind it. The order matters,
  // because the ZIP was fitted to a stub in front of it.
  if (selfExtracting && !WriteEXEToStream(stream, &stubSize)) {
    return undo();
  }
  ULONGLONG zipWritten = 0;
  if (!CopyFileToStream(zip.get(), stream, &zipWritten)) {
    Trace(1, kTraceCopyToStreamFailed);
    return undo();
  }
  // The ZIP's share is counted while copying, not taken from the size measured earlier, since the
  // fix-up for self-extraction ran in between.
  ULONGLONG written = (selfExtracting ? stubSize : 0) + zipWritten;
  ULARGE_INTEGER end{};
  // An absolute size, so the starting position is added. If the stream held 500000 bytes from
  // position 0 and 120000 were written, it is cut to 120000; otherwise the old tail would follow
  // the archive.
  end.QuadPart = before.start() + written;
  if (FAILED(hr = stream->SetSize(end))) {
    Trace(1, kTraceCopyWriteFailed, static_cast<unsigned>(hr));
    return undo();
  }
  Trace(2, kTraceCompressedToStream);
  if (bytesWritten != nullptr) {
    *bytesWritten = written;
  }
  return true;
}

bool CompressionDecompression::CompressFileToFile(const char *sourcePath, SString &zipPath,
                                                  SString &tempName) {
  ZipThreadState kit;
  if (!kit.ok()) {
    Trace(1, kTraceFileThreadInitFailed);
    return false;
  }
  Trace(2, kTraceFileCompressing, sourcePath);
  // Both names outlive the call, so they are made in the working folder itself; the
  // ".tmp" file is created exclusively, and the kit writes the ZIP beside it under a
  // temp name of its own before renaming it into place.
  char name[MAX_PATH] = {};
  if (GetTempFileNameA(m_tempDirectory.c_str(), "Qvs", 0, name) == 0) {
    Trace(1, kTraceNoTempName, "CompressFileToFile", static_cast<int>(GetLastError()));
    return false;
  }
  SString tmpName = name;
  SString zipName = zipNameFor(tmpName);
  Trace(2, kTraceFileAboutToCompress, sourcePath, zipName.c_str());
  int code = zipWithTiming(zipName, sourcePath, baseNameOf(sourcePath));
  // Both files are removed on failure and the caller's strings are left alone. On success both
  // files stay on disk under the returned names, and the caller takes charge of them.
  if (code != zipkit::kKitOk) {
    Trace(1, kTraceFileZipFailed, sourcePath, code, zipkit::kitErrorText(code));
    DeleteFileA(zipName.c_str());
    DeleteFileA(tmpName.c_str());
    return false;
  }
  Trace(2, kTraceCompressedToFile, zipName.c_str());
  zipPath = zipName;
  tempName = tmpName;
  return true;
}

// ---------------------------------------------------------------------------------------
// Member name and decompression

bool CompressionDecompression::GetNameFromStream(IStream *stream, bool &single,
                                                 SString &memberName) {
  // The return value and this flag answer different questions. False from the method means that
  // the stream could not be staged or the member's details not read; true with the flag unset
  // means that the archive is not a single, usable file. The name is valid only when both are
  // true.
  single = false;
  WorkFiles work;
  if (!stageStreamAsZip(*this, stream, m_tempDirectory, "GetNameFromStream", kTraceNameCreateFailed,
                        kTraceNameCopyFailed, work)) {
    return false;
  }
  Trace(4, kTraceTimingStartUnzip);
  int count = 0;
  int code = zipkit::unzipCount(work.zipName, &count);
  // Content that cannot be counted as a ZIP is an answer rather than an error here, so the method
  // returns true with the flag still false.
  if (code != zipkit::kKitOk) {
    Trace(4, kTraceTimingStopUnzip);
    Trace(1, kTraceNameCountFailed, work.zipName.c_str(), code, zipkit::kitErrorText(code));
    return true;
  }
  if (count != 1) {
    Trace(4, kTraceTimingStopUnzip);
    Trace(2, kTraceNameManyFiles, count);
    return true;
  }
  zipkit::MemberInfo info;
  // Index 0 is certain to exist, because any count other than 1 has returned already.
  code = zipkit::unzipMemberInfo(work.zipName, 0, &info);
  Trace(4, kTraceTimingStopUnzip);
  if (code != zipkit::kKitOk) {
    Trace(1, kTraceNameInfoFailed, work.zipName.c_str(), code, zipkit::kitErrorText(code));
    return false;
  }
  if ((info.flags & zipkit::kMemberEncrypted) != 0) {
    Trace(2, kTraceNameEncrypted);
    return true;
  }
  if (info.kind != zipkit::MemberKind::File) {
    Trace(1, kTraceNameNotFile);
    return true;
  }
  std::string base;
  if (zipkit::checkMemberName(info.name, &base) != zipkit::kKitOk) {
    Trace(1, kTraceNameUnsafe);
    return true;
  }
  // The base name produced by the check is returned, not the raw name stored in the archive, so
  // the caller gets the form that passed.
  memberName = base;
  single = true;
  return true;
}

bool CompressionDecompression::DecompressStreamToFile(IStream *stream, const char *targetPath,
                                                      bool countCheck) {
  WorkFiles work;
  if (!stageStreamAsZip(*this, stream, m_tempDirectory, "DecompressStreamToFile",
                        kTraceDecCreateFailed, kTraceDecCopyFailed, work)) {
    return false;
  }
  std::string target = targetPath != nullptr ? targetPath : "";
  // The target is checked only after staging, so by now the stream has been read and rewound even
  // when the path is refused.
  if (target.size() > kMaxTargetPath) {
    Trace(1, kTraceDecPathTooLong, target.c_str());
    return false;
  }
  if (target.find_first_of("\\/") == std::string::npos) {
    Trace(1, kTraceDecNoSlash, target.c_str());
    return false;
  }

  int index = 0;
  int count = 0;
  int code = zipkit::unzipCount(work.zipName, &count);
  // The check does not demand a single member. It makes a failed count fatal and picks the last
  // member, index 2 of three. Without it, an archive with any count but one is refused, and a
  // failed count is left for the extraction of member 0 to report.
  if (countCheck) {
    if (code != zipkit::kKitOk) {
      Trace(1, kTraceDecCountFailed, work.zipName.c_str(), code, zipkit::kitErrorText(code));
      return false;
    }
    Trace(2, kTraceDecCount, count);
    index = count - 1;
  } else if (code == zipkit::kKitOk && count != 1) {
    // Without the count check only a one-member archive is the system's.
    Trace(1, kTraceDecManyFiles, count);
    return false;
  }

  zipkit::ExtractOptions options;
  InitUnzipCommandBlock(options);
  // Set after the options are initialised, so that call cannot replace it. The value was read when
  // this object was constructed; a later change of the profile affects new objects only.
  options.maxSize = m_decompressionLimit;
  Trace(4, kTraceTimingStartUnzip);
  code = zipkit::unzipToPath(work.zipName, index, target, options);
  Trace(4, kTraceTimingStopUnzip);
  if (code != zipkit::kKitOk) {
    Trace(1, kTraceDecExtractFailed, target.c_str(), code, zipkit::kitErrorText(code));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Short names

bool CompressionDecompression::ConvertToShortFilename(const char *fileName, SString &shortName,
                                                      int mode, bool switchA, bool switchB,
                                                      bool switchC) {
  std::string name = fileName != nullptr ? fileName : "";
  std::size_t lastDot = name.rfind('.');
  bool hasBlank = name.find(' ') != std::string::npos;
  // True when the first dot is not the last one, as in "a.b.txt".
  bool extraDots = lastDot != std::string::npos && name.find('.') != lastDot;
  // The 8.3 rule: "report.txt" fits with six and three characters, "report.docx" does not because
  // its type has four. A name without any dot may have up to eight characters.
  bool fits = lastDot == std::string::npos ? name.size() <= 8
                                           : lastDot <= 8 && name.size() - lastDot - 1 <= 3;
  // False means that nothing needs converting, not that something failed, and shortName is left
  // unset. A blank or an extra dot forces the conversion even when the lengths fit.
  if (fits && !hasBlank && !extraDots) {
    return false;
  }
  std::string result;
  if (mode != 1 && mode != 2) {
    result = name;
  } else {
    // Mode 2 keeps two characters free for the "~1" added below, so both modes end with at most
    // eight. "Annual report.v2.docx" becomes "Annualre.doc" in mode 1 and "Annual~1.doc" in mode
    // 2.
    std::size_t baseLimit = mode == 1 ? 8 : 6;
    std::string base;
    std::string extension;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (lastDot != std::string::npos && i == lastDot) {
        extension = ".";
        continue;
      }
      if (c == ' ' || c == '.') {
        continue; // blanks and every dot but the last are dropped
      }
      if (lastDot == std::string::npos || i < lastDot) {
        if (base.size() < baseLimit) {
          base += c;
        }
      } else if (extension.size() < 4) {
        // The limit of four includes the dot stored first, which leaves three characters for the
        // type.
        extension += c;
      }
    }
    // A name such as " .txt" loses everything before its last dot; the "1" gives it a base, so it
    // becomes "1.txt", or "1~1.txt" in mode 2.
    if (base.empty()) {
      base = "1";
    }
    if (mode == 2) {
      base += "~1";
    }
    result = base + extension;
  }
  // All three switches are needed. Only dots before the last are replaced, so the type survives:
  // "report.v1.2.txt" becomes "report_v1_2.txt". Modes 1 and 2 have dropped those dots already, so
  // this shows only in the other modes, where blanks stay too.
  if (switchA && switchB && switchC) {
    std::size_t last = result.rfind('.');
    if (last != std::string::npos) {
      std::replace(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(last), '.', '_');
    }
  }
  shortName = result;
  return true;
}

SString CompressionDecompression::ConvertToShortFilename(const char *fileName, int style) {
  // Unlike the overload it calls, this one yields a name in either case: when no conversion is
  // needed the original comes back, and null gives an empty string.
  SString shortName;
  // The switches of the compressed name's step: extra dots dropped, never made "_".
  if (!ConvertToShortFilename(fileName, shortName, style, true, false, true))
    return SString(fileName != nullptr ? fileName : "");
  return shortName;
}

bool CompressionDecompression::MoveToShortFilename(const char *path, SString &newPath, int mode,
                                                   bool &moved, bool removeExtraDots) {
  std::string source = path != nullptr ? path : "";
  // Set first so that the path is usable after an early return. A true result with moved still
  // false means that no renaming was needed.
  newPath = source;
  moved = false;
  if (mode == 0 && !removeExtraDots) {
    return true;
  }
  std::size_t slash = source.find_last_of("\\/");
  if (slash == std::string::npos) {
    Trace(1, kTraceNoSlashInName, source.c_str());
    return false;
  }
  SString shortName;
  // The second test catches a conversion that changes nothing, such as "my file.txt" in mode 0:
  // the blank makes the conversion report success, but the name stays the same and no move is
  // needed.
  if (!ConvertToShortFilename(source.c_str() + slash + 1, shortName, mode, true, true,
                              removeExtraDots) ||
      shortName == source.substr(slash + 1)) {
    return true;
  }
  std::string folder = source.substr(0, slash);
  std::string target = folder + source[slash] + shortName;
  char intermediate[MAX_PATH] = {};
  // A nonzero number makes GetTempFileNameA only compose the name. With 0 it would create the
  // file, and the move below would fail because MoveFileA does not replace an existing file.
  // Windows uses the low 16 bits, which the "| 1" also keeps from being zero.
  auto unique = static_cast<UINT>(std::time(nullptr)) | 1u;
  if (GetTempFileNameA(folder.c_str(), "Qvy", unique, intermediate) == 0) {
    Trace(1, kTraceMoveTempNameFailed, static_cast<int>(GetLastError()));
    return false;
  }
  if (!MoveFileA(source.c_str(), intermediate)) {
    Trace(1, kTraceMoveToIntermediateFailed, source.c_str(), intermediate,
          static_cast<int>(GetLastError()));
    return false;
  }
  // An existing file under the short name makes this move fail rather than being overwritten; the
  // file then goes back to its old name, and newPath still holds the source path.
  if (!MoveFileA(intermediate, target.c_str())) {
    Trace(1, kTraceMoveFromIntermediateFailed, intermediate, target.c_str(),
          static_cast<int>(GetLastError()));
    MoveFileA(intermediate, source.c_str()); // never leave the file under the temp name
    return false;
  }
  Trace(2, kTraceRenamed, source.c_str(), target.c_str());
  moved = true;
  newPath = target;
  return true;
}

// ---------------------------------------------------------------------------------------
// Self-extracting stub

bool CompressionDecompression::WriteEXEToStream(IStream *stream, ULONGLONG *stubSize) {
  // The stub is built into the deliverable (resources/sfx) rather than looked up in a
  // resource section.
  const BYTE *data = resources::sfx::unzStubData();
  std::size_t size = resources::sfx::unzStubSize();
  // Tested before anything is written, so a missing stub leaves the stream as it was.
  if (data == nullptr || size == 0) {
    Trace(1, kTraceNoResource, kStubResourceName);
    return false;
  }
  // Filled in before the write, so it can hold the size even when the method then fails; only the
  // return value tells whether the stub is in the stream.
  if (stubSize != nullptr) {
    *stubSize = size;
  }
  Trace(4, kTraceTimingStartWrite, static_cast<int>(size));
  ULONG put = 0;
  HRESULT hr = stream->Write(data, static_cast<ULONG>(size), &put);
  Trace(4, kTraceTimingStopWrite, static_cast<int>(put));
  if (FAILED(hr)) {
    Trace(1, kTraceStubWriteFailed, static_cast<unsigned>(hr));
    return false;
  }
  // Success with fewer bytes written would leave a cut-off program in front of the ZIP, so it
  // counts as a failure and CompressFileToStream restores the stream.
  if (put != size) {
    Trace(1, kTraceStubShortWrite);
    return false;
  }
  return true;
}
