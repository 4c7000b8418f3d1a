// clientext/AttachmentMarks.cpp - record keys, marks and names after the data

#include "clientext/AttachmentMarks.h"

#include "clientext/AttachmentProps.h"
#include "clientext/ClientPaths.h"
#include "clientext/ClientSettings.h"

#include "common/CompDec.h"
#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "platform/base/string_util.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"

#include <array>
#include <cstring>
#include <optional>

namespace {

// Marks attachments with a record key, a former name and a compressed flag, and renames them to
// match the data they hold. The renaming routines read the first bytes of the data, choose an
// extension, build a name with CompressedNameFor and set the name properties. Property changes
// stay on the open attachment until SaveChanges, so setting and saving are separate steps, and a
// routine that fails midway returns false without saving. Former names are looked up first in the
// new pair of marks, then in the older named pair, whose resolved tags the caller keeps in an
// OldMarkTags between calls.
constexpr char kKeyCheckPropsAfterWrite[] = "CheckPropsAfterWrite";
constexpr char kMimeZip[] = "application/x-zip-compressed";
constexpr char kMimeExe[] = "application/x-msdownload";
constexpr size_t kEndRecordOffset = 22; // the ZIP end-of-central-directory record's size

// {00020308-0000-0000-C000-000000000046}, the set of the older marks.
GUID kOldMarkSet = {0x00020308, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr char16_t kOldNameName[] = u"PlimCompName";
constexpr char16_t kOldFlagName[] = u"PlimCompFlag";

constexpr const char *kTraceKeySetFailed = "WriteNewRecordKey:Set failed";
constexpr const char *kTraceKeySaveFailed = "WriteNewRecordKey:SaveChanges returned %x";
constexpr const char *kTraceKeyAllocated = "WriteNewRecordKey:Allocated new key length %d";
constexpr const char *kTraceMarkSet =
    "SetCompressedNameIntoAttachment:Set name '%s', flag %d into attachment";
constexpr const char *kTraceMarkFailed =
    "SetCompressedNameIntoAttachment:Failed to set name '%s', flag %d into attachment";
constexpr const char *kTraceGotName =
    "GetCompressedNameFromAttachment:Got name '%s', flag %d from attachment";
constexpr const char *kTraceGotOldName =
    "GetCompressedNameFromAttachment:Got old name '%s', flag %d from attachment";
constexpr const char *kTraceNoName =
    "GetCompressedNameFromAttachment:Failed to get name or flag from attachment";
constexpr const char *kTraceNoSignature =
    "DefineOldProps:failed to get PR_MAPPING_SIGNATURE property";
constexpr const char *kTraceOldTags =
    "DefineOldProps:GetIDsFromNames got name prop=%08x, flag prop=%08x";
constexpr const char *kTraceOldTagsFailed = "DefineOldProps:GetIDsFromNames failed";
constexpr const char *kMessageNameSetFailed = "PAWMWSetProperties:Set for compressed name failed";
constexpr const char *kMessageCorruption =
    "WARNING - a corruption has occurred in this attachment, it may not be sent correctly. Error "
    "code %d";
constexpr const char *kTraceCheckValues = "check_props_after_write values  %s %s = %s %s %s %s %s";
constexpr const char *kMessageMimeSetFailed = "PAWMWSetProperties:Set for mime type failed";
constexpr const char *kTraceUnfamiliar =
    "SetNamesGivenData: Got unfamiliar file type %d:%d - skip it";
constexpr const char *kTraceGivenDataChanged = "SetNamesGivenData changed filename to '%s'";
constexpr const char *kTraceNoFormerName = "However no stored info about original name, so give up";
constexpr const char *kTraceFormerFlagZero =
    "SetNamesToNonZipIfDataNonZip: stored flag is 0 for former name '%s'";
constexpr const char *kTraceUnsafeFormerName =
    "SetNamesToNonZipIfDataNonZip: refused former name '%s' - not a safe file name";
constexpr const char *kTracePlainProgram =
    "SetNameFromRealData: Decided file is EXE or DLL but not a zip";
constexpr const char *kTraceRealUnfamiliar = "SetNameFromRealData: Got unfamiliar file type %d:%d";
constexpr const char *kTraceRealSetFailed = "SetNameFromRealData:Set failed";
constexpr const char *kTraceRealChanged = "SetNameFromRealData changed filename to %s";

LONG mappedProblem(LPSPropProblemArray problems) {
  return problems && problems->cProblem > 0 ? problems->aProblem[0].scode : S_OK;
}

// SetProps of `count` values; a failed call or any problem is a failure.
HRESULT setAll(IAttach *attachment, ULONG count, SPropValue *values) {
  // SetProps can succeed as a whole while refusing single properties, which it reports only in
  // this array. Looking at the HRESULT alone would take a half-written set for a complete one.
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = attachment->SetProps(count, values, &problems);
  // Takes ownership before the result is tested, so the array is released on each return path.
  platform::mapi::MapiBuffer<SPropProblemArray> held(problems);
  if (FAILED(hr))
    return hr;
  LONG problem = mappedProblem(problems);
  return problem != S_OK ? problem : S_OK;
}

// The value borrows `text` and does not copy it, so the string must outlive the SetProps call that
// uses the value. The cast only satisfies the non-const MAPI field.
SPropValue stringValue(ULONG tag, const char *text) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszA = const_cast<LPSTR>(text);
  return value;
}

bool isZipStart(const BYTE *b) { return b[0] == 'P' && b[1] == 'K'; }
bool isProgramStart(const BYTE *b) { return b[0] == 'M' && b[1] == 'Z'; }
bool isZipEndRecord(const BYTE *b) { return b[0] == 'P' && b[1] == 'K' && b[2] == 5 && b[3] == 6; }

// PR_ATTACH_LONG_FILENAME when readable, else PR_ATTACH_FILENAME.
bool currentName(IAttach *attachment, SString &name) {
  // The long name comes first because PR_ATTACH_FILENAME may hold just a shortened 8.3 form. Each
  // pass builds its own property array, so a failed first read does not affect the second.
  for (ULONG tag : {PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME}) {
    ExchangePropertyArray props;
    ExchangeStringProperty value(props, tag, name);
    if (props.Get(attachment))
      return true;
  }
  return false;
}

// KEEP_OPEN_READWRITE leaves the attachment usable after the save, so callers can go on setting
// properties on the same object.
bool save(IAttach *attachment) { return SUCCEEDED(attachment->SaveChanges(KEEP_OPEN_READWRITE)); }

} // namespace

