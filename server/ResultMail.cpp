// server/ResultMail.cpp - composing and submitting the result mail

#include "server/ResultMail.h"

#include "server/ServiceTimeText.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"

#include "policy/Schedule.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <cstdio>
#include <cstring>

namespace {

using platform::com::ComPtr;

// Reports finished runs by mail: run results become a plain text body, the run log an optional
// attachment, and the message goes out through the caller's MAPI session. The send opens the
// private store's outbox, creates a message there, sets its properties, recipients and
// attachments, and submits it last. The first step that fails is traced by name and ends the send,
// so a message is submitted only when all of it was built.
constexpr const char* kBodyOpening = "The following Plim Compression Server tasks have been run:\n\n";
constexpr const char* kCompressedLine = "*\tCompression started at %s - results attached\n";
constexpr const char* kPartiallyCompressedLine =
    "*\tCompression started at %s, partially completed - results attached\n";
constexpr const char* kCollectedLine = "*\tData Collection started at %s, completed\n";
constexpr const char* kCollectionStoppedLine =
    "*\tData Collection started at %s, aborted by service shutdown\n";
// A collection that failed for any other reason must not read as a shutdown.
constexpr const char* kCollectionFailedLine =
    "*\tData Collection started at %s, failed - no reports written\n";
constexpr const char* kResultMailClass = "IPM.Note";

constexpr const char* kNoAddressesTrace = "MailResults no mail addresses specified";
constexpr const char* kNoSessionTrace = "MailResultsMAPI called with NULL session, aborting";
constexpr const char* kNoAddressesMapiTrace = "MailResultsMAPI no mail addresses specified, aborting";
constexpr const char* kSubjectTrace = "MailResultsMAPI: subject '%s' with %d attachments";
constexpr const char* kSubjectOnlyTrace = "MailResultsMAPI: subject '%s' with no attachments";
constexpr const char* kRecipientTrace = "Adding recipient '%s'";
constexpr const char* kAttachingTrace = "Attaching file '%s'";
constexpr const char* kFailedStepTrace = "MailResultsMAPI failed calling %s with error 0x%x";
constexpr const char* kReturningTrace = "SendMAPIMail returning %d";

// `pattern` must hold exactly one %s, which receives the formatted local time. Lines longer than
// 255 characters are cut by the buffer.
std::string lineWithTime(const char* pattern, std::int64_t time) {
  std::string when = FormatLongLocalTime(LocalTimeOfValue(time));
  char text[256];
  std::snprintf(text, sizeof text, pattern, when.c_str());
  return text;
}

// The text after the last '\' (or '/') of a path.
std::string fileNameOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Frees an address list and every row of it.
struct AddressListHold {
  LPADRLIST list = nullptr;
  ~AddressListHold() { FreePadrlist(list); }
};

// One recipient row per entry, each row its own MAPI buffer as ModifyRecipients wants.
HRESULT buildRecipients(const ResultMailAddresses& addresses, AddressListHold& hold) {
  // CbNewADRLIST gives the size of a list with this many entries, so the loop below can fill one
  // slot per address without growing it.
  SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(addresses.size())),
                                reinterpret_cast<LPVOID*>(&hold.list));
  if (FAILED(sc))
    return sc;
  // The count rises only as rows are added. If a later allocation fails, the holder then frees the
  // rows that exist and does not touch unset slots.
  hold.list->cEntries = 0;
  for (const auto& address : addresses) {
    Trace(4, kRecipientTrace, address->GetName().c_str());
    LPSPropValue row = nullptr;
    if (FAILED(sc = MAPIAllocateBuffer(4 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&row))))
      return sc;
    // The row joins the list before its strings are allocated, so from here on the holder frees it
    // even when one of the allocations below fails.
    ADRENTRY& entry = hold.list->aEntries[hold.list->cEntries++];
    entry.cValues = 4;
    entry.rgPropVals = row;
    row[0].ulPropTag = PR_DISPLAY_NAME;
    row[1].ulPropTag = PR_RECIPIENT_TYPE;
    row[1].Value.l = MAPI_TO;
    row[2].ulPropTag = PR_ADDRTYPE;
    row[3].ulPropTag = PR_ENTRYID;
    const ExchangeEntryId& id = address->GetEntryId();
    // MAPIAllocateMore ties each string to `row`, so freeing the row frees them too. The extra
    // byte is the terminator: an address type of "SMTP" takes 5 bytes.
    for (auto [value, text] : {std::pair{&row[0], &address->GetName()}, {&row[2], &address->Type}}) {
      if (FAILED(sc = MAPIAllocateMore(static_cast<ULONG>(text->size() + 1), row,
                                       reinterpret_cast<LPVOID*>(&value->Value.lpszA))))
        return sc;
      std::memcpy(value->Value.lpszA, text->c_str(), text->size() + 1);
    }
    row[3].Value.bin.cb = id.GetSize();
    // At least one byte is requested, so an empty entry identifier still has a valid pointer
    // beside its count of 0.
    if (FAILED(sc = MAPIAllocateMore(id.GetSize() ? id.GetSize() : 1, row,
                                     reinterpret_cast<LPVOID*>(&row[3].Value.bin.lpb))))
      return sc;
    if (id.GetSize())
      std::memcpy(row[3].Value.bin.lpb, id.GetBytes(), id.GetSize());
  }
  return S_OK;
}

