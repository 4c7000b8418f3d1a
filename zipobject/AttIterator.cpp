// zipobject/AttIterator.cpp - renaming and compressing the attachments of one message

#include "zipobject/AttIterator.h"

#include "zipobject/AttachmentMarks.h"

#include "common/CompDec.h"
#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/com/stream.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <optional>
#include <string>

using platform::com::ComPtr;

namespace {

// These are printf-style formats, so the arguments at each Trace call must match them: %s takes a
// c_str(), %d an int and %x the unsigned value from hex().
constexpr char kTraceNoData[] = "CompressThisAttachment failed to retrieve attachment data";
constexpr char kTraceNotByValue[] = "CompressThisAttachment: Attachment '%s' not attached by value";
constexpr char kTraceReadOnly[] = "CompressThisAttachment: Attachment '%s' read-only";
constexpr char kTraceUnsuitable[] = "CompressThisAttachment: Attachment '%s' unsuitable";
constexpr char kTraceNoWorkFolder[] = "CompressAttachment:Error creating work folder - %s";
constexpr char kTraceCreateFailed[] = "CompressAttachment:Error creating empty file '%s'";
constexpr char kTraceOpenReadFailed[] = "CompressAttachment:OpenProperty returned %x";
constexpr char kTraceCopyFailed[] = "CompressAttachment:CopyStreamToFile failed";
constexpr char kTraceSizeFailed[] = "CompressAttachment:Error opening file '%s' - err=%d";
constexpr char kTraceTooSmall[] = "CompressAttachment:Attachment '%s' smaller than allowed";
constexpr char kTraceShortened[] = "CompressAttachment shortened compressed filename %s to %s";
constexpr char kTraceNoCompression[] = "CompressAttachment:No compression done so skip att";
constexpr char kTraceOpenWriteFailed[] = "OSACopyData:OpenProperty returned %x";
constexpr char kTraceCompressed[] = "OSACopyData:File %s compressed to %s";
constexpr char kTraceCompressFailed[] =
    "OSACopyData:CompressFileToStream failed - abort attachment";
constexpr char kTraceRenameFailed[] = "OSASetProperties:Set for compressed name failed";
constexpr char kTraceRenamed[] = "OSASetProperties: Renamed tagged attachment to name of %s";
constexpr char kTraceMimeFailed[] = "OSASetProperties:Set for mime type failed";
constexpr char kTraceNameChanged[] = "FoundAttachment changed name to '%s'";
constexpr char kTraceSaveFailed[] = "FoundAttachment:SaveChanges failed 0x%x";

// Labels that tell the two suitability tests apart: the first judges by the stored size property,
// the second by the size of the copied file.
constexpr char kFirstTest[] = "Compressing1";
constexpr char kSecondTest[] = "Compressing2";
constexpr char kWorkFolderPrefix[] = "Qvy";

// HRESULT is signed, while %x expects an unsigned argument.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Reads one string property; nothing when the attachment has none.
std::optional<SString> readString(LPATTACH attachment, ULONG tag) {
  SString value;
  ExchangePropertyArray props;
  // The constructor joins the property to props and binds it to value, which Get then fills. The
  // object looks idle but has to stay alive until Get has run.
  ExchangeStringProperty prop(props, tag, value);
  if (!props.Get(attachment))
    return std::nullopt;
  return value;
}

// Gives nothing both when the file cannot be opened and when its size cannot be read, which keeps
// a failure apart from an empty file of size 0.
std::optional<LONGLONG> fileSize(const std::string &path) {
  platform::win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size))
    return std::nullopt;
  return size.QuadPart;
}

// One SetProps of the array; its result.
HRESULT setAll(LPATTACH attachment, ExchangePropertyArray &props) {
  return props.Set(attachment) ? S_OK : props.GetSetResult();
}

