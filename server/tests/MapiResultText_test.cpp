// server/tests/MapiResultText_test.cpp - names, descriptions and the object's own error text

#include "server/MapiResultText.h"

#include "platform/com/object.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each expected string is compared whole, so the lower-case hex without padding (0x40380, 0x0),
// the parentheses and the closing blank are all fixed by this table. The null third argument
// leaves no object to ask for its own error text, so a description can come from the table alone.
TEST(MapiResultText, CodesOfTheTableAndOutsideIt) {
  struct Case {
    HRESULT code;
    // Changes only the lead-in, "returned" to "returned the critical error"; the first two rows
    // use the same code to show that the rest stays equal.
    bool critical;
    const char* want;
  } cases[] = {
      {MAPI_E_NOT_FOUND, false,
       "returned MAPI 0x8004010f(MAPI_E_NOT_FOUND) The requested object does not exist"},
      {MAPI_E_NOT_FOUND, true,
       "returned the critical error MAPI 0x8004010f(MAPI_E_NOT_FOUND) The requested object "
       "does not exist"},
      // A row without a description ends in the blank.
      {MAPI_E_CORRUPT_STORE, false, "returned MAPI 0x80040600(MAPI_E_CORRUPT_STORE) "},
      // A warning (success severity) is in the table too.
      {MAPI_W_ERRORS_RETURNED, false, "returned MAPI 0x40380(MAPI_W_ERRORS_RETURNED) "},
      // Codes MAPI shares with COM keep their MAPI name.
      {E_FAIL, false, "returned MAPI 0x80004005(MAPI_E_CALL_FAILED) The call failed for an "
                      "unspecified reason"},
      // Outside the table: empty parentheses and a final blank.
      {static_cast<HRESULT>(0x80041234), false, "returned MAPI 0x80041234() "},
      {S_OK, false, "returned MAPI 0x0() "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatMapiResult(c.code, c.critical, nullptr), c.want);
}

TEST(MapiResultText, LookupFillsBothOrNeither) {
  // Both strings start non-empty, and the second lookup reuses what the first one filled. A lookup
  // that left its outputs alone for an unknown code would therefore fail here.
  std::string name = "stale", description = "stale";
  LookupMapiResultName(MAPI_E_AMBIGUOUS_RECIP, name, description);
  EXPECT_EQ(name, "MAPI_E_AMBIGUOUS_RECIP");
  EXPECT_FALSE(description.empty());
  LookupMapiResultName(static_cast<HRESULT>(0x80049999), name, description);
  EXPECT_EQ(name, "");
  EXPECT_EQ(description, "");
}

// An object whose GetLastError gives a record, fails, or gives none, as asked.
class ErrorSource final : public platform::com::ComObject<ErrorSource, IMAPIProp> {
public:
  // Fails pairs an error code with a null record, while NoRecord pairs S_OK with a null record.
  // The formatter therefore has to look at the pointer as well as the result before it reads the
  // record.
  enum class Answer { Record, Fails, NoRecord };
  explicit ErrorSource(Answer answer) : answer_(answer) {}
  STDMETHODIMP GetLastError(HRESULT, ULONG flags, LPMAPIERROR* error) override {
    // Without MAPI_UNICODE in the flags the record's strings are 8-bit, which is what copy()
    // writes.
    EXPECT_EQ(flags, 0u);
    *error = nullptr;
    if (answer_ == Answer::Fails)
      return MAPI_E_CALL_FAILED;
    if (answer_ == Answer::NoRecord)
      return S_OK;
    // The record is the parent of both strings below, so one MAPIFreeBuffer on it releases all
    // three blocks.
    MAPIAllocateBuffer(sizeof(MAPIERROR), reinterpret_cast<void**>(error));
    (*error)->lpszComponent = copy("Store", *error);
    (*error)->lpszError = copy("mailbox is locked", *error);
    return S_OK;
  }
  // From here on the methods only complete IMAPIProp so that the class can be instantiated;
  // GetLastError alone has behaviour.
  STDMETHODIMP SaveChanges(ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPropList(ULONG, LPSPropTagArray*) override { return E_NOTIMPL; }
  STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override { return E_NOTIMPL; }
  STDMETHODIMP SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override { return E_NOTIMPL; }
  STDMETHODIMP DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                      ULONG, LPSPropProblemArray*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                         LPSPropProblemArray*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override {
    return E_NOTIMPL;
  }

private:
  static LPTSTR copy(const char* text, void* parent) {
    void* out = nullptr;
    // The extra byte holds the terminating null, so "Store" takes 6 bytes. The block is chained to
    // the parent and must not be freed by itself.
    MAPIAllocateMore(static_cast<ULONG>(std::strlen(text) + 1), parent, &out);
    std::strcpy(static_cast<char*>(out), text);
    return static_cast<LPTSTR>(out);
  }
  Answer answer_;
};

// The code is the same in each row, so only the object's answer can change the text. A record
// gives component, colon and error, here "Store:mailbox is locked"; the other two answers fall
// back to the table's description.
TEST(MapiResultText, TheObjectsOwnErrorRecordReplacesTheDescription) {
  struct Case {
    ErrorSource::Answer answer;
    const char* want;
  } cases[] = {
      {ErrorSource::Answer::Record, "returned MAPI 0x80040111(MAPI_E_LOGON_FAILED) Store:mailbox is locked"},
      {ErrorSource::Answer::Fails, "returned MAPI 0x80040111(MAPI_E_LOGON_FAILED) The logon to the "
                                   "profile or the mailbox failed"},
      {ErrorSource::Answer::NoRecord, "returned MAPI 0x80040111(MAPI_E_LOGON_FAILED) The logon to "
                                      "the profile or the mailbox failed"},
  };
  for (const Case& c : cases) {
    auto* source = new ErrorSource(c.answer);
    // The test holds its own reference, so the object outlives the call and its count can be
    // checked afterwards.
    source->AddRef();
    EXPECT_EQ(FormatMapiResult(MAPI_E_LOGON_FAILED, false, source->unknown()), c.want);
    // Release returns the remaining count: zero means the test's reference was the last one.
    EXPECT_EQ(source->Release(), 0u) << "the property interface was released";
  }
}

} // namespace