bool WriteNewRecordKey(IAttach *attachment, ExchangeEntryId &key) {
  GUID uuid{};
  if (FAILED(CoCreateGuid(&uuid)))
    return false;
  BYTE bytes[sizeof uuid];
  std::memcpy(bytes, &uuid, sizeof uuid); // the UUID's memory order
  SPropValue value{};
  value.ulPropTag = PR_ATT_RECORD_KEY;
  value.Value.bin.cb = sizeof bytes;
  value.Value.bin.lpb = bytes;
  if (FAILED(setAll(attachment, 1, &value))) {
    Trace(1, kTraceKeySetFailed);
    return false;
  }
  if (HRESULT hr = attachment->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
    Trace(1, kTraceKeySaveFailed, static_cast<unsigned>(hr));
    return false;
  }
  // `key` is assigned only once the save has succeeded. On a false return the caller still holds
  // its earlier key and not one the attachment may lack.
  key.Assign(sizeof bytes, bytes);
  Trace(1, kTraceKeyAllocated, static_cast<int>(sizeof bytes));
  return true;
}

bool SetCompressedNameIntoAttachment(IAttach *attachment, const char *name, LONG flag) {
  std::array<SPropValue, 2> values{};
  values[0] = stringValue(PR_ATT_REAL_NAME, name);
  values[1].ulPropTag = PR_ATT_COMPRESSED;
  values[1].Value.l = flag;
  // Both marks go in one SetProps, and a problem with either fails the call. The null test comes
  // first, so a missing attachment is traced as a failure and not dereferenced.
  if (!attachment || FAILED(setAll(attachment, 2, values.data()))) {
    Trace(1, kTraceMarkFailed, name, static_cast<int>(flag));
    return false;
  }
  Trace(1, kTraceMarkSet, name, static_cast<int>(flag));
  return true;
}

