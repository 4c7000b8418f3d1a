// clientext/AttachmentProps.cpp - one-value property steps and file status

#include "clientext/AttachmentProps.h"

#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"

namespace {

// Reads and writes single MAPI properties, and adds a few steps on attachments and files. The
// typed readers share getOne, which hands the buffer to `held` before checking the type, so it is
// freed even when the type differs from the one asked for; they set their output only on success.
// The two single-value writers share setOne, which turns a problem reported for the property into
// the returned error. Nothing here calls SaveChanges, so callers must save the object for their
// changes to last.
bool getOne(IMAPIProp *object, ULONG tag, platform::mapi::MapiBuffer<SPropValue> &held) {
  LPSPropValue value = nullptr;
  if (!object || FAILED(HrGetOneProp(object, tag, &value)) || !value)
    return false;
  held.reset(value);
  return PROP_TYPE(value->ulPropTag) == PROP_TYPE(tag);
}

// SetProps may return success while refusing the value, so the problem array is checked too and
// its scode becomes the result.
HRESULT setOne(IMAPIProp *object, SPropValue &value) {
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = object->SetProps(1, &value, &problems);
  platform::mapi::MapiBuffer<SPropProblemArray> held(problems);
  if (FAILED(hr))
    return hr;
  return problems && problems->cProblem > 0 ? problems->aProblem[0].scode : S_OK;
}

} // namespace

bool GetStringProp(IMAPIProp *object, ULONG tag, std::string &value) {
  platform::mapi::MapiBuffer<SPropValue> held;
  if (!getOne(object, tag, held) || !held.get()->Value.lpszA)
    return false;
  value = held.get()->Value.lpszA;
  return true;
}

bool GetLongProp(IMAPIProp *object, ULONG tag, LONG &value) {
  platform::mapi::MapiBuffer<SPropValue> held;
  if (!getOne(object, tag, held))
    return false;
  value = held.get()->Value.l;
  return true;
}

// The bytes are copied because the property buffer is freed on return. `value` is replaced, not
// appended to.
bool GetBinaryProp(IMAPIProp *object, ULONG tag, std::vector<BYTE> &value) {
  platform::mapi::MapiBuffer<SPropValue> held;
  if (!getOne(object, tag, held))
    return false;
  const SBinary &bin = held.get()->Value.bin;
  value.assign(bin.lpb, bin.lpb + bin.cb);
  return true;
}

HRESULT SetStringProp(IMAPIProp *object, ULONG tag, const std::string &value) {
  SPropValue one{};
  one.ulPropTag = tag;
  // SPropValue has no const pointers, hence the cast. The value borrows the string's memory, which
  // lasts for the call.
  one.Value.lpszA = const_cast<LPSTR>(value.c_str());
  return setOne(object, one);
}

HRESULT SetBinaryProp(IMAPIProp *object, ULONG tag, const std::vector<BYTE> &value) {
  SPropValue one{};
  one.ulPropTag = tag;
  one.Value.bin.cb = static_cast<ULONG>(value.size());
  one.Value.bin.lpb = const_cast<LPBYTE>(value.data());
  return setOne(object, one);
}

HRESULT DeleteProps(IMAPIProp *object, std::initializer_list<ULONG> tags) {
  // SPropTagArray ends in an array of variable length, so CbNewSPropTagArray works out the bytes
  // for the count field plus all tags, and the vector supplies that memory.
  std::vector<BYTE> buffer(CbNewSPropTagArray(tags.size()));
  auto *array = reinterpret_cast<SPropTagArray *>(buffer.data());
  array->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  return object->DeleteProps(array, nullptr);
}

// Numbers are appended, so a caller wanting just this message's must pass an empty vector. Rows
// without PR_ATTACH_NUM are skipped.
HRESULT GetAttachmentNumbers(IMessage *message, std::vector<LONG> &numbers) {
  platform::com::ComPtr<IMAPITable> table;
  HRESULT hr = message->GetAttachmentTable(0, table.put());
  if (FAILED(hr))
    return hr;
  LPSRowSet rows = nullptr;
  SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
  if (FAILED(hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                                 nullptr, 0, &rows)))
    return hr;
  for (ULONG i = 0; i < rows->cRows; ++i)
    if (const SPropValue *num =
            PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_ATTACH_NUM))
      numbers.push_back(num->Value.l);
  FreeProws(rows);
  return S_OK;
}

HRESULT SetAttachmentNames(IAttach *attachment, const std::string &display, const std::string &name,
                           const std::string &extension) {
  SPropValue props[5]{};
  // `tags` and `values` run in parallel and must keep the same order and length; `name` fills the
  // three file name properties in the middle.
  const ULONG tags[] = {PR_DISPLAY_NAME, PR_ATTACH_FILENAME, PR_ATTACH_PATHNAME,
                        PR_ATTACH_LONG_FILENAME, PR_ATTACH_EXTENSION};
  const std::string *values[] = {&display, &name, &name, &name, &extension};
  for (int i = 0; i < 5; ++i) {
    props[i].ulPropTag = tags[i];
    props[i].Value.lpszA = const_cast<LPSTR>(values[i]->c_str());
  }
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = attachment->SetProps(5, props, &problems);
  platform::mapi::MapiBuffer<SPropProblemArray> held(problems);
  if (FAILED(hr))
    return hr;
  return problems && problems->cProblem > 0 ? problems->aProblem[0].scode : S_OK;
}

// The length test must come first, or the subtraction would wrap round for a short text. For
// "photo.ZIP" and ".zip", 9 - 4 = 5, so the part from position 5, ".ZIP", is compared and matches.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         platform::iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool ReadAttachmentDataBytes(IAttach *attachment, LONGLONG offset, BYTE *bytes, ULONG count) {
  platform::com::ComPtr<IStream> data;
  if (FAILED(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                      reinterpret_cast<LPUNKNOWN *>(data.put()))))
    return false;
  LARGE_INTEGER move{};
  move.QuadPart = offset;
  // A negative offset counts back from the end: -22 starts 22 bytes before it. Seeking before the
  // start is an error and gives false.
  if (FAILED(data->Seek(move, offset < 0 ? STREAM_SEEK_END : STREAM_SEEK_SET, nullptr)))
    return false;
  ULONG got = 0;
  // A short read counts as failure, although `bytes` may then already be partly filled.
  return SUCCEEDED(data->Read(bytes, count, &got)) && got == count;
}

bool GetFileStatus(const std::string &path, FileStatus &status) {
  // Sharing both read and write lets the open succeed while another program has the file open for
  // writing, if that program shares reading.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  platform::win::UniqueHandle held(file);
  LARGE_INTEGER size{};
  FILETIME written{};
  // Both values are fetched before `status` is touched, so a failure leaves the caller's copy
  // unchanged.
  if (!GetFileSizeEx(file, &size) || !GetFileTime(file, nullptr, nullptr, &written))
    return false;
  status.size = size.QuadPart;
  status.modified = static_cast<LONGLONG>(platform::timeTFromFileTime(written));
  return true;
}