bool endsWithIgnoringCase(const SString &text, const char *ending) {
  std::string_view tail(ending);
  // The length is tested first because the subtraction on the next line would wrap around for a
  // text shorter than the ending.
  return text.size() >= tail.size() &&
         platform::iequals(std::string_view(text).substr(text.size() - tail.size()), tail);
}

} // namespace

// Only the last extension is replaced: "plan.doc" becomes "plan" plus the ending, "a.tar.gz"
// becomes "a.tar" plus the ending, and "README" just gains it. The dot is cut off with the old
// extension, so the ending has to bring its own.
SString AttIterator::CompressedNameFor(const SString &name, bool selfExtracting) {
  const char *ending = selfExtracting ? kExeExtensionText : kZipExtensionText;
  size_t dot = name.rfind('.');
  if (dot == SString::npos)
    return SString(name + ending);
  return SString(name.substr(0, dot) + ending);
}

// Called with one attachment at a time; the mode decides between renaming and compressing. An
// attachment that is passed over returns true like one that was changed, and false means that the
// work on it failed.
bool AttIterator::FoundAttachment(LPATTACH attachment, LPMESSAGE) {
  switch (m_mode) {
  case AttIteratorMode::ToCompressedNames:
  case AttIteratorMode::ToRealNames: return changeDisplayName(attachment);
  case AttIteratorMode::CompressZip:
  case AttIteratorMode::CompressExe: return compressThisAttachment(attachment);
  }
  return true;
}

