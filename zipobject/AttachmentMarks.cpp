// zipobject/AttachmentMarks.cpp - reading, writing and undoing the compression marks

#include "zipobject/AttachmentMarks.h"

#include "common/CompDec.h"
#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/ProductTags.h"

#include "platform/base/last_error.h"
#include "platform/com/stream.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/smtp/mime_message.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <string>
#include <utility>
#include <vector>

using platform::com::ComPtr;

namespace {

constexpr char kTraceMarked[] = "SetCompressedNameIntoAttachment:Set name '%s', flag %d into "
                                "attachment";
constexpr char kTraceNotMarked[] = "SetCompressedNameIntoAttachment:Failed to set name '%s', flag "
                                   "%d into attachment";
constexpr char kTraceNoWorkFolder[] = "DecompressAttToItself: no work folder - %s";
constexpr char kTraceOpenRead[] = "DecompressAttToItself: OpenProperty for stream returned %x";
constexpr char kTraceDecompress[] = "DecompressAttToItself: Decompression failed";
constexpr char kTraceOpenFile[] = "DecompressAttToItself: fopen to read %s errno=%x";
constexpr char kTraceOpenWrite[] = "DecompressAttToItself: OpenProperty for writing returned %x";
constexpr char kTraceCopy[] = "DecompressAttToItself: CopyFileToStream failed";
constexpr char kTraceRestoreNames[] = "DecompressAttToItself: restoring the former names failed %x";
constexpr char kTraceCommit[] = "DecompressAttToItself: Commit of the data failed %x";
constexpr char kTraceUndoNames[] = "DecompressAttToItself: putting the compressed names back "
                                   "failed %x";

constexpr char kTraceUnsafeMark[] = "ReadCompressionMarks: former name '%s' cannot name a file, "
                                    "the marks are not used";

constexpr char kWorkFolderPrefix[] = "Kqw";
constexpr char kWorkFileName[] = "Kqw.dat";

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The string properties a decompression puts back, with their values.
using StringValues = std::vector<std::pair<ULONG, SString>>;

// These are the narrow string forms of the tags, so the code below reads and writes their values
// through lpszA. The flag is not listed because it is a number and setValues adds it separately.
constexpr ULONG kNameTags[] = {PR_ATTACH_FILENAME, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME,
                               PR_ATTACH_PATHNAME, PR_ATTACH_EXTENSION,     PR_ATTACH_MIME_TAG};

// The attachment's present values of kNameTags.
StringValues presentNames(LPATTACH attachment) {
  // Properties the attachment lacks are left out of the list, so writing the list back sets only
  // what was there when it was taken.
  StringValues present;
  for (ULONG tag : kNameTags) {
    platform::mapi::MapiBuffer<SPropValue> value;
    // A property that cannot be read may come back under the same id with an error type, and its
    // value is then a code instead of a string pointer. Comparing the whole tag, type included,
    // keeps lpszA from being read in that case.
    if (SUCCEEDED(HrGetOneProp(attachment, tag, value.put())) && value->ulPropTag == tag)
      present.emplace_back(tag, SString(value->Value.lpszA));
  }
  return present;
}

// One SetProps of the strings and the flag; the call's result, or the first problem.
HRESULT setValues(LPATTACH attachment, const StringValues &strings, LONG flag) {
  // One slot more than the strings, and the last one holds the flag. Five names and a MIME type
  // make seven values. The slots borrow the text of `strings`, so that list must stay alive and
  // unchanged until SetProps returns.
  std::vector<SPropValue> values(strings.size() + 1);
  for (size_t i = 0; i < strings.size(); ++i) {
    values[i].ulPropTag = strings[i].first;
    values[i].Value.lpszA = const_cast<LPSTR>(strings[i].second.c_str());
  }
  values.back().ulPropTag = PR_ATT_COMPRESSED;
  values.back().Value.l = flag;
  platform::mapi::MapiBuffer<SPropProblemArray> problems;
  HRESULT hr =
      attachment->SetProps(static_cast<ULONG>(values.size()), values.data(), problems.put());
  // SetProps can succeed as a call and still refuse single properties, which it reports in the
  // problem array. The first refusal becomes the result, so a caller testing FAILED sees a partial
  // write as a failure.
  if (SUCCEEDED(hr) && problems && problems->cProblem > 0)
    hr = problems->aProblem[0].scode;
  return hr;
}

// The former names, each present name property set to the former name, the extension
// to its ending ("" when it has none) and a present MIME type to the ending's type.
StringValues formerNames(const StringValues &present, const SString &formerName) {
  // For "report.tar.gz" the last dot is at 10, so the extension property gets ".gz" with its dot,
  // while the MIME lookup gets "gz" without it. A name with no dot gives an empty string for both.
  size_t dot = formerName.rfind('.');
  SString extension = dot == SString::npos ? SString() : SString(formerName.substr(dot));
  std::string ending = dot == SString::npos ? std::string() : formerName.substr(dot + 1);
  StringValues restored = {{PR_ATTACH_FILENAME, formerName},
                           {PR_ATTACH_LONG_FILENAME, formerName},
                           {PR_DISPLAY_NAME, formerName},
                           {PR_ATTACH_PATHNAME, formerName},
                           {PR_ATTACH_EXTENSION, extension}};
  // The MIME type is added only if the attachment has one now, so an attachment without the
  // property does not gain it here.
  for (const auto &[tag, value] : present)
    if (tag == PR_ATTACH_MIME_TAG)
      restored.emplace_back(tag, SString(platform::smtp::mediaTypeOfExtension(ending)));
  return restored;
}

} // namespace

