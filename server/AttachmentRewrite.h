// server/AttachmentRewrite.h - one stored attachment rewritten in place as an archive
//
// CompressAttachment copies an attachment's data into a work file, tests it again,
// zips it (or makes a self-extracting program of it) into the attachment's data stream,
// renames the attachment to the archive's name with the matching MIME type, marks it
// with the former name and the compressed flag, deletes the older named marks, and saves
// the attachment; the walk saves the message afterwards. An attachment whose data is
// already a ZIP of exactly one plain member is only renamed and marked.
// The former name never names a file: the data goes to a fixed name in a private work
// folder made for each attachment (removed with everything in it on every path), and the
// former name, reduced to a safe base name, names only the archive's member.
// Failures: every failure is a level-1 line and leaves the stored attachment as it was:
//   nothing is saved, nothing counted, the message not marked changed; the result is 1 so
//   the walk goes on. Only a work folder that cannot be reached or made gives 0, which
//   stops the store's walk.
// Security: the attachment's name and data are outside input: the name is reduced to a
//   base name without separators, "..", ":" or control characters before it names the
//   member; an archive in the data is read only through the ZIP worker's checks.
#pragma once

#include "server/CompressionContext.h"

#include "common/CompDec.h"
#include "common/SString.h"

#include "platform/mapi/mapi_interfaces.h"

#include <optional>

// The names and types a rewrite gives.
inline constexpr const char *kZipExtension = ".ZIP";
inline constexpr const char *kExeExtension = ".EXE";
inline constexpr const char *kZipMimeType = "application/x-zip-compressed";
inline constexpr const char *kExeMimeType = "application/x-msdownload";
inline constexpr const char *kWorkFolderPrefix = "Qvy";
inline constexpr const char *kWorkFileName = "attachment.dat";
inline constexpr size_t kLongFilenameLimit = 50;
// The older named marks: string names in the public-strings property set.
inline constexpr const char *kOldMarkKeyName = "PlimCompKey2";
inline constexpr const char *kOldMarkNameName = "PlimCompName";
inline constexpr const char *kOldMarkFlagName = "PlimCompFlag";

class AttachmentRewrite {
public:
  AttachmentRewrite(CompressionContext &context, CompressionDecompression &worker);

  void SetWorkFolder(const SString &folder) { workFolder_ = folder; }
  void SetZipAliasDocTypes(const SString &list) { zipAliasDocTypes_ = list; }

  // See above: 1 to go on, 0 when the work folder cannot be had. Blocks on the store
  // and the file system; allocates the work folder.
  int CompressAttachment(LPATTACH attachment);

  // Zips `workFile` into the attachment's data stream, its member named `memberName`.
  // False when the stream cannot be opened; `compressed` true when the archive is in.
  bool OSACopyData(const SString &workFile, const SString &memberName, const SString &newName,
                   bool selfExtracting, int shortNameMode, LPATTACH attachment, bool &compressed);
  // The four name properties, the extension and (where there is one) the MIME tag;
  // the rendering deleted. True when the names (and the MIME tag) were set.
  bool OSASetProperties(const SString &newName, const char *extension, LPATTACH attachment);
  // Deletes the older named marks and both current marks, then writes the former name
  // and the flag; true when written.
  bool SetCompressedNameIntoAttachment(LPATTACH attachment, const SString &formerName, LONG flag);
  // The tags of the older named marks of this store (0 when they cannot be had).
  void DefineProps(LPMAPIPROP object);

  // The folder exists or was made, level by level below its drive or share.
  static bool EnsureFolderExists(const SString &path);
  // A drive-rooted ("C:\") or UNC ("\\server") path.
  static bool IsValidPathPrefix(const SString &path);
  // An absolute folder of this process's account, reached through no link: a work
  // folder that no other account can swap or watch.
  static bool IsOwnWorkFolder(const SString &path);
  // A component of the path, as far as it exists, is a symbolic link.
  static bool LeadsThroughLink(const SString &path);
  // The name's extension is one of the comma-separated `list`, ignoring case.
  static bool IsOffice2007(const SString &name, const SString &list);
  // `name` with its extension (from the last '.') replaced by `extension`, or with it
  // appended when there is no '.'.
  static SString ReplaceExtension(const SString &name, const char *extension);
  // The base name an archive member may carry: after the last separator, leading dots,
  // ':' and control characters removed; none when nothing is left.
  static std::optional<SString> SafeMemberName(const SString &name);

private:
  int RenameZipContent(LPATTACH attachment, const SString &name);

  CompressionContext &context_;
  CompressionDecompression &worker_;
  SString workFolder_;
  SString zipAliasDocTypes_;
  ULONG oldKeyTag_ = 0;
  ULONG oldNameTag_ = 0;
  ULONG oldFlagTag_ = 0;
};
