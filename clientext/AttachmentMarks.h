// clientext/AttachmentMarks.h - the marks on compressed attachments and their names
//
// The marks that make an attachment recognisable as the system's work: the 16-byte
// record key (PR_ATT_RECORD_KEY) by which the extension follows an attachment, the
// former name (PR_ATT_REAL_NAME) and the compressed flag (PR_ATT_COMPRESSED); for
// attachments marked by older releases, the string-named PlimCompName and PlimCompFlag
// of the property set {00020308-0000-0000-C000-000000000046}, read only when the new
// pair is absent. The routines set an attachment's five name properties, name it after
// the kind of data it really holds ("PK" a ZIP archive, "MZ" a program, a self-extractor
// when its last 22 bytes begin the ZIP end record) and write the marks.
// A mark that cannot be written fails the attachment: SetCompressedNameIntoAttachment
// answers false, and every routine that writes marks answers false with it.
// Failures: booleans; each failed property operation is traced with the routine's name
//   and the MAPI error. Only PAWMWSetProperties shows messages (level-0 traces).
// Security: a former name read back from a received attachment names a file only as a
//   safe base name with an extension of letters and digits; otherwise the rename is
//   refused.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/ProductTags.h"
#include "common/SString.h"

#include "platform/mapi/mapi_interfaces.h"

#include <functional>
#include <string>
#include <string_view>

inline constexpr char kZipExtension[] = ".ZIP";
inline constexpr char kExeExtension[] = ".EXE";

// The two resolved tags of the older marks; 0 means not resolved. Kept by the extension
// object for its whole life, for every store it meets.
struct OldMarkTags {
  ULONG nameTag = 0;
  ULONG flagTag = 0;
};

// A new record key from the UUID generator, set and saved (KEEP_OPEN_READWRITE).
bool WriteNewRecordKey(IAttach *attachment, ExchangeEntryId &key);

// One SetProps of the former name and the flag; the caller saves. False when the set
// fails or reports a problem for either mark.
bool SetCompressedNameIntoAttachment(IAttach *attachment, const char *name, LONG flag);

// The former name and flag: the new pair when both are present, else the older pair
// when its tags resolve; an empty name and flag 0 otherwise.
SString GetCompressedNameFromAttachment(IAttach *attachment, LONG &flag, OldMarkTags &tags);

// Resolves the older tags (GetIDsFromNames with MAPI_CREATE) when the attachment's
// PR_MAPPING_SIGNATURE can be read; both 0 otherwise.
void DefineOldProps(IAttach *attachment, OldMarkTags &tags);

// One SetProps of the four name properties and the extension, the optional read-back
// check (CheckPropsAfterWrite) and the MIME tag where the attachment has one. No save.
bool PAWMWSetProperties(const char *name, const char *extension, IAttach *attachment);

// The name of a compressed attachment: the former name up to its last dot followed by
// ".ZIP" or ".EXE"; with `shortStep`, ShortFilenames and RemoveMultipleDots applied.
std::string CompressedNameFor(std::string_view formerName, std::string_view extension,
                              bool shortStep);

// Names the attachment after its data, writes the marks (current name, 1) and saves.
bool SetNamesGivenData(IAttach *attachment);
// Gives an attachment whose data is not an archive its former name back and saves;
// true only when it changed the names.
bool SetNamesToNonZipIfDataNonZip(IAttach *attachment, OldMarkTags &tags);
// Corrects a received attachment's name from its data and saves; `name` becomes the new
// name. `beforeRename` (may be empty) runs before the names change (the read road
// stores the attachment's properties there).
bool SetNameFromRealData(IAttach *attachment, SString &name,
                         const std::function<void(IAttach *)> &beforeRename = {});
