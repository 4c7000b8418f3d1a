// server/demo/BatchDemoAttachmentReader.cpp - what a stored attachment of the demo holds after a run

#include "server/demo/BatchDemoAttachmentReader.h"

#include "server/demo/BatchDemoFiles.h"

#include "common/CompDec.h"
#include "common/ExchangeEntryId.h"
#include "common/ExchangeTableAccess.h"
#include "common/ProductTags.h"
#include "common/StoreLookup.h"

#include "platform/com/stream.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using platform::fail;
using platform::Failure;
using platform::Result;
using platform::com::ComPtr;

// Looks up one attachment through MAPI and reports its present state. Read goes down from session
// to store, message, attachment and data stream, and each step needs the object opened by the one
// before, so the first failure ends the call with a text naming that step. Missing properties are
// no failure: the two property helpers turn them into empty optionals, and Read picks the
// defaults. Only an attachment whose flag is 1 goes on to be unpacked and checksummed.
constexpr const char *kPublicStore = "public";
constexpr const char *kPublicReader = "alice";
constexpr const char *kExtractedName = "extracted.bin";

// Keeps a failing hr as the code of the Failure but replaces a success code by E_FAIL, so that a
// failure never carries a success. The text shows the original value: S_FALSE gives E_FAIL with
// "failed: 0x00000001".
Failure failed(HRESULT hr, const std::string &what) {
  char code[16];
  std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
  return fail(FAILED(hr) ? hr : E_FAIL, what + " failed: 0x" + code);
}

// A property tag holds the value's type in its low 16 bits, so comparing the whole tag also
// rejects an error entry or another type, whose union member must not be read as a string. The
// text is copied before the buffer that owns it is released.
std::optional<std::string> stringProp(IMAPIProp *object, ULONG tag) {
  platform::mapi::MapiBuffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, tag, value.put())) || value->ulPropTag != tag)
    return std::nullopt;
  return std::string(value->Value.lpszA);
}

std::optional<LONG> longProp(IMAPIProp *object, ULONG tag) {
  platform::mapi::MapiBuffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, tag, value.put())) || value->ulPropTag != tag)
    return std::nullopt;
  return value->Value.l;
}

// Finds the folder by its '/'-separated path and scans its contents table batch by batch. The
// subject must match exactly, including case, and the first match is opened; later messages with
// the same subject are not looked at.
Result<ComPtr<IMessage>> findMessage(IMsgStore *store, const std::string &folderPath,
                                     const std::string &subject) {
  ULONG cb = 0;
  platform::mapi::MapiBuffer<ENTRYID> folderId;
  HRESULT hr = qarv_HrMAPIFindFolderEx(store, '/', folderPath.c_str(), &cb, folderId.put());
  if (FAILED(hr))
    return failed(hr, "folder '" + folderPath + "'");
  ULONG type = 0;
  ComPtr<IMAPIFolder> folder;
  hr = store->OpenEntry(cb, folderId.get(), nullptr, 0, &type,
                        reinterpret_cast<LPUNKNOWN *>(folder.put()));
  if (FAILED(hr))
    return failed(hr, "opening folder '" + folderPath + "'");
  ComPtr<IMAPITable> table;
  if (FAILED(hr = folder->GetContentsTable(0, table.put())))
    return failed(hr, "contents of '" + folderPath + "'");
  // The order of the columns fixes the indexes used below: values[1] is the subject.
  SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
  ExchangeTableAccess rows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns));
  while (rows.LoadNextRows()) {
    for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
      LPSPropValue values = rows.GetProps(row);
      // A row without a readable subject comes back with a different tag in this column; testing
      // the tag first keeps lpszA from being read for it.
      if (values[1].ulPropTag != PR_SUBJECT || subject != values[1].Value.lpszA)
        continue;
      ExchangeEntryId id;
      if (!rows.GetEntryId(row, id))
        return fail(E_FAIL, "the entry id of '" + subject + "'");
      ComPtr<IMessage> message;
      hr = store->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, 0, &type,
                            reinterpret_cast<LPUNKNOWN *>(message.put()));
      if (FAILED(hr))
        return failed(hr, "opening '" + subject + "'");
      return message;
    }
  }
  return fail(MAPI_E_NOT_FOUND, "no message '" + subject + "' in '" + folderPath + "'");
}

} // namespace