void DefineOldProps(IAttach *attachment, OldMarkTags &tags) {
  // Cleared before anything can fail, so each early return leaves both tags at 0, the unresolved
  // state that GetCompressedNameFromAttachment tests for.
  tags = {};
  {
    ExchangeEntryId signature;
    ExchangePropertyArray props;
    ExchangeEntryIdProperty value(props, PR_MAPPING_SIGNATURE, signature);
    // Only the readability of the signature matters here; its value is not used afterwards.
    if (!props.Get(attachment)) {
      Trace(1, kTraceNoSignature);
      return;
    }
  }
  MAPINAMEID name{&kOldMarkSet, MNID_STRING, {}};
  name.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(kOldNameName));
  MAPINAMEID flag{&kOldMarkSet, MNID_STRING, {}};
  flag.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(kOldFlagName));
  LPMAPINAMEID names[] = {&name, &flag};
  LPSPropTagArray ids = nullptr;
  // The returned tags follow the order of `names`: name first, flag second. MAPI_CREATE makes the
  // store assign ids to names it does not know yet, so getting tags back does not show that this
  // attachment carries the older marks.
  HRESULT hr = attachment->GetIDsFromNames(2, names, MAPI_CREATE, &ids);
  platform::mapi::MapiBuffer<SPropTagArray> held(ids);
  // MAPI_W_ERRORS_RETURNED is a success code that FAILED lets through, and an unresolved name
  // comes back with type PT_ERROR. Both must be tested, or an unusable tag would be kept.
  if (FAILED(hr) || hr == MAPI_W_ERRORS_RETURNED || !ids || ids->cValues != 2 ||
      PROP_TYPE(ids->aulPropTag[0]) == PT_ERROR || PROP_TYPE(ids->aulPropTag[1]) == PT_ERROR) {
    Trace(1, kTraceOldTagsFailed);
    return;
  }
  // GetIDsFromNames gives ids without a usable type, so the type is put in here. An id of 0x8001,
  // for example, becomes the name tag 0x8001001E, or 0x80010003 if it is the flag's.
  tags.nameTag = CHANGE_PROP_TYPE(ids->aulPropTag[0], PT_STRING8);
  tags.flagTag = CHANGE_PROP_TYPE(ids->aulPropTag[1], PT_LONG);
  Trace(1, kTraceOldTags, static_cast<unsigned>(tags.nameTag), static_cast<unsigned>(tags.flagTag));
}

SString GetCompressedNameFromAttachment(IAttach *attachment, LONG &flag, OldMarkTags &tags) {
  {
    SString name;
    LONG compressed = 0;
    ExchangePropertyArray props;
    ExchangeStringProperty nameValue(props, PR_ATT_REAL_NAME, name);
    ExchangeLongProperty flagValue(props, PR_ATT_COMPRESSED, compressed);
    // The two marks are read as a pair into locals; `flag` is touched only on success, so a name
    // without its flag falls through to the older marks.
    if (props.Get(attachment)) {
      flag = compressed;
      Trace(1, kTraceGotName, name.c_str(), static_cast<int>(flag));
      return name;
    }
  }
  // Resolves the tags only while one of them is still 0; a pair resolved by an earlier call with
  // the same `tags` is used again without another lookup.
  if (tags.nameTag == 0 || tags.flagTag == 0)
    DefineOldProps(attachment, tags);
  // Set before the remaining exits so that an empty name always comes with flag 0.
  flag = 0;
  if (tags.nameTag == 0 || tags.flagTag == 0)
    return SString();
  SString name;
  LONG compressed = 0;
  ExchangePropertyArray props;
  ExchangeStringProperty nameValue(props, tags.nameTag, name);
  ExchangeLongProperty flagValue(props, tags.flagTag, compressed);
  if (!props.Get(attachment)) {
    Trace(1, kTraceNoName);
    return SString();
  }
  flag = compressed;
  Trace(1, kTraceGotOldName, name.c_str(), static_cast<int>(flag));
  return name;
}

