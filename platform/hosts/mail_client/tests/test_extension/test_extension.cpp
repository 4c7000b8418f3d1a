// platform/hosts/mail_client/tests/test_extension/test_extension.cpp - an extension that records
//
// Each call the host makes is appended as one line to the file MAIL_CLIENT_TEST_LOG
// names: "<instance> <call> [detail]", instance A from ExchEntryPoint and B from
// ExchEntryPoint1. MAIL_CLIENT_TEST_MODE holds blank-separated words that change the
// answers: "claim-read" (OnReadPattFromSzFile writes "extension data" into the
// attachment and answers S_OK), "claim-write" (OnWritePattToSzFile writes "extension
// wrote" into the file, S_OK), "abort-write" (OnWriteComplete answers E_ABORT),
// "stop-open" (OnOpenSzFile answers S_OK), "refuse-<n>" (Install answers S_FALSE in
// context n). Install also reads the client's Application.Version by automation.

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/mapi/exchext.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using platform::com::ComPtr;

// Gives a host two recording extension objects through exported entry points and a table that
// names them. Both are of one class and differ only in the letter they write. The log path and the
// mode words are read from the environment at each use, so a change takes effect at the next call.
// Methods with no mode word of their own just log; the others log first and then choose their
// answer, so a refused or claimed call still leaves its line. Subject and version are read back
// through the callback the host passes in.
bool modeHas(const std::string &word) {
  const char *mode = std::getenv("MAIL_CLIENT_TEST_MODE");
  std::istringstream words(mode ? mode : "");
  // Whole words are compared, so "refuse-1" is not found in "refuse-10". An unset variable counts
  // as no words.
  for (std::string w; words >> w;)
    if (w == word)
      return true;
  return false;
}

// Tells two cases apart in the log: "(none)" when the callback gives no object, "(no subject)"
// when the object has no readable subject.
std::string subjectOf(IExchExtCallback *callback) {
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIProp> object;
  if (FAILED(callback->GetObject(store.put(), object.put())) || !object)
    return "(none)";
  SPropTagArray tags{1, {PR_SUBJECT}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  std::string subject = "(no subject)";
  // GetProps can succeed overall and still return an error entry in place of a missing property.
  // The tag then differs, and reading the string member would be wrong.
  if (SUCCEEDED(object->GetProps(&tags, 0, &count, &values)) && values &&
      values[0].ulPropTag == PR_SUBJECT)
    subject = values[0].Value.lpszA;
  // Freed only after the text was copied into the string; MAPIFreeBuffer accepts null, so the
  // failure path needs no check.
  MAPIFreeBuffer(values);
  return subject;
}

// Goes from the callback to its Outlook interface, then to the item, its Application and that
// object's Version. A failure at any step gives "none", so Install can still write its line.
std::string clientVersion(IExchExtCallback *callback) {
  ComPtr<IOutlookExtCallback> outlook;
  if (FAILED(callback->QueryInterface(IID_IOutlookExtCallback, outlook.putVoid())))
    return "none";
  ComPtr<IUnknown> object;
  ComPtr<IDispatch> item;
  if (FAILED(outlook->GetObject(object.put())) || FAILED(object.as(item)))
    return "none";
  // Late-bound property read: the name is turned into a dispatch id, which is then invoked without
  // arguments. The cast is needed because GetIDsOfNames takes non-const names.
  auto get = [](IDispatch *target, const char16_t *name, VARIANT *out) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return SUCCEEDED(target->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) &&
           SUCCEEDED(target->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, out, nullptr,
                                    nullptr));
  };
  platform::com::Variant application, version;
  // The order matters: the type is checked before pdispVal is used, and application must stay
  // alive while Version is read from it.
  if (!get(item.get(), u"Application", &application) || application.vt != VT_DISPATCH ||
      !get(application.pdispVal, u"Version", &version) || version.vt != VT_BSTR)
    return "none";
  return platform::com::wideToUtf8(version.bstrVal);
}

