// platform/zipkit/tests/zipkit_errors_test.cpp - libzip codes become kit codes with texts

#include "platform/zipkit/zipkit.h"
#include "platform/zipkit/zipkit_impl.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace platform::zipkit;

// Checks the mapping in two passes: chosen libzip codes against an exact kit code, then the whole
// range of codes for having a text.
TEST(ZipKitErrors, LibzipCodesMapToKitCodes) {
  struct Case {
    int libzip;
    int want;
  };
  // The last entry, 9999, stands for a code the mapping does not know, which has to come out as an
  // internal error.
  const Case cases[] = {
      {ZIP_ER_OK, kKitOk},
      {ZIP_ER_MULTIDISK, kKitMultiDisk},
      {ZIP_ER_NOENT, kKitArchiveOpen},
      {ZIP_ER_OPEN, kKitArchiveOpen},
      {ZIP_ER_NOZIP, kKitNotZip},
      {ZIP_ER_INCONS, kKitCorrupt},
      {ZIP_ER_ZLIB, kKitCorrupt},
      {ZIP_ER_COMPRESSED_DATA, kKitCorrupt},
      {ZIP_ER_EOF, kKitCorrupt},
      {ZIP_ER_CRC, kKitCrc},
      {ZIP_ER_NOPASSWD, kKitEncrypted},
      {ZIP_ER_WRONGPASSWD, kKitEncrypted},
      {ZIP_ER_ENCRNOTSUPP, kKitEncrypted},
      {ZIP_ER_COMPNOTSUPP, kKitUnsupported},
      {ZIP_ER_WRITE, kKitArchiveWrite},
      {ZIP_ER_TMPOPEN, kKitArchiveWrite},
      {ZIP_ER_RENAME, kKitArchiveWrite},
      {ZIP_ER_READ, kKitArchiveRead},
      {ZIP_ER_SEEK, kKitArchiveRead},
      {ZIP_ER_MEMORY, kKitNoMemory},
      {ZIP_ER_INVAL, kKitBadArgument},
      {ZIP_ER_CANCELLED, kKitCallbackFailed},
      {ZIP_ER_INTERNAL, kKitInternal},
      {9999, kKitInternal},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kitErrorFromLibzip(c.libzip), c.want)
        << "libzip " << c.libzip << ": got " << kitErrorFromLibzip(c.libzip) << ", want " << c.want;
  }
  // This range also takes in codes the table above leaves out, so whatever they map to must at
  // least have a text of its own.
  for (int code = ZIP_ER_OK; code <= ZIP_ER_CANCELLED; ++code) {
    EXPECT_STRNE(kitErrorText(kitErrorFromLibzip(code)), "unknown ZIP kit error")
        << "libzip " << code << " maps to a code without text";
  }
}

TEST(ZipKitErrors, EveryKitCodeHasItsOwnText) {
  std::set<std::string> texts;
  // Walking the codes as integers needs them to be contiguous: a gap between the first and the
  // last would give the fallback text and fail here.
  for (int code = kKitOk; code <= kKitOutputWrite; ++code) {
    std::string text = kitErrorText(code);
    EXPECT_NE(text, "unknown ZIP kit error") << "code " << code;
    // insert reports false in second when the text is already in the set, which catches two codes
    // sharing one text.
    EXPECT_TRUE(texts.insert(text).second) << "code " << code << " repeats '" << text << "'";
  }
  EXPECT_STREQ(kitErrorText(kKitSourceUnreadable), "file to add cannot be read");
  EXPECT_EQ(kKitSourceUnreadable, 12) << "code 12 is the unreadable file to add";
  EXPECT_STREQ(kitErrorText(-1), "unknown ZIP kit error");
}

} // namespace