bool PAWMWSetProperties(const char *name, const char *extension, IAttach *attachment) {
  std::array values = {stringValue(PR_ATTACH_FILENAME, name), stringValue(PR_ATTACH_PATHNAME, name),
                       stringValue(PR_ATTACH_LONG_FILENAME, name),
                       stringValue(PR_DISPLAY_NAME, name),
                       stringValue(PR_ATTACH_EXTENSION, extension)};
  if (FAILED(setAll(attachment, static_cast<ULONG>(values.size()), values.data()))) {
    Trace(0, kMessageNameSetFailed);
    return false;
  }
  // Off by default. When on, the five values are read back and compared exactly, including case,
  // with what was set.
  if (ProfileGetInt(kUserSettingsSection, kKeyCheckPropsAfterWrite, 0) != 0) {
    SString fileName, pathName, longName, displayName, readExtension;
    ExchangePropertyArray props;
    ExchangeStringProperty p1(props, PR_ATTACH_FILENAME, fileName);
    ExchangeStringProperty p2(props, PR_ATTACH_PATHNAME, pathName);
    ExchangeStringProperty p3(props, PR_ATTACH_LONG_FILENAME, longName);
    ExchangeStringProperty p4(props, PR_DISPLAY_NAME, displayName);
    ExchangeStringProperty p5(props, PR_ATTACH_EXTENSION, readExtension);
    // The code names the first mismatch in the order file name, path name, long name, display
    // name, extension (1 to 5); 6 means the read itself failed. If path name and display name both
    // differ, the code is 2.
    int code = 0;
    if (!props.Get(attachment))
      code = 6;
    else if (fileName != name)
      code = 1;
    else if (pathName != name)
      code = 2;
    else if (longName != name)
      code = 3;
    else if (displayName != name)
      code = 4;
    else if (readExtension != extension)
      code = 5;
    Trace(1, kTraceCheckValues, name, extension, fileName.c_str(), pathName.c_str(),
          longName.c_str(), displayName.c_str(), readExtension.c_str());
    if (code != 0) {
      Trace(0, kMessageCorruption, code);
      return false;
    }
  }
  SString mime;
  {
    ExchangePropertyArray props;
    ExchangeStringProperty value(props, PR_ATTACH_MIME_TAG, mime);
    // An attachment without a MIME tag is left without one, and that counts as success.
    if (!props.Get(attachment))
      return true;
  }
  SPropValue mimeValue = stringValue(
      PR_ATTACH_MIME_TAG, platform::iequals(extension, kZipExtension) ? kMimeZip : kMimeExe);
  if (FAILED(setAll(attachment, 1, &mimeValue))) {
    Trace(0, kMessageMimeSetFailed);
    return false;
  }
  return true;
}

std::string CompressedNameFor(std::string_view formerName, std::string_view extension,
                              bool shortStep) {
  // Only the part after the last dot is replaced: "report.v2.doc" with ".ZIP" gives
  // "report.v2.ZIP", and "readme", having no dot, gives "readme.ZIP".
  size_t dot = formerName.find_last_of('.');
  std::string name(dot == std::string_view::npos ? formerName : formerName.substr(0, dot));
  name += extension;
  if (!shortStep)
    return name;
  // Mode 0 switches shortening off. If the conversion fails, the full name is returned, so the
  // caller always gets a name.
  int mode = GetShortFilenames();
  if (mode == 0)
    return name;
  SString shortName;
  if (CompressionDecompression::ConvertToShortFilename(name.c_str(), shortName, mode,
                                                       GetRemoveMultipleDots() != 0, false, true))
    return shortName;
  return name;
}

bool SetNamesGivenData(IAttach *attachment) {
  SString name;
  if (!currentName(attachment, name))
    return false;
  // Two bytes decide the kind here; unlike SetNameFromRealData, data starting with "MZ" is not
  // checked for an archive at its end.
  BYTE start[2] = {};
  if (!ReadAttachmentDataBytes(attachment, 0, start, sizeof start))
    return false;
  const char *extension = nullptr;
  if (isZipStart(start))
    extension = kZipExtension;
  else if (isProgramStart(start))
    extension = kExeExtension;
  if (!extension) {
    Trace(1, kTraceUnfamiliar, start[0], start[1]);
    return false;
  }
  std::string newName = CompressedNameFor(name, extension, true);
  // The name put into the mark is the one read before the rename, so that it can be restored
  // later. The single save comes last and commits names and marks together; if either step fails,
  // nothing is saved here.
  if (!PAWMWSetProperties(newName.c_str(), extension, attachment) ||
      !SetCompressedNameIntoAttachment(attachment, name.c_str(), 1) || !save(attachment))
    return false;
  Trace(1, kTraceGivenDataChanged, newName.c_str());
  return true;
}