Result<BatchDemoAttachmentState> BatchDemoAttachmentReader::Read(const BatchDemoAttachment &attachment,
                                                          const std::string &workFolder) {
  bool isPublic = attachment.store == kPublicStore;
  std::string profile = isPublic ? kPublicReader : attachment.store;
  ComPtr<IMAPISession> session;
  // MAPI_NEW_SESSION keeps the logon from joining an existing shared session, which could belong
  // to another profile.
  HRESULT hr = MAPILogonEx(0, const_cast<LPSTR>(profile.c_str()), nullptr,
                           MAPI_EXTENDED | MAPI_NEW_SESSION, session.put());
  if (FAILED(hr))
    return failed(hr, "logon as " + profile);
  ComPtr<IMsgStore> store;
  hr = isPublic ? HrOpenExchangePublicStore(session.get(), store.put())
                : HrOpenExchangePrivateStore(session.get(), store.put());
  if (FAILED(hr))
    return failed(hr, "the store of " + attachment.store);
  auto message = findMessage(store.get(), attachment.folder, attachment.subject);
  if (!message)
    return message.failure();

  BatchDemoAttachmentState state;
  // If the flags can't be read they count as 0, so the message is reported as unread.
  state.messageUnread =
      (longProp(message.value().get(), PR_MESSAGE_FLAGS).value_or(0) & MSGFLAG_READ) == 0;
  ComPtr<IAttach> attach;
  hr = message.value()->OpenAttach(static_cast<ULONG>(attachment.index), nullptr, 0, attach.put());
  if (FAILED(hr))
    return failed(hr, "attachment " + std::to_string(attachment.index) + " of '" +
                          attachment.subject + "'");
  // The long name is preferred, then the short one; with neither, the name is empty, not an error.
  state.fileName = stringProp(attach.get(), PR_ATTACH_LONG_FILENAME)
                       .value_or(stringProp(attach.get(), PR_ATTACH_FILENAME).value_or(""));
  state.realName = stringProp(attach.get(), PR_ATT_REAL_NAME);
  state.flag = longProp(attach.get(), PR_ATT_COMPRESSED).value_or(0);

  ComPtr<IStream> data;
  hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                            reinterpret_cast<LPUNKNOWN *>(data.put()));
  if (FAILED(hr))
    return failed(hr, "the data of " + state.fileName);
  // The end's position is the size; the reader below starts from the beginning again.
  auto end = platform::com::seekStream(data.get(), 0, STREAM_SEEK_END);
  if (!end)
    return failed(end.code(), "the size of " + state.fileName);
  state.size = end.value();
  if (auto start = platform::com::seekStream(data.get(), 0, STREAM_SEEK_SET); !start)
    return failed(start.code(), "rewinding " + state.fileName);
  // For any flag other than 1 the extracted size and checksum stay unset, which tells the caller
  // that nothing was unpacked.
  if (state.flag != 1)
    return state;

  std::string target = workFolder + "/" + kExtractedName;
  std::error_code ignored;
  // Clears a leftover of an earlier run, so that what is read below comes from this extraction. A
  // file that isn't there is the normal case, hence the ignored error code.
  std::filesystem::remove(target, ignored);
  CompressionDecompression reader;
  reader.SetTempDirectory(workFolder.c_str());
  if (!reader.DecompressStreamToFile(data.get(), target.c_str()))
    return fail(E_FAIL, "extracting " + state.fileName + " failed");
  std::string bytes;
  {
    // The block ends the stream's life before the file is removed; Windows would refuse to delete
    // it while it is open.
    std::ifstream in(target, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(target, ignored);
  state.extractedSize = bytes.size();
  state.extractedCrc = BatchDemoFiles::Checksum(bytes);
  return state;
}