std::optional<std::string> SafeFormerName(std::string_view mark) {
  // Its last element, as the member of an extraction is named; that must then be a name.
  const size_t slash = mark.find_last_of("/\\");
  // Both separators count, whichever comes last: "a/b\c.txt" leaves "c.txt" for the check, and a
  // mark that ends in a separator leaves an empty name.
  const std::string_view last = slash == std::string_view::npos ? mark : mark.substr(slash + 1);
  std::string base;
  if (platform::zipkit::checkMemberName(last, &base) != platform::zipkit::kKitOk)
    return std::nullopt;
  return base;
}

bool ReadCompressionMarks(LPATTACH attachment, CompressionMarks &marks) {
  ExchangePropertyArray props;
  // The property objects are tied to the fields of `marks`, and the one Get call below fills both.
  // They must be declared before that call.
  ExchangeStringProperty nameProp(props, PR_ATT_REAL_NAME, marks.realName);
  ExchangeLongProperty flagProp(props, PR_ATT_COMPRESSED, marks.flag);
  if (!props.Get(attachment))
    return false;
  // The mark is the store's, not ours: only the base name an extraction would give.
  std::optional<std::string> safe = SafeFormerName(marks.realName);
  if (!safe) {
    Trace(1, kTraceUnsafeMark, marks.realName.c_str());
    // At this point marks.realName still holds the rejected text, so a caller must not use `marks`
    // after a false result.
    return false;
  }
  marks.realName = *safe;
  return true;
}

bool ReadCompressedFlag(LPATTACH attachment, LONG &flag) {
  ExchangePropertyArray props;
  ExchangeLongProperty flagProp(props, PR_ATT_COMPRESSED, flag);
  return props.Get(attachment);
}

HRESULT SetCompressedNameIntoAttachment(LPATTACH attachment, const SString &name, LONG flag) {
  // The property objects bind to variables they can write to, as the reading functions above show,
  // so the const parameters are copied into locals first.
  SString realName = name;
  LONG flagValue = flag;
  ExchangePropertyArray props;
  ExchangeStringProperty nameProp(props, PR_ATT_REAL_NAME, realName);
  ExchangeLongProperty flagProp(props, PR_ATT_COMPRESSED, flagValue);
  if (!props.Set(attachment)) {
    Trace(1, kTraceNotMarked, name.c_str(), static_cast<int>(flag));
    return props.GetSetResult();
  }
  Trace(3, kTraceMarked, name.c_str(), static_cast<int>(flag));
  return S_OK;
}

HRESULT OpenAttachmentData(LPATTACH attachment, bool forWriting, ComPtr<IStream> &data) {
  return attachment->OpenProperty(
      PR_ATTACH_DATA_BIN, &IID_IStream, forWriting ? STGM_READWRITE : STGM_READ,
      forWriting ? MAPI_CREATE | MAPI_MODIFY : 0, reinterpret_cast<LPUNKNOWN *>(data.put()));
}

bool DecompressAttToItself(LPATTACH attachment, const SString &formerName) {
  // The folder is declared before the file handle and so is destroyed after it. The handle is
  // opened without delete sharing, and while it is open the extracted file could not be removed.
  auto folder = platform::win::TempDirectory::create({}, kWorkFolderPrefix);
  if (!folder) {
    Trace(1, kTraceNoWorkFolder, folder.detail().c_str());
    return false;
  }
  const std::string target = folder->path() + "/" + kWorkFileName;
  CompressionDecompression decompressor;
  {
    // The inner block releases the reading stream before the same property is opened for writing
    // further down.
    ComPtr<IStream> data;
    if (HRESULT hr = OpenAttachmentData(attachment, false, data); FAILED(hr)) {
      Trace(1, kTraceOpenRead, hex(hr));
      return false;
    }
    // Exactly one member: the archive is the system's only then.
    if (!decompressor.DecompressStreamToFile(data.get(), target.c_str())) {
      Trace(1, kTraceDecompress);
      return false;
    }
  }
  platform::win::UniqueHandle file(CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
  if (!file.valid()) {
    Trace(1, kTraceOpenFile, target.c_str(), static_cast<unsigned>(GetLastError()));
    return false;
  }
  ComPtr<IStream> data;
  // The writing stream is opened only after the archive has been fully extracted and the result
  // opened. A failure up to here leaves the attachment's data untouched, which matters because
  // this stream starts empty.
  HRESULT hr = OpenAttachmentData(attachment, true, data);
  if (FAILED(hr)) {
    Trace(1, kTraceOpenWrite, hex(hr));
    return false;
  }
  if (!decompressor.CopyFileToStream(file.get(), data.get(), nullptr)) {
    // Releasing the stream would also pass its writes on to the attachment, so every failure after
    // writing has begun must call Revert before returning.
    data->Revert();
    Trace(1, kTraceCopy);
    return false;
  }
  // Data, flag and names change together: plain data never keeps the marks or the
  // MIME type of a ZIP, and a ZIP never loses them.
  StringValues present = presentNames(attachment);
  // Names and flag are written while the new data is still uncommitted. If they are refused,
  // reverting the stream is enough to keep the archive as the attachment's data.
  if (hr = setValues(attachment, formerNames(present, formerName), 0); FAILED(hr)) {
    data->Revert();
    Trace(1, kTraceRestoreNames, hex(hr));
    return false;
  }
  if (hr = data->Commit(STGC_DEFAULT); FAILED(hr)) {
    data->Revert();
    Trace(1, kTraceCommit, hex(hr));
    // The data is still the archive here, so the earlier names go back together with a flag of 1.
    // A failure of this step is only traced, and the result is false either way.
    if (HRESULT undone = setValues(attachment, present, 1); FAILED(undone))
      Trace(1, kTraceUndoNames, hex(undone));
    return false;
  }
  return true;
}
