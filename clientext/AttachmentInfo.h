// clientext/AttachmentInfo.h - per-attachment records and the extension's temp copies
//
// Between the insertion of a file and the write or read of its message, the extension
// remembers each attachment in the registry: one key per attachment below the
// profile's `Attachments` key, named by the lower-case hex text of its 16-byte record
// key, with the values `name`, `comp_mode`, `mode`, `temp`, `lastmod` and `time`. The
// temporary copy of an inserted file lives in a folder of its own in the temp folder:
// a unique empty file "Qvx<hex>.tmp", the folder "Qvx<hex>" beside it and the copy
// inside ("Qvf" for the send road's re-compression folders).
// Times are kept as the 32-bit words the registry has always held (seconds since 1970,
// low 32 bits); they are compared modulo 2^32, so the test stays right after 2038.
// Failures: registry failures are traced and read as "not found"; nothing is shown to
//   the user.
// Security: a temp path read back from the registry is only acted on when it names a
//   copy of the scheme directly inside the configured temp folder; the copy's folder is
//   moved aside and removed without following links, so a link planted in a shared
//   temp folder cannot lead a deletion outside it.
#pragma once

#include "common/ExchangeEntryId.h"

#include "platform/base/types.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>
#include <string_view>

inline constexpr char kAttachmentsSection[] = "Attachments";
inline constexpr char kTempCopyPrefix[] = "Qvx";
inline constexpr char kRecompressPrefix[] = "Qvf";

// States of a record (`mode`).
inline constexpr int kStateReceived = 0;
inline constexpr int kStateInserted = 1;
inline constexpr int kStateWritten = 2;
inline constexpr int kStateReading = 3;
inline constexpr int kStateReceivedArchive = 4;
inline constexpr int kStateInnerNameCache = 5;
inline constexpr int kStateCompatibilityDecompressed = 6;

// The most records one tidy-up deletes.
inline constexpr int kMaxTidiedRecords = 999;

struct AttachmentInfo {
  ExchangeEntryId key;
  std::string name;
  int compressionMode = -1;
  int mode = -1;
  std::string tempFile;
  LONGLONG lastModified = -1; // the stored 32-bit word, widened with its sign
};

// Writes or updates the record of `info.key` (each value only when it changed); a blank
// key is traced and nothing is written.
void AddAttachmentInfo(const AttachmentInfo &info);
// True when a complete record exists for `key` (name and temp not starting with "*",
// neither mode -1); `info` is then filled.
bool FindAttachmentInfo(const ExchangeEntryId &key, AttachmentInfo &info);
// Deletes the record of `key` with its temp copy (DeleteTempFile); false when the
// record's key could not be deleted.
bool DeleteAttachmentInfo(const ExchangeEntryId &key);
// Deletes up to kMaxTidiedRecords records in enumeration order, each with its temp copy
// (DeleteTempFile); stops at the first record key that cannot be deleted.
void TidyAttachmentInfo();

// Deletes a temp copy of the scheme, its folder and the folder's ".tmp" file. False,
// and nothing deleted, when `path` is not "<temp folder>/Qvx<hex>/<name>" (or Qvf) for
// the configured temp folder (GetTempFilesDir).
bool DeleteTempFile(const std::string &path);
// The scheme test alone, against a given temp folder.
bool IsTempCopyPath(std::string_view path, std::string_view tempFolder);

// Makes a new Qvx (or Qvf) folder in the configured temp folder and gives the path of
// `fileName` inside it; empty on failure (traced). `fileName` must be a safe base name.
std::string MakeTempCopyPath(std::string_view fileName, const char *prefix = kTempCopyPrefix);

// Sets TempCompressionMode back to CompressionMode unless, asked to keep a recent
// choice, the Insert-File dialog set it no more than InsertFilePersistence seconds ago.
void ResetCompressionTypeFromInsertFile(bool keepWhenRecent);

// The present time as a stored time word.
DWORD TimeWordNow();
// Whether time word `a` is not later than `b`: the words are taken as the nearer of
// the two readings modulo 2^32 (correct across the 2038 wrap of the signed word).
bool TimeWordNotLater(DWORD a, DWORD b);
// Whether a stored time word and a full time (seconds since 1970) are the same second.
bool SameTimeWord(LONGLONG stored, LONGLONG fullTime);

// Copies the attachment's data into a new file at `path` (truncating) once its size has
// stopped changing: the size is read after each pause of `settleMilliseconds` until a
// reading equals the one before (the first comparison is with 0), at most
// kMaxSettleReadings times, then the data is copied as it stands (traced). False for an
// empty path, a failed open of the data or a file that cannot be made.
inline constexpr int kMaxSettleReadings = 30;
bool WriteDataToTempFile(const std::string &path, IAttach *attachment,
                         DWORD settleMilliseconds = 2000);
