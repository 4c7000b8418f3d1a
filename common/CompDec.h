// common/CompDec.h - compression and decompression of one attachment through the ZIP kit
//
// CompressionDecompression turns a file into a ZIP (or a self-extracting program that
// carries the ZIP) in an attachment's data stream, and an attachment's ZIP back into a
// file; it decides whether a file is worth compressing, names the single member of an
// attachment's ZIP, and makes the short DOS-style names that members may carry.
// Work files (the archive copied out of a stream, the archive being made) live in a
// private folder (0700) made for each operation inside the working folder and removed
// with everything in it when the operation ends, so that concurrent operations never
// meet.
// Failures: every operation answers with its boolean result and one level-1 trace line
// naming the function; a ZIP error 12 (the file cannot be read) is also shown to the user
// through a level-0 line.
// Security: archives in attachments are outside input. Member names are reduced to
// their last element and refused when empty, ".", "..", climbing out of a folder, or
// holding control characters; links and folders are refused; decompression stops at the
// size limit setting; a failed decompression leaves the target as it was.
#pragma once

#include "common/SString.h"

#include "platform/base/types.h"

struct IStream;

// The largest member decompression writes, in MB: a value of the deliverable's profile.
inline constexpr const char kDecompressionLimitSection[] = "Settings";
inline constexpr const char kDecompressionLimitKey[] = "MaxDecompressedSizeMB";
inline constexpr int kDefaultDecompressionLimitMB = 1024;

// Below this size a self-extracting program is not worth making.
inline constexpr LONGLONG kMinimumSizeForEXE = 61440;
// The trace line of a self-extracting program that would not be smaller than its file.
inline constexpr const char kNoBenefitTrace[] =
    "CompressFileToStream: No benefit in compression - aborting";

// Reasons given by the suitability test.
inline constexpr const char kReasonAlreadyZIP[] = "AlreadyZIP";
inline constexpr const char kReasonBadType[] = "BadType";
inline constexpr const char kReasonSmallerThanEXE[] = "SmallerThanEXE";
inline constexpr const char kReasonSmallerThanMinimum[] = "SmallerThanMinimum";
inline constexpr const char kReasonSmallerThan1K[] = "SmallerThan1K";

class CompressionDecompression {
public:
  // The working folder is the system temp path; the size limit is read from the
  // deliverable's profile (kDecompressionLimitKey; 0 or less means the default).
  CompressionDecompression();

  void SetTempDirectory(const char *folder);
  const SString &GetTempDirectory() const { return m_tempDirectory; }

  // Replaces the size limit of decompression (bytes).
  void SetDecompressionLimit(ULONGLONG bytes) { m_decompressionLimit = bytes; }
  ULONGLONG GetDecompressionLimit() const { return m_decompressionLimit; }

  // True when the file should be compressed; otherwise `reason` holds one of the
  // kReason texts and a level-3 line says why. `bannedList` is comma-separated.
  static bool IsFileSuitableForCompression(const char *fileName, LONGLONG size, bool selfExtracting,
                                           const char *bannedList, int minimumKB, SString &reason);
  // The same test for callers that name themselves: `label` says which step of theirs
  // asks (it changes neither the answer nor the lines written).
  static bool IsFileSuitableForCompression(const char *label, const char *fileName, LONGLONG size,
                                           bool selfExtracting, const char *bannedList,
                                           int minimumKB, SString &reason);
  // The type half of the test: not already a ZIP, extension not banned.
  static bool IsFileSuitableType(const char *fileName, const char *bannedList, SString &reason);

  // Zips `sourcePath` (its member named by the short-name mode, the file itself never
  // renamed) and writes the ZIP, or the stub followed by the ZIP when `selfExtracting`,
  // at the stream's current position; the stream's size then ends with what was
  // written. A self-extracting program that would not be smaller than the source is
  // refused before anything is written. On failure the stream holds what it held before
  // the call and its pointer is back where it was. Sets up and releases the ZIP kit's
  // thread state. `bytesWritten` may be null.
  bool CompressFileToStream(const char *sourcePath, IStream *stream, bool selfExtracting,
                            int shortNameMode, ULONGLONG *bytesWritten, bool removeExtraDots);
  // The same with the member named `memberName` (a safe base name, before the short-name
  // step) in place of the source file's own name, for work files under fixed names.
  bool CompressFileToStream(const char *sourcePath, const char *memberName, IStream *stream,
                            bool selfExtracting, int shortNameMode, ULONGLONG *bytesWritten,
                            bool removeExtraDots);

  // Zips `sourcePath` into a new ZIP in the working folder. On success `zipPath` and
  // `tempName` name the ZIP and the ".tmp" file beside it, which the caller deletes.
  bool CompressFileToFile(const char *sourcePath, SString &zipPath, SString &tempName);

  // Whether the stream holds a ZIP with one plain member, and that member's name (its
  // last element). False when the work file cannot be made or the member information
  // fails; true with `single` false for other archives, encrypted members, links,
  // folders and names that extraction would refuse. Rewinds the stream.
  bool GetNameFromStream(IStream *stream, bool &single, SString &memberName);

  // Writes the member of the stream's ZIP to exactly `targetPath` (at most 260
  // characters, holding a folder). Without the count check the archive must hold one
  // member; with it, the last member is extracted. The data goes to a temp file in the
  // target's folder renamed onto the target, so a failure leaves the target untouched.
  bool DecompressStreamToFile(IStream *stream, const char *targetPath, bool countCheck);
  // The same without the count check: only a one-member archive is extracted.
  bool DecompressStreamToFile(IStream *stream, const char *targetPath) {
    return DecompressStreamToFile(stream, targetPath, false);
  }

  // Appends the rest of `file` to the stream in pieces of 50000 bytes; `bytesWritten`
  // (may be null) receives the count. True at the end of the file without error.
  bool CopyFileToStream(HANDLE file, IStream *stream, ULONGLONG *bytesWritten);
  // Copies the rest of the stream into `file`, then rewinds the stream to its start.
  bool CopyStreamToFile(IStream *stream, HANDLE file);

  // The short name of `fileName` (no folder) in mode 0 (itself), 1 (8.3) or 2 (6 and
  // "~1"); with switches A, B and C all set, dots before the last become "_". False when
  // the name needs no change (then `shortName` is untouched).
  static bool ConvertToShortFilename(const char *fileName, SString &shortName, int mode,
                                     bool switchA, bool switchB, bool switchC);

  // The short-name step of a compressed file's new name in the `ShortFilenames` style
  // (1: 8.3, 2: 6 characters and "~1"; 0: the name as it is), with extra dots dropped
  // and none turned into "_": the short name, or `fileName` when it needs no change.
  static SString ConvertToShortFilename(const char *fileName, int style);

  // Renames the file at `path` to its short name in the same folder, through an
  // intermediate "Qvy" name; true when the file may be zipped (moved or not). A failed
  // second step puts the file back under its first name.
  bool MoveToShortFilename(const char *path, SString &newPath, int mode, bool &moved,
                           bool removeExtraDots);

  // Writes the self-extractor stub at the stream's current position with one write;
  // `stubSize` (may be null) receives its size.
  bool WriteEXEToStream(IStream *stream, ULONGLONG *stubSize);

  // The ZIP kit's message callback: traces the message at level 4 and goes on.
  static int MessageCallback(void *user, int messageId, const char *text);

private:
  SString m_tempDirectory;
  ULONGLONG m_decompressionLimit;
};