// KEEP_OPEN_READWRITE leaves the attachment usable after the save. m_changed is set only once a
// save has worked; it matters because MAPI makes attachment changes permanent only when the
// message itself is saved.
bool AttIterator::saveAttachment(LPATTACH attachment) {
  if (HRESULT hr = attachment->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
    Trace(1, kTraceSaveFailed, hex(hr));
    m_error = hr;
    return false;
  }
  m_changed = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Modes 0 and 1: display names

bool AttIterator::changeDisplayName(LPATTACH attachment) {
  // One mode shows the marked real name plus a suffix, and skips attachments without marks or with
  // flag 0. The other shows the attachment's file name again, long form first, for marked and
  // unmarked attachments alike. With no name to show, the attachment is left unchanged.
  SString display;
  if (m_mode == AttIteratorMode::ToCompressedNames) {
    CompressionMarks marks;
    if (!ReadCompressionMarks(attachment, marks) || marks.flag == 0)
      return true;
    display = marks.realName + kCompressedSuffix;
  } else {
    auto name = readString(attachment, PR_ATTACH_LONG_FILENAME);
    if (!name)
      name = readString(attachment, PR_ATTACH_FILENAME);
    if (!name)
      return true;
    display = *name;
  }
  ExchangePropertyArray props;
  // Only the display name is written, so the file name properties survive and the other mode can
  // restore the display from them.
  ExchangeStringProperty displayProp(props, PR_DISPLAY_NAME, display);
  if (!props.Set(attachment))
    return false;
  Trace(3, kTraceNameChanged, display.c_str());
  return saveAttachment(attachment);
}

// ---------------------------------------------------------------------------------------
// Modes 2 and 3: compression

bool AttIterator::compressThisAttachment(LPATTACH attachment) {
  // Rules out attachments by their properties alone, before any data is copied. Each early return
  // of true means "leave this one and go on"; only a failure in compressAttachment or in the save
  // returns false.
  SString fileName;
  LONG access = 0;
  LONG method = 0;
  LONG size = 0;
  ExchangePropertyArray props;
  ExchangeStringProperty nameProp(props, PR_ATTACH_FILENAME, fileName);
  ExchangeLongProperty accessProp(props, PR_ACCESS_LEVEL, access);
  ExchangeLongProperty methodProp(props, PR_ATTACH_METHOD, method);
  ExchangeLongProperty sizeProp(props, PR_ATTACH_SIZE, size);
  if (!props.Get(attachment)) {
    Trace(1, kTraceNoData);
    return true;
  }
  // Other methods, such as embedded messages or references, do not hold their content as plain
  // file bytes that could be copied and compressed.
  if (method != static_cast<LONG>(ATTACH_BY_VALUE)) {
    Trace(1, kTraceNotByValue, fileName.c_str());
    return true;
  }
  if (access == 0) {
    Trace(3, kTraceReadOnly, fileName.c_str());
    return true;
  }
  // PR_ATTACH_SIZE counts the attachment's properties along with its data, so a fixed share is
  // taken off. With a share of S, a size of S + 1000 is tested as 1000, while a size of S or less
  // is tested unreduced and never becomes zero or negative through the subtraction.
  LONGLONG tested = size > kAttachmentPropertyShare ? size - kAttachmentPropertyShare : size;
  bool selfExtracting = m_mode == AttIteratorMode::CompressExe;
  SString reason;
  if (!CompressionDecompression::IsFileSuitableForCompression(
          kFirstTest, fileName.c_str(), tested, selfExtracting, m_settings.bannedExtensions.c_str(),
          m_settings.minSizeToCompress, reason)) {
    Trace(3, kTraceUnsuitable, fileName.c_str());
    return true;
  }
  // The first test saw the short name. From here the long one is used when it is not empty, so the
  // second test and the new name are based on it.
  if (auto longName = readString(attachment, PR_ATTACH_LONG_FILENAME);
      longName && !longName->empty())
    fileName = *longName;
  // Released unsaved unless compressed: the attachment then stays as it was.
  HRESULT hr = compressAttachment(attachment, fileName);
  if (FAILED(hr)) {
    m_error = hr;
    return false;
  }
  // S_FALSE is a success code and passes the FAILED check above, so it is singled out here: it
  // means the attachment was skipped, and nothing is saved.
  return hr == S_FALSE || saveAttachment(attachment);
}

// Copies the data to a work file, tests that file's true size, compresses it back into the
// attachment and then sets names and marks. Trouble up to the commit of the new data returns
// S_FALSE, so the attachment is skipped; a failure after that returns its error code, which makes
// the caller stop.
HRESULT AttIterator::compressAttachment(LPATTACH attachment, const SString &name) {
  bool selfExtracting = m_mode == AttIteratorMode::CompressExe;
  // The work file takes the attachment's name, which becomes the member's name: only
  // its last element, and only when extraction would accept it.
  std::string baseName;
  if (platform::zipkit::checkMemberName(name, &baseName) != platform::zipkit::kKitOk) {
    Trace(1, kTraceCreateFailed, name.c_str());
    return S_FALSE;
  }
  // A folder of its own lets the work file carry the attachment's real name without meeting
  // another file of that name.
  auto folder = platform::win::TempDirectory::create({}, kWorkFolderPrefix);
  if (!folder) {
    Trace(1, kTraceNoWorkFolder, folder.detail().c_str());
    return S_FALSE;
  }
  const std::string workFile = folder->path() + "/" + baseName;
  {
    // The file is opened with no sharing, so this handle must be closed before fileSize opens the
    // file again. The enclosing block sees to that, and releases the read stream before the data
    // is opened for writing.
    platform::win::UniqueHandle file(CreateFileA(workFile.c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      Trace(1, kTraceCreateFailed, workFile.c_str());
      return S_FALSE;
    }
    ComPtr<IStream> data;
    if (HRESULT hr = OpenAttachmentData(attachment, false, data); FAILED(hr)) {
      Trace(1, kTraceOpenReadFailed, hex(hr));
      return S_FALSE;
    }
    CompressionDecompression copier;
    if (!copier.CopyStreamToFile(data.get(), file.get())) {
      Trace(1, kTraceCopyFailed);
      return S_FALSE;
    }
  }
  auto realSize = fileSize(workFile);
  if (!realSize) {
    Trace(1, kTraceSizeFailed, workFile.c_str(), static_cast<int>(GetLastError()));
    return S_FALSE;
  }
  SString reason;
  // The first test worked with an estimate. An attachment whose size property was no larger than
  // the share was tested with its properties counted in, so its data alone may still be below the
  // minimum. The ending of the long name is also judged here for the first time.
  if (!CompressionDecompression::IsFileSuitableForCompression(
          kSecondTest, name.c_str(), *realSize, selfExtracting, m_settings.bannedExtensions.c_str(),
          m_settings.minSizeToCompress, reason)) {
    Trace(1, kTraceTooSmall, name.c_str());
    return S_FALSE;
  }

  // The names shown and marked are the member's base name, as extraction gives it back.
  SString newName = CompressedNameFor(baseName, selfExtracting);
  // Zero turns shortening off. The same setting goes to CompressFileToStream below.
  if (m_settings.shortFilenames != 0) {
    SString shortName = CompressionDecompression::ConvertToShortFilename(newName.c_str(),
                                                                         m_settings.shortFilenames);
    if (shortName != newName) {
      Trace(2, kTraceShortened, newName.c_str(), shortName.c_str());
      newName = shortName;
    }
  }

  {
    ComPtr<IStream> data;
    if (HRESULT hr = OpenAttachmentData(attachment, true, data); FAILED(hr)) {
      Trace(1, kTraceOpenWriteFailed, hex(hr));
      return S_FALSE;
    }
    CompressionDecompression compressor;
    // Commit runs only when compression succeeded. If either fails, the stream is reverted and
    // S_FALSE makes the caller release the attachment unsaved.
    if (!compressor.CompressFileToStream(workFile.c_str(), data.get(), selfExtracting,
                                         m_settings.shortFilenames, nullptr, false) ||
        FAILED(data->Commit(STGC_DEFAULT))) {
      data->Revert();
      Trace(1, kTraceCompressFailed);
      Trace(1, kTraceNoCompression);
      return S_FALSE;
    }
    Trace(2, kTraceCompressed, workFile.c_str(), newName.c_str());
  }

  // From here a failure leaves the new data in this object only: the caller releases
  // it unsaved, and the store keeps the attachment as it was.
  SString extension = selfExtracting ? kExeExtensionText : kZipExtensionText;
  {
    // The names go in with one Set. The short file name property gets the same text as the long
    // one, so every name property agrees on newName.
    ExchangePropertyArray names;
    ExchangeStringProperty fileNameProp(names, PR_ATTACH_FILENAME, newName);
    ExchangeStringProperty pathNameProp(names, PR_ATTACH_PATHNAME, newName);
    ExchangeStringProperty longNameProp(names, PR_ATTACH_LONG_FILENAME, newName);
    ExchangeStringProperty displayProp(names, PR_DISPLAY_NAME, newName);
    ExchangeStringProperty extensionProp(names, PR_ATTACH_EXTENSION, extension);
    if (HRESULT hr = setAll(attachment, names); FAILED(hr)) {
      Trace(1, kTraceRenameFailed);
      return hr;
    }
  }
  Trace(2, kTraceRenamed, newName.c_str());
  // The type is replaced only where the attachment already had one; an attachment without a MIME
  // tag does not gain one.
  if (readString(attachment, PR_ATTACH_MIME_TAG)) {
    SString mimeType =
        endsWithIgnoringCase(extension, kZipExtensionText) ? kZipMimeType : kExeMimeType;
    ExchangePropertyArray mime;
    ExchangeStringProperty mimeProp(mime, PR_ATTACH_MIME_TAG, mimeType);
    if (HRESULT hr = setAll(attachment, mime); FAILED(hr)) {
      Trace(1, kTraceMimeFailed);
      return hr;
    }
  }
  // The marks come last and keep the name from before compression, for example "plan.doc", with
  // flag 1. changeDisplayName later needs a nonzero flag and that real name. A failure here is
  // returned to the caller, which then does not save.
  return SetCompressedNameIntoAttachment(attachment, baseName, 1);
}
