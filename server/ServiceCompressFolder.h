// server/ServiceCompressFolder.h - the service's folder compressor over one attached store
//
// The service's form of the folder-option object: bound to a compression context and a
// folder for one Vosk_CompressFolder call, it walks the folder (or its whole tree) with a
// CompressionIterator, holds what that walk shares per store (the ZIP worker, the
// in-store rewrite with its mark tags and work folder, the sharing test), reads the
// organisation's compression options when statistics start, and hands the run log its
// moments.
// Failures: CompressTree and CompressOne give the walk's result; GetServerName answers
//   false with one level-1 line; the options fall back to their defaults.
#pragma once

#include "server/AttachmentRewrite.h"
#include "server/CompressionContext.h"
#include "server/CompressionWorkers.h"
#include "server/SingleInstanceTest.h"

#include "common/CompDec.h"
#include "common/SString.h"
#include "policy/CompressFolder.h"
#include "policy/StoreFolderOptions.h"

#include <chrono>

// The organisation's options, in the central client file on the server's share.
inline constexpr const char *kClientSettingsFolder = "Tessaly";
inline constexpr const char *kClientSettingsFile = "CompDB.qarv";
inline constexpr const char *kClientSettingsSection = "Settings";
inline constexpr const char *kShortFilenamesKey = "ShortFilenames";
inline constexpr const char *kBannedExtensionsKey = "BannedExtensions";
inline constexpr const char *kDefaultBannedExtensions = "ZIP,YQK";
inline constexpr int kBannedExtensionsLength = 255;
inline constexpr const char *kMinSizeToCompressKey = "MinSizeToCompress";
// The same options in the mail-client extension's keys of the service account.
inline constexpr const char *kClientExtSettingsKey =
    "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings";
inline constexpr const char *kClientExtLicenceKey =
    "Software\\Qarv Systems\\Plim Compression\\plimclientext\\LicenceSettings";
// The document types that are ZIP archives inside.
inline constexpr const char *kBatchSettingsKey =
    "Software\\Qarv Systems\\Plim Compression\\BatchCompression\\Settings";
inline constexpr const char *kZipAliasDocTypesValue = "ZIPAliasDocTypes";
inline constexpr const char *kDefaultZipAliasDocTypes = "DOCX,PPTX,XLSX,ODT,ODB,ODF,ODG,ODP,ODS";
inline constexpr size_t kZipAliasDocTypesLength = 259;
// How often a walk's saves are put on the disk (the longest one waits is this and a sync).
inline constexpr std::chrono::milliseconds kSaveSyncInterval{250};

// Builds the option store before the base that refers to it.
struct CompressionContextFolderStore {
  explicit CompressionContextFolderStore(CompressionContext &context) : folderStore(context) {}
  StoreContextFolderStore folderStore;
};

class ServiceCompressFolder : private CompressionContextFolderStore, public CompressFolder {
public:
  // Reads the ZIP-alias document types from the registry.
  explicit ServiceCompressFolder(CompressionContext &context);

  // The kept folder and all its subfolders; the walk's result (1 or 0). A walk in which
  // any save failed gives 0, and the store is added to the statistics' failed stores.
  int CompressTree();
  // The kept folder alone; the folder walk's result, failed saves as above.
  int CompressOne();

  // The upper-case name of the server that homes the session's own mailbox; false (one
  // level-1 line) when the address book, the identity or its home MTA cannot be read.
  bool GetServerName(SString &name);
  // The three compression options into the context: the central client file when the
  // context names a server, else the client extension's registry keys.
  void GetCompressionOptions();

  // A statistics period: counters reset, options read, start time taken, header built.
  void StartStats(const SString &description);
  void WriteLog(bool final);
  void WriteInitialLog();

  int CompressAttachment(LPATTACH attachment) { return rewrite_.CompressAttachment(attachment); }
  int PrepareAttachment(LPATTACH attachment, std::optional<AttachmentRewrite::Pending> &pending) {
    return rewrite_.PrepareAttachment(attachment, pending);
  }
  void FinishAttachment(AttachmentRewrite::Pending &pending, AttachmentFigures &figures) {
    rewrite_.FinishAttachment(pending, figures);
  }
  // A message of the store was saved: when the last sync is kSaveSyncInterval old, a
  // thread of the store puts the saves on the disk while the walk goes on (they are
  // always synced, and waited for, when the walk ends).
  void MessageSaved();
  // The context's compression threads, made on first use with its thread count.
  CompressionWorkers &Workers();
  int IsMessageShared(LPMESSAGE message) { return singleInstance_.IsMessageShared(message); }

  CompressionContext &Context() { return context_; }
  CompressionDecompression &Worker() { return worker_; }
  // The work folder of the attachment files; empty for the system temp path.
  void SetWorkFolder(const SString &folder) { rewrite_.SetWorkFolder(folder); }

private:
  void beginStore();
  int endStore(bool walked);
  // Syncs the store's saves; `aside`: on the store's thread, without waiting for it (a
  // failure of the last one is reported by the next).
  void syncSaves(bool aside);

  CompressionContext &context_;
  CompressionDecompression worker_;
  AttachmentRewrite rewrite_;
  SingleInstanceTest singleInstance_;
  bool deferSync_ = false; // the walk's saves wait for syncSaves
  std::chrono::steady_clock::time_point lastSync_;
};