// The steps of a send; each failure names the call that failed.
class ResultMailSend {
public:
  // The session pointer is only borrowed, with no reference added, so the caller must keep the
  // session open until send() returns.
  ResultMailSend(LPMAPISESSION session) : session_(session) {}
  int send(const ResultMailAddresses& addresses, const std::string& subject,
           const std::string& body, const std::vector<std::string>& attachmentPaths);

private:
  // True means stop. Warnings count as success here, so a step that returns a MAPI_W_ code lets
  // the send go on untraced.
  bool failed(const char* step, HRESULT hr) {
    if (SUCCEEDED(hr))
      return false;
    Trace(1, kFailedStepTrace, step, static_cast<unsigned>(hr));
    return true;
  }
  bool failedSet(const char* step, ExchangePropertyArray& props, IMAPIProp* object) {
    if (props.Set(object))
      return false;
    // Set can answer false while its stored result is not a failure code. E_FAIL then stands in,
    // because failed() would otherwise report success and the send would continue with properties
    // missing.
    HRESULT hr = props.GetSetResult();
    return failed(step, FAILED(hr) ? hr : E_FAIL);
  }
  bool openOutbox();
  bool attachFile(const std::string& path);

  LPMAPISESSION session_;
  // Members are destroyed in reverse order, so the message is released first, then its folder,
  // then the store that holds both.
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIFolder> outbox_;
  ComPtr<IMessage> message_;
};

bool ResultMailSend::openOutbox() {
  if (failed("HrOpenExchangePrivateStore", HrOpenExchangePrivateStore(session_, store_.put())))
    return false;
  LPSPropValue outboxId = nullptr;
  if (failed("HrGetOneProp for PR_IPM_OUTBOX_ENTRYID",
             HrGetOneProp(store_.get(), PR_IPM_OUTBOX_ENTRYID, &outboxId)))
    return false;
  // Takes over the property buffer that HrGetOneProp allocated, so every return below frees it.
  // The entry identifier passed to OpenEntry lies inside that buffer.
  platform::mapi::MapiBuffer<SPropValue> held(outboxId);
  ULONG type = 0;
  ComPtr<IUnknown> opened;
  if (failed("OpenEntry", store_->OpenEntry(outboxId->Value.bin.cb,
                                            reinterpret_cast<LPENTRYID>(outboxId->Value.bin.lpb),
                                            nullptr, MAPI_BEST_ACCESS, &type, opened.put())))
    return false;
  // The type is checked before the interface is asked for; any object but a folder is turned into
  // MAPI_E_INVALID_OBJECT. Both failures are traced under the same step name, so the code in the
  // trace tells them apart.
  if (failed("OpenEntry", type == MAPI_FOLDER ? opened.as(outbox_) : MAPI_E_INVALID_OBJECT))
    return false;
  return !failed("CreateMessage", outbox_->CreateMessage(nullptr, 0, message_.put()));
}

bool ResultMailSend::attachFile(const std::string& path) {
  Trace(4, kAttachingTrace, path.c_str());
  ULONG number = 0;
  ComPtr<IAttach> attach;
  if (failed("CreateAttach", message_->CreateAttach(nullptr, 0, &number, attach.put())))
    return false;
  {
    LONG method = ATTACH_BY_VALUE;
    // A rendering position of -1 tells mail clients that the attachment has no place within the
    // body text.
    LONG position = -1;
    // Only the last path component goes into the mail, so the recipient sees a file name and not
    // the server's folder.
    SString name = fileNameOf(path);
    ExchangePropertyArray props;
    ExchangeLongProperty methodProp(props, PR_ATTACH_METHOD, method);
    ExchangeLongProperty positionProp(props, PR_RENDERING_POSITION, position);
    ExchangeStringProperty fileNameProp(props, PR_ATTACH_FILENAME, name);
    ExchangeStringProperty displayNameProp(props, PR_DISPLAY_NAME, name);
    if (failedSet("Set for attachment", props, attach.get()))
      return false;
  }
  {
    // Both streams live in this inner block, so they are released before the attachment is saved
    // below.
    ComPtr<IStream> file;
    if (failed("OpenStreamOnFile",
               OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ,
                                const_cast<LPTSTR>(path.c_str()), nullptr, file.put())))
      return false;
    ComPtr<IStream> data;
    // The data property does not exist yet on a new attachment: MAPI_CREATE makes it and
    // MAPI_MODIFY allows writing to it.
    if (failed("OpenProperty",
               attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_CREATE | STGM_WRITE,
                                    MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<LPUNKNOWN*>(data.put()))))
      return false;
    // The file's size is the number of bytes CopyTo is asked for. STATFLAG_NONAME leaves out the
    // name, which would otherwise be an allocation to free.
    STATSTG stat{};
    if (failed("Stat for stream", file->Stat(&stat, STATFLAG_NONAME)))
      return false;
    if (failed("CopyTo for stream", file->CopyTo(data.get(), stat.cbSize, nullptr, nullptr)))
      return false;
  }
  // A new attachment becomes part of the message only once its own changes are saved, so this must
  // come before the submit.
  return !failed("SaveChanges for attachment", attach->SaveChanges(KEEP_OPEN_READONLY));
}

