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
// An archive that is not smaller than the attachment is dropped: the attachment stays as
// it was and is not counted. The names the attachment is given (the archive's name, the
// former-name mark) are built from the member's safe base name, so a hostile stored name
// ("../../x.doc", control characters, a leading dot) never reaches them.
// A compressed attachment's figures wait in the statistics' pending counters: the walk
// counts them once the message is saved.
// Failures: every failure is a level-1 line and leaves the stored attachment as it was:
//   nothing is saved, nothing counted, the message not marked changed; the result is 1 so
//   the walk goes on. A failed save is also noted as a failed save of the store. Only a
//   work folder that cannot be reached or made gives 0, which stops the store's walk.
// Security: the attachment's name and data are outside input: the name is reduced to a
//   base name without separators, "..", ":" or control characters before it names the
//   member; an archive in the data is read only through the ZIP worker's checks.
#pragma once

#include "server/CompressionContext.h"
#include "server/CompressionWorkers.h"

#include "common/CompDec.h"
#include "common/SString.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <memory>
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

// What a rewrite adds to its message's figures once the message is saved.
struct AttachmentFigures {
  bool changed = false; // the attachment was changed: the message must be saved
  LONG compressed = 0;
  LONGLONG bytesBefore = 0;
  LONGLONG bytesAfter = 0;
};

class AttachmentRewrite {
public:
  // One attachment between its reading (on the walk's thread) and its writing back (on
  // the walk's thread, in walk order): the compression in between is the job's.
  struct Pending {
    platform::com::ComPtr<IAttach> attachment;
    SString name;    // the stored name the tests went by
    SString member;  // its safe base name: the mark
    SString newName; // the archive's name
    LONG sizeBefore = 0;
    std::shared_ptr<CompressionJob> job;
  };

  AttachmentRewrite(CompressionContext &context, CompressionDecompression &worker);

  void SetWorkFolder(const SString &folder) { workFolder_ = folder; }
  void SetZipAliasDocTypes(const SString &list) { zipAliasDocTypes_ = list; }

  // See above: 1 to go on, 0 when the work folder cannot be had. Blocks on the store
  // and the file system; allocates the work folder.
  int CompressAttachment(LPATTACH attachment);
  // The same work split at the compression: the tests, the names and the data read into
  // memory; `pending` is set (with its job, for the caller to run) when the attachment is
  // to be zipped (or made a self-extracting program) in memory. Otherwise the attachment
  // was done here as CompressAttachment does it (an archive already, too large for
  // memory), or left. The result is CompressAttachment's.
  int PrepareAttachment(LPATTACH attachment, std::optional<Pending> &pending);
  // Writes a run job's archive (or program) back into its attachment with the names and
  // marks, and saves the attachment; `figures` gets what it adds. Failures leave the
  // attachment as it was (the object's changes are dropped unsaved).
  void FinishAttachment(Pending &pending, AttachmentFigures &figures);

  // Zips `workFile` into the attachment's data stream, its member named `memberName`.
  // False when the stream cannot be opened; `compressed` true when the archive is in,
  // `archiveSize` (when given) its size in bytes.
  bool OSACopyData(const SString &workFile, const SString &memberName, const SString &newName,
                   bool selfExtracting, int shortNameMode, LPATTACH attachment, bool &compressed,
                   ULONGLONG *archiveSize = nullptr);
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
  // The name the tests go by (the long name when it is short and no path, else the short
  // name), its safe base name and the stored size; false, traced, when it has none.
  bool readNames(LPATTACH attachment, SString &name, SString &member, LONG &sizeBefore);
  // The archive's name for `member`: its extension replaced, shortened as the option says.
  SString archiveName(const SString &member, const char *extension);
  int RenameZipContent(LPATTACH attachment, const SString &name);
  // The configured work folder as the rewrite may use it (empty: the temp folder);
  // false, traced, when a configured one cannot be reached or made: the store stops.
  bool workFolderFor(SString &workFolder);

  CompressionContext &context_;
  CompressionDecompression &worker_;
  SString workFolder_;
  SString zipAliasDocTypes_;
  ULONG oldKeyTag_ = 0;
  ULONG oldNameTag_ = 0;
  ULONG oldFlagTag_ = 0;
};
