// platform/zipkit/zipkit_errors.cpp - kit error texts and the one libzip code table
//
// libzip's codes become kit codes here and nowhere else, so that a trace line's
// "err %d '%s'" reads the same whichever library call failed.

#include "platform/zipkit/zipkit.h"
#include "platform/zipkit/zipkit_impl.h"

#include <zip.h>

#include <array>
#include <utility>

namespace platform::zipkit {

// Reduces libzip's failure codes to the kit's smaller set and gives kit codes a fixed English
// phrase. A libzip result goes through kitErrorFromLibzip, and the outcome can go on to
// kitErrorText: ZIP_ER_NOZIP becomes kKitNotZip, which reads "file is not a ZIP archive". Neither
// function keeps changing state or allocates, and both give an answer for any int. The texts are
// string literals, so a caller must not free them.
const char *kitErrorText(int code) {
  switch (code) {
  case kKitOk: return "no error";
  case kKitBadArgument: return "invalid argument";
  case kKitNotInitialised: return "ZIP kit not initialised for this process";
  case kKitNoMemory: return "out of memory";
  case kKitArchiveOpen: return "archive cannot be opened";
  case kKitNotZip: return "file is not a ZIP archive";
  case kKitCorrupt: return "archive is damaged or inconsistent";
  case kKitCrc: return "CRC error in member data";
  case kKitNoMember: return "no such member in the archive";
  case kKitEncrypted: return "member is encrypted";
  case kKitUnsupported: return "compression method or archive feature not supported";
  case kKitArchiveWrite: return "archive cannot be written";
  case kKitSourceUnreadable: return "file to add cannot be read";
  case kKitCallbackFailed: return "callback failed or stopped the operation";
  case kKitUnsafeName: return "member name is unsafe";
  case kKitNotRegularFile: return "member is a link or folder, not a file";
  case kKitTooLarge: return "member is larger than the size limit";
  case kKitArchiveRead: return "archive cannot be read";
  case kKitMultiDisk: return "multi-volume archives not supported";
  case kKitInternal: return "internal error in the ZIP kit";
  case kKitOutputWrite: return "extracted file cannot be written";
  }
  // A code without a case above ends here, so a new kit code needs its own case to get its own
  // text.
  return "unknown ZIP kit error";
}

// Several libzip codes share one kit code, so the mapping cannot be undone; a caller that needs
// the exact cause must keep the libzip value as well.
int kitErrorFromLibzip(int zipError) {
  // The size is part of the type: a row beyond 33 does not compile, while a missing row leaves a
  // zeroed pair at the end.
  static constexpr std::array<std::pair<int, int>, 33> kTable{{
      {ZIP_ER_OK, kKitOk},
      {ZIP_ER_MULTIDISK, kKitMultiDisk},
      {ZIP_ER_RENAME, kKitArchiveWrite},
      {ZIP_ER_CLOSE, kKitArchiveWrite},
      {ZIP_ER_SEEK, kKitArchiveRead},
      {ZIP_ER_READ, kKitArchiveRead},
      {ZIP_ER_WRITE, kKitArchiveWrite},
      {ZIP_ER_CRC, kKitCrc},
      {ZIP_ER_ZIPCLOSED, kKitInternal},
      {ZIP_ER_NOENT, kKitArchiveOpen},
      {ZIP_ER_EXISTS, kKitArchiveWrite},
      {ZIP_ER_OPEN, kKitArchiveOpen},
      {ZIP_ER_TMPOPEN, kKitArchiveWrite},
      {ZIP_ER_ZLIB, kKitCorrupt},
      {ZIP_ER_MEMORY, kKitNoMemory},
      {ZIP_ER_CHANGED, kKitInternal},
      {ZIP_ER_COMPNOTSUPP, kKitUnsupported},
      {ZIP_ER_EOF, kKitCorrupt},
      {ZIP_ER_INVAL, kKitBadArgument},
      {ZIP_ER_NOZIP, kKitNotZip},
      {ZIP_ER_INTERNAL, kKitInternal},
      {ZIP_ER_INCONS, kKitCorrupt},
      {ZIP_ER_REMOVE, kKitArchiveWrite},
      {ZIP_ER_DELETED, kKitNoMember},
      {ZIP_ER_ENCRNOTSUPP, kKitEncrypted},
      {ZIP_ER_RDONLY, kKitArchiveWrite},
      {ZIP_ER_NOPASSWD, kKitEncrypted},
      {ZIP_ER_WRONGPASSWD, kKitEncrypted},
      {ZIP_ER_OPNOTSUPP, kKitUnsupported},
      {ZIP_ER_INUSE, kKitInternal},
      {ZIP_ER_TELL, kKitArchiveRead},
      {ZIP_ER_COMPRESSED_DATA, kKitCorrupt},
      {ZIP_ER_CANCELLED, kKitCallbackFailed},
  }};
  // The first matching row wins, so a second row for the same code would have no effect.
  for (const auto &[from, to] : kTable) {
    if (from == zipError) {
      return to;
    }
  }
  // An unlisted code must still count as a failure. Success therefore needs its own ZIP_ER_OK row,
  // or it would come out as kKitInternal.
  return kKitInternal;
}

} // namespace platform::zipkit
