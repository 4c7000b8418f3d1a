// zipobject/AttIterator.h - the walk over one message's attachments for the ZIP object
//
// AttIterator walks the attachments of one message with the folder iterator's
// attachment walk (each opened with best access) in the mode fixed at construction:
// display names to "<compressed name> (Compressed)" for marked attachments, display
// names back to the long file name (else the file name), or each suitable attachment
// compressed in place into a ZIP or a self-extracting program, renamed, given the
// ZIP's MIME type when it had one, and marked with its former name and the compressed
// flag. An attachment is saved only when all of its changes were made; one that fails
// on the way is released unsaved, so its stream and names stay as they were.
// Failures: an attachment that cannot be read, is not attached by value, is read-only,
//   unsuitable or cannot be compressed is traced and skipped. A failed display-name
//   write stops the walk (modes 0 and 1). A failed rename, MIME type or mark write of a
//   compressed attachment, and a failed SaveChanges of an attachment, stop the walk and
//   are kept in GetError; that attachment is released unsaved. Work files live in a
//   private folder removed on every path.
#pragma once

#include "zipobject/CompDBSettings.h"

#include "common/FolderIterator.h"
#include "common/SString.h"

#include "platform/mapi/mapi_interfaces.h"

enum class AttIteratorMode {
  ToCompressedNames = 0, // ChangeAttsNamesToComp
  ToRealNames = 1,       // ChangeAttsNamesToReal
  CompressZip = 2,       // CompressMessage, mode 201
  CompressExe = 3,       // CompressMessage, any other mode
};

inline constexpr const char kCompressedSuffix[] = " (Compressed)";
inline constexpr const char kZipExtensionText[] = ".ZIP";
inline constexpr const char kExeExtensionText[] = ".EXE";
inline constexpr const char kZipMimeType[] = "application/x-zip-compressed";
inline constexpr const char kExeMimeType[] = "application/x-msdownload";
// The share of an attachment's stored size taken by its own properties.
inline constexpr LONG kAttachmentPropertyShare = 2500;

class AttIterator : public FolderIterator {
public:
  // `settings` is used by the compressing modes only.
  AttIterator(AttIteratorMode mode, CompressionSettings settings = {})
      : m_mode(mode), m_settings(std::move(settings)) {}

  bool FoundAttachment(LPATTACH attachment, LPMESSAGE message) override;

  // Whether any attachment was changed and saved.
  bool IsChanged() const { return m_changed; }
  // The MAPI error that stopped the walk, or S_OK.
  HRESULT GetError() const { return m_error; }

  // The name a compressed attachment gets: up to the last "." of `name`, then ".ZIP"
  // (or ".EXE" for a self-extracting program); the ending is added to a name without
  // a ".".
  static SString CompressedNameFor(const SString &name, bool selfExtracting);

private:
  bool compressThisAttachment(LPATTACH attachment);
  // S_OK when compressed, renamed and marked; S_FALSE when skipped; the MAPI error of
  // a failed rename, MIME type or mark write.
  HRESULT compressAttachment(LPATTACH attachment, const SString &name);
  bool changeDisplayName(LPATTACH attachment);
  bool saveAttachment(LPATTACH attachment);

  AttIteratorMode m_mode;
  CompressionSettings m_settings;
  bool m_changed = false;
  HRESULT m_error = S_OK;
};