// One object carries all four interfaces, so lines from message, attachment and session events of
// one instance share its letter.
class TestExtension
    : public platform::com::ComObject<TestExtension, IExchExt, IExchExtMessageEvents,
                                      IExchExtAttachedFileEvents, IExchExtSessionEvents> {
public:
  explicit TestExtension(char instance) : instance_(instance) {}

  // The context is written in decimal and the build in hex: context 6 with build 0x1a2b and no
  // version gives "6 build 1a2b version none". The build starts at 0 in case the callback does not
  // fill it.
  STDMETHODIMP Install(LPEXCHEXTCALLBACK callback, ULONG context, ULONG) override {
    ULONG build = 0;
    callback->GetVersion(&build, EECBGV_GETBUILDVERSION);
    std::ostringstream detail;
    detail << context << " build " << std::hex << build << std::dec << " version "
           << clientVersion(callback);
    log("Install", detail.str());
    return modeHas("refuse-" + std::to_string(context)) ? S_FALSE : S_OK;
  }
  STDMETHODIMP OnRead(LPEXCHEXTCALLBACK callback) override {
    log("OnRead", subjectOf(callback));
    return S_FALSE;
  }
  STDMETHODIMP OnReadComplete(LPEXCHEXTCALLBACK, ULONG) override { return log("OnReadComplete"); }
  STDMETHODIMP OnWrite(LPEXCHEXTCALLBACK) override { return log("OnWrite"); }
  STDMETHODIMP OnWriteComplete(LPEXCHEXTCALLBACK callback, ULONG) override {
    log("OnWriteComplete", subjectOf(callback));
    return modeHas("abort-write") ? E_ABORT : S_FALSE;
  }
  STDMETHODIMP OnCheckNames(LPEXCHEXTCALLBACK) override { return log("OnCheckNames"); }
  STDMETHODIMP OnCheckNamesComplete(LPEXCHEXTCALLBACK, ULONG) override {
    return log("OnCheckNamesComplete");
  }
  STDMETHODIMP OnSubmit(LPEXCHEXTCALLBACK) override { return log("OnSubmit"); }
  STDMETHODIMP_(void) OnSubmitComplete(LPEXCHEXTCALLBACK, ULONG flags) override {
    log("OnSubmitComplete", std::to_string(flags));
  }
  // S_OK tells the host that the attachment's data is already in place; S_FALSE leaves the reading
  // to the host. That is also the answer when the stream cannot be opened.
  STDMETHODIMP OnReadPattFromSzFile(LPATTACH attachment, LPTSTR file, ULONG) override {
    log("OnReadPattFromSzFile", file);
    if (!modeHas("claim-read"))
      return S_FALSE;
    ComPtr<IStream> stream;
    if (FAILED(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                        MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN *>(stream.put()))))
      return S_FALSE;
    const char data[] = "extension data";
    ULONG written = 0;
    // The size less one leaves out the literal's NUL, so 14 bytes are written.
    stream->Write(data, sizeof data - 1, &written);
    stream->Commit(0);
    return S_OK;
  }
  STDMETHODIMP OnWritePattToSzFile(LPATTACH, LPTSTR file, ULONG) override {
    log("OnWritePattToSzFile", file);
    if (!modeHas("claim-write"))
      return S_FALSE;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // host sees S_OK. Existing content is replaced.
    std::ofstream(file, std::ios::binary) << "extension wrote";
    return S_OK;
  }
  STDMETHODIMP QueryDisallowOpenPatt(LPATTACH) override { return log("QueryDisallowOpenPatt"); }
  STDMETHODIMP OnOpenPatt(LPATTACH) override { return log("OnOpenPatt"); }
  STDMETHODIMP OnOpenSzFile(LPTSTR file, ULONG) override {
    log("OnOpenSzFile", file);
    return modeHas("stop-open") ? S_OK : S_FALSE;
  }
  STDMETHODIMP OnDelivery(LPEXCHEXTCALLBACK callback) override {
    return log("OnDelivery", subjectOf(callback));
  }

private:
  // Opens the file in append mode for each line, so both instances can share it and lines stand in
  // call order. Without a log path nothing is written. It returns S_FALSE, the answer for "not
  // handled", so a method can log and decline in one statement.
  HRESULT log(const char *call, const std::string &detail = {}) {
    if (const char *path = std::getenv("MAIL_CLIENT_TEST_LOG"))
      std::ofstream(path, std::ios::app) << instance_ << " " << call
                                         << (detail.empty() ? "" : " " + detail) << "\n";
    return S_FALSE;
  }
  char instance_;
};

// detach hands the object's reference to the caller, who must release it.
LPEXCHEXT make(char instance) {
  return platform::com::makeObject<TestExtension, IExchExt>(instance).detach();
}

} // namespace

// C linkage keeps the name unmangled and default visibility keeps it exported, so a lookup by name
// finds it.
extern "C" __attribute__((visibility("default"))) LPEXCHEXT ExchEntryPoint() { return make('A'); }
extern "C" __attribute__((visibility("default"))) LPEXCHEXT ExchEntryPoint1() { return make('B'); }
// Pairs each ordinal with its export's name, for looking up an entry point by number; the entry
// with the null name ends the table. Written directly after extern "C", the const array has
// external linkage, which a plain const at this scope would not.
extern "C" __attribute__((visibility("default")))
const EXCHEXT_EXPORT_ORDINAL ExchExtExportOrdinals[] = {
    {1, "ExchEntryPoint"}, {2, "ExchEntryPoint1"}, {0, nullptr}};
