// webmail/service/Msg.h - CMsg, the message object the web-mail pages call
//
// A page selects a mailbox (by URL or alias; "*" and the public prefixes give the
// public store) and a message (by entry id as hex or Base64 text), then lists, names,
// deletes and adds attachments. Uploaded files are written into the object's private
// cache folder and attached in the requested compression mode (N none, Z or E ZIP):
// files are zipped or unzipped, downgraded to N for .ZIP names, banned extensions and
// small sizes, and marked with the system's attachment marks. An upload comes in one
// call (WriteBinaryToFile) or in pieces (WriteBinaryToFileAt), so that no call holds
// more than a piece of it; no upload file grows past kMaxExtractedSize.
// Who may open what: an object works for one user: the first user mailbox it opens
// fixes that user, and Mailbox for any other user (the public store aside) is refused
// with E_ACCESSDENIED and logged with the caller, as is a front end's trace switch
// (ServerForConfig). Callers other than the front-end accounts and the administrators
// never reach the object (the RPC's rule).
// Failures: E_FAIL while the service has no global session or the object no store or
//   message ("... ABORT due to mbox not ready"), E_INVALIDARG for names and ranges
//   outside the data, otherwise the MAPI, kit or array error; every one is traced.
// Security: names, tags, ranges and archives come from pages; see AttachmentCache.h,
//   ZipKitCommands.h and MailboxDirectory.h for what is refused.
// Threads: free-threaded; an object does not serialise its own methods (a page uses
//   one object per request); objects share only the module state.
#pragma once

#include "webmail/service/AttachmentCache.h"
#include "webmail/service/MsgInterface.h"

#include "platform/com/object.h"
#include "platform/mapi/mapi_interfaces.h"

#include <functional>
#include <string>

class CMsg final : public platform::com::ComObject<
                       CMsg, platform::com::DispatchImpl<IMsg3, kMsgMembers>> {
public:
  CMsg();
  ~CMsg() override;

  STDMETHODIMP Mailbox(LONG ident, BSTR name) override;
  STDMETHODIMP Message(LONG ident, BSTR tag) override;
  STDMETHODIMP get_GetAttachmentCount(LONG ident, LONG* count) override;
  STDMETHODIMP get_GetAttachmentName(LONG ident, LONG index, BSTR* name) override;
  STDMETHODIMP get_GetAttachmentOriginalName(LONG ident, LONG index, BSTR* name) override;
  STDMETHODIMP DeleteFile(LONG ident, BSTR path) override;
  STDMETHODIMP AttachWithCompressionMode(LONG ident, BSTR path, BSTR original_name, LONG size,
                                         BSTR current_mode, BSTR requested_mode) override;
  STDMETHODIMP DeleteAttachment(LONG ident, LONG index) override;
  STDMETHODIMP WriteBinaryToFile(LONG ident, BSTR filename, VARIANT data, LONG start,
                                 LONG length) override;
  STDMETHODIMP get_GetSmartFromMessage(LONG ident, BSTR* mode) override;
  STDMETHODIMP ServerForConfig(LONG ident, BSTR server, VARIANT_BOOL trace) override;
  STDMETHODIMP get_GetAttachmentSuffix(LONG ident, LONG index, LONG is_compressed,
                                       BSTR* suffix) override;
  STDMETHODIMP Ping() override;
  STDMETHODIMP get_Version(BSTR* version) override;
  STDMETHODIMP SetWord(LONG ident, LONG num, BSTR word) override;
  STDMETHODIMP ConvertBinaryToString(LONG ident, VARIANT data, LONG start, LONG length,
                                     BSTR* text) override;
  STDMETHODIMP AppendFormData(LONG ident, VARIANT data, VARIANT new_data) override;
  STDMETHODIMP get_GetAttachmentName2(LONG ident, BSTR strRecordKey, BSTR* name) override;
  STDMETHODIMP Message2(LONG ident, BSTR tag) override;
  STDMETHODIMP WriteBinaryToFileAt(LONG ident, BSTR filename, VARIANT data, LONG start,
                                   LONG length, LONG offset) override;

private:
  bool ready(bool needMessage, const char* method) const;
  void releaseStore();
  void releaseMessage();
  void resetCache();
  HRESULT openMessage(const std::string& entryId, const char* failedTrace);
  // Runs `change` on the open message as last saved, in turn with the service's other
  // objects on it, again on MAPI_E_OBJECT_CHANGED (bounded); its result.
  HRESULT changeMessage(const char* method, const std::function<HRESULT()>& change);
  LONG GetAttNum(LONG index);
  LONG GetAttNumByRecordKey(const std::string& recordKey, LONG* position);
  bool GetAttachmentDetails(LONG index);
  bool GetAttachmentDetailsByRecordKey(const std::string& recordKey, LONG* position);
  bool readDetails(LONG attachNum);
  IAttach* FileToAtt(const std::string& path);
  // Decides whether attachment `index` is a ZIP archive; an unmarked one is copied into
  // a new work folder (`work`) as `path`.
  int AttToFileIfZip(LONG index, platform::win::TempDirectory* work, std::string* path,
                     bool* isZip, std::string* name);
  // The most an archive attached unpacked may give: the declared size, within what the
  // open message may still take.
  std::uint64_t unpackLimit(LONG declared);
  HRESULT attach(const std::string& file, const std::string& originalName, LONG size,
                 const std::string& currentMode, const std::string& requestedMode);

  platform::com::ComPtr<IMsgStore> store_;
  platform::com::ComPtr<IMessage> message_;
  bool public_ = false;
  std::string currentMailbox_;
  std::string currentTag_;
  std::string entryId_; // of the open message
  std::string boundUser_; // the user this object works for, once a mailbox was opened
  AttachmentCache cache_;
  std::string word1_;
  LONG cachedIndex_ = -1;
  std::string cachedName_;
  LONG cachedSize_ = 0;
};