int ResultMailSend::send(const ResultMailAddresses& addresses, const std::string& subject,
                         const std::string& body,
                         const std::vector<std::string>& attachmentPaths) {
  if (!openOutbox())
    return 0;
  {
    SString subjectText = subject;
    SString bodyText = body;
    SString messageClass = kResultMailClass;
    // Asks for the message to be deleted once it has been sent, so result mails do not pile up in
    // the service's mailbox.
    LONG deleteAfterSubmit = TRUE;
    ExchangePropertyArray props;
    ExchangeStringProperty subjectProp(props, PR_SUBJECT, subjectText);
    ExchangeStringProperty bodyProp(props, PR_BODY, bodyText);
    ExchangeStringProperty classProp(props, PR_MESSAGE_CLASS, messageClass);
    ExchangeBoolProperty deleteProp(props, PR_DELETE_AFTER_SUBMIT, deleteAfterSubmit);
    if (failedSet("Set for message", props, message_.get()))
      return 0;
  }
  AddressListHold recipients;
  // A failure while building the list skips the call and is traced under the name ModifyRecipients
  // as well.
  HRESULT hr = buildRecipients(addresses, recipients);
  if (SUCCEEDED(hr))
    hr = message_->ModifyRecipients(MODRECIP_ADD, recipients.list);
  if (failed("ModifyRecipients", hr))
    return 0;
  // One file that cannot be attached gives up the whole mail; it is not sent with the remaining
  // files.
  for (const std::string& path : attachmentPaths)
    if (!attachFile(path))
      return 0;
  // SubmitMessage also saves the message, which is why there is no separate SaveChanges for it.
  return failed("SubmitMessage", message_->SubmitMessage(0)) ? 0 : 1;
}

} // namespace

// Each flag adds one line, compression first; with both false the body is just the opening.
std::string ResultMailBody(bool compression, bool dataCollection, const RunResults& results) {
  std::string body = kBodyOpening;
  if (compression)
    body += lineWithTime(results.compressionResult ? kCompressedLine : kPartiallyCompressedLine,
                         results.compressionStartTime);
  if (dataCollection) {
    const char* line = kCollectedLine;
    // The stopped flag counts only when the collection did not succeed. A successful result reads
    // as completed even if a stop was also recorded.
    if (!results.dataCollectionResult)
      line = results.dataCollectionStopped ? kCollectionStoppedLine : kCollectionFailedLine;
    body += lineWithTime(line, results.reportTime);
  }
  return body;
}

void MailResults(LPMAPISESSION session, bool compression, bool dataCollection,
                 const RunResults& results, const CSchedule& schedule) {
  if (schedule.Addresses.empty()) {
    Trace(1, kNoAddressesTrace);
    return;
  }
  std::vector<std::string> attachments;
  // The run log is attached only for a compression run, so a mail about data collection alone
  // carries no file even when a log path is set.
  if (compression && !results.runLogPath.empty())
    attachments.push_back(results.runLogPath);
  (void)MailResultsMAPI(session, schedule.Addresses, kResultMailSubject,
                        ResultMailBody(compression, dataCollection, results), attachments);
}

// Returns 1 once the message is submitted and 0 otherwise. MailResults drops this value, so for
// its callers a failed mail shows only in the trace.
int MailResultsMAPI(LPMAPISESSION session, const ResultMailAddresses& addresses,
                    const std::string& subject, const std::string& body,
                    const std::vector<std::string>& attachmentPaths) {
  if (!session) {
    Trace(1, kNoSessionTrace);
    return 0;
  }
  if (addresses.empty()) {
    Trace(1, kNoAddressesMapiTrace);
    return 0;
  }
  if (attachmentPaths.empty())
    Trace(1, kSubjectOnlyTrace, subject.c_str());
  else
    Trace(1, kSubjectTrace, subject.c_str(), static_cast<int>(attachmentPaths.size()));
  // The sender is a temporary: its message, folder and store are released at the end of this
  // statement, while the session is still in the caller's hands.
  int result = ResultMailSend(session).send(addresses, subject, body, attachmentPaths);
  Trace(4, kReturningTrace, result);
  return result;
}