bool SetNamesToNonZipIfDataNonZip(IAttach *attachment, OldMarkTags &tags) {
  SString name;
  if (!currentName(attachment, name))
    return false;
  BYTE start[2] = {};
  // Data that starts like an archive or a program keeps its present names; only other data goes on
  // to have its former name restored.
  if (!ReadAttachmentDataBytes(attachment, 0, start, sizeof start) || isZipStart(start) ||
      isProgramStart(start))
    return false;
  LONG flag = 0;
  SString former = GetCompressedNameFromAttachment(attachment, flag, tags);
  if (former.empty()) {
    Trace(1, kTraceNoFormerName);
    return false;
  }
  // A zero flag is only traced; the former name is still restored.
  if (flag == 0)
    Trace(1, kTraceFormerFlagZero, former.c_str());
  // The former name comes from the attachment itself, so it is reduced to a safe base name before
  // use. A name with no extension is accepted, but an extension that is present must pass
  // IsSafeExtension.
  std::optional<std::string> safe = SafeBaseName(former);
  std::string extension = safe ? ExtensionOf(*safe) : std::string();
  if (!safe || (!extension.empty() && !IsSafeExtension(extension))) {
    Trace(1, kTraceUnsafeFormerName, former.c_str());
    return false;
  }
  // The extension property is written with its dot, so "report.doc" gives ".doc", while a name
  // without an extension gives an empty string and not a lone dot.
  std::string dotted = extension.empty() ? std::string() : "." + extension;
  return PAWMWSetProperties(safe->c_str(), dotted.c_str(), attachment) && save(attachment);
}

bool SetNameFromRealData(IAttach *attachment, SString &name,
                         const std::function<void(IAttach *)> &beforeRename) {
  BYTE start[4] = {};
  if (!ReadAttachmentDataBytes(attachment, 0, start, sizeof start))
    return false;
  const char *extension = nullptr;
  // Requires the full local file header signature, "PK" followed by 3 and 4. An empty ZIP archive,
  // which starts directly with its end record ("PK", 5, 6), therefore counts as unfamiliar.
  if (isZipStart(start) && start[2] == 3 && start[3] == 4) {
    extension = kZipExtension;
  } else if (isProgramStart(start)) {
    BYTE end[4] = {};
    // The negative offset counts back from the end of the data. The end record is 22 bytes long
    // when it has no archive comment, so a program passes as a self-extractor only if that record
    // is the very last thing in it.
    if (!ReadAttachmentDataBytes(attachment, -static_cast<LONGLONG>(kEndRecordOffset), end, sizeof end))
      return false;
    if (!isZipEndRecord(end)) {
      Trace(1, kTracePlainProgram);
      return false;
    }
    extension = kExeExtension;
  } else {
    Trace(4, kTraceRealUnfamiliar, start[0], start[1]);
    return false;
  }
  // Built from the caller's `name`, not from the attachment's properties, and without the
  // short-name step.
  std::string newName = CompressedNameFor(name, extension, false);
  // Runs only once a rename is decided, while the attachment still has its old names. A later
  // failure to set or save does not undo what the callback did.
  if (beforeRename)
    beforeRename(attachment);
  // The same five properties as PAWMWSetProperties, but set directly: no read-back check, no MIME
  // tag change, and a failure is traced at level 1 instead of 0.
  std::array values = {stringValue(PR_ATTACH_FILENAME, newName.c_str()),
                       stringValue(PR_ATTACH_PATHNAME, newName.c_str()),
                       stringValue(PR_ATTACH_LONG_FILENAME, newName.c_str()),
                       stringValue(PR_DISPLAY_NAME, newName.c_str()),
                       stringValue(PR_ATTACH_EXTENSION, extension)};
  if (FAILED(setAll(attachment, static_cast<ULONG>(values.size()), values.data()))) {
    Trace(1, kTraceRealSetFailed);
    return false;
  }
  if (!save(attachment))
    return false;
  // Updated only after the save, so on a false return `name` still holds what the caller passed
  // in.
  name = newName;
  Trace(1, kTraceRealChanged, newName.c_str());
  return true;
}
