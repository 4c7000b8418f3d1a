// zipobject/AttachmentMarks.h - the compression marks on an attachment, and undoing them
//
// The marks every reader honours: the compressed name (the attachment's name before
// compression) and the compressed flag. DecompressAttToItself turns a marked
// attachment's archive back into its data in one change of the attachment object: the
// data, the flag cleared to 0, the file, long file, display and path names and the
// extension back to the former name, and a MIME type (when the attachment has one) to
// the former name's type. The attachment is not saved: the caller's save keeps the
// change, and an object released unsaved keeps the attachment as stored.
// Failures: false with one trace line; a failed decompression changes nothing.
// Security: the archive is outside input: it must hold exactly one plain member (not
//   encrypted, not a link or folder), is extracted in a private work folder under a
//   fixed name, and stops at the decompression size limit.
#pragma once

#include "common/SString.h"

#include "platform/com/stream.h"
#include "platform/mapi/mapi_interfaces.h"

#include <optional>
#include <string>
#include <string_view>

struct CompressionMarks {
  SString realName;
  LONG flag = 0;
};

// The base name an extraction gives for a stored former name: its last element after
// "/" or "\\"; none when that is "..", holds a control character or is no name at all.
std::optional<std::string> SafeFormerName(std::string_view mark);
// The marks, the former name reduced to SafeFormerName; false when either is missing or
// the former name is not safe.
bool ReadCompressionMarks(LPATTACH attachment, CompressionMarks &marks);
// The flag alone; false when it is missing.
bool ReadCompressedFlag(LPATTACH attachment, LONG &flag);
// Writes both marks in one request, tracing the outcome; the SetProps result.
HRESULT SetCompressedNameIntoAttachment(LPATTACH attachment, const SString &name, LONG flag);

// The attachment's data stream: for reading, or new and empty for writing (its
// writes reach the attachment object on Commit or release, the store on its save).
HRESULT OpenAttachmentData(LPATTACH attachment, bool forWriting,
                           platform::com::ComPtr<IStream> &data);

// See above. `formerName` is the attachment's compressed name.
bool DecompressAttToItself(LPATTACH attachment, const SString &formerName);
