// server/MapiResultText.cpp - the MAPI result table and its text

#include "server/MapiResultText.h"

#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"

#include <cstdio>
#include <iterator>

namespace {

// Turns a MAPI result code into trace text in two layers. A constant table pairs each listed code
// with its symbol and a short description, which is empty for some rows. The lookup copies name
// and description out of that table, and the formatter may then swap the description for the error
// record of the object that failed. Nothing here changes shared state, and each MAPI buffer or
// interface obtained along the way is given back inside the helper that asked for it.
struct MapiResultRow {
  HRESULT code;
  const char* name;
  const char* description;
};

// The # operator takes the argument as it is spelled, before macro expansion, so the name column
// holds "MAPI_E_BUSY" and not its number. Passing rows through a second macro would expand the
// code first and lose that spelling.
#define MAPI_ROW(code, text) {code, #code, text}

// An empty description means the symbol alone has to identify the result. Such a row still
// matches, so the name appears in the trace with nothing after it unless the object supplies its
// own text.
constexpr MapiResultRow kMapiResults[] = {
    MAPI_ROW(MAPI_E_CALL_FAILED, "The call failed for an unspecified reason"),
    MAPI_ROW(MAPI_E_NOT_ENOUGH_MEMORY, "There was not enough memory to complete the call"),
    MAPI_ROW(MAPI_E_INVALID_PARAMETER, "A parameter passed to the call was not valid"),
    MAPI_ROW(MAPI_E_INTERFACE_NOT_SUPPORTED, "The object does not offer the interface asked for"),
    MAPI_ROW(MAPI_E_NO_ACCESS, "The caller has no right to the object or the operation"),
    MAPI_ROW(MAPI_E_NO_SUPPORT, "The object does not support the operation"),
    MAPI_ROW(MAPI_E_BAD_CHARWIDTH, "The character width asked for is not supported"),
    MAPI_ROW(MAPI_E_STRING_TOO_LONG, ""),
    MAPI_ROW(MAPI_E_UNKNOWN_FLAGS, "The call was given flags it does not know"),
    MAPI_ROW(MAPI_E_INVALID_ENTRYID, "The entry identifier is not valid"),
    MAPI_ROW(MAPI_E_INVALID_OBJECT, ""),
    MAPI_ROW(MAPI_E_OBJECT_CHANGED, "The object was changed by someone else since it was opened"),
    MAPI_ROW(MAPI_E_OBJECT_DELETED, "The object has been deleted"),
    MAPI_ROW(MAPI_E_BUSY, "The server or the object is busy"),
    MAPI_ROW(MAPI_E_NOT_ENOUGH_DISK, "There is not enough disk space to complete the call"),
    MAPI_ROW(MAPI_E_NOT_ENOUGH_RESOURCES, "There were not enough system resources to complete the call"),
    MAPI_ROW(MAPI_E_NOT_FOUND, "The requested object does not exist"),
    MAPI_ROW(MAPI_E_VERSION, ""),
    MAPI_ROW(MAPI_E_LOGON_FAILED, "The logon to the profile or the mailbox failed"),
    MAPI_ROW(MAPI_E_SESSION_LIMIT, "No more sessions can be opened"),
    MAPI_ROW(MAPI_E_USER_CANCEL, "The user cancelled the operation"),
    MAPI_ROW(MAPI_E_UNABLE_TO_ABORT, "The operation could not be stopped"),
    MAPI_ROW(MAPI_E_NETWORK_ERROR, "The server could not be reached over the network"),
    MAPI_ROW(MAPI_E_DISK_ERROR, "A disk error occurred"),
    MAPI_ROW(MAPI_E_TOO_COMPLEX, "The restriction or sort order is too complex"),
    MAPI_ROW(MAPI_E_BAD_COLUMN, ""),
    MAPI_ROW(MAPI_E_EXTENDED_ERROR, ""),
    MAPI_ROW(MAPI_E_COMPUTED, "The property is computed and cannot be changed"),
    MAPI_ROW(MAPI_E_CORRUPT_DATA, ""),
    MAPI_ROW(MAPI_E_UNCONFIGURED, "The message service is not configured"),
    MAPI_ROW(MAPI_E_FAILONEPROVIDER, "One of the service providers failed"),
    MAPI_ROW(MAPI_E_UNKNOWN_CPID, "The code page is not supported"),
    MAPI_ROW(MAPI_E_UNKNOWN_LCID, "The locale is not supported"),
    MAPI_ROW(MAPI_E_PASSWORD_CHANGE_REQUIRED, ""),
    MAPI_ROW(MAPI_E_PASSWORD_EXPIRED, ""),
    MAPI_ROW(MAPI_E_INVALID_WORKSTATION_ACCOUNT, ""),
    MAPI_ROW(MAPI_E_INVALID_ACCESS_TIME, ""),
    MAPI_ROW(MAPI_E_ACCOUNT_DISABLED, ""),
    MAPI_ROW(MAPI_E_END_OF_SESSION, ""),
    MAPI_ROW(MAPI_E_UNKNOWN_ENTRYID, "The entry identifier belongs to no known provider"),
    MAPI_ROW(MAPI_E_MISSING_REQUIRED_COLUMN, "A column the call needs is missing"),
    MAPI_ROW(MAPI_W_NO_SERVICE, ""),
    MAPI_ROW(MAPI_E_BAD_VALUE, ""),
    MAPI_ROW(MAPI_E_INVALID_TYPE, "The property type is not valid"),
    MAPI_ROW(MAPI_E_TYPE_NO_SUPPORT, ""),
    MAPI_ROW(MAPI_E_UNEXPECTED_TYPE, "The property type is not the one expected"),
    MAPI_ROW(MAPI_E_TOO_BIG, "The property or the operation is too big"),
    MAPI_ROW(MAPI_E_DECLINE_COPY, "The provider declined to copy the object"),
    MAPI_ROW(MAPI_E_UNEXPECTED_ID, ""),
    MAPI_ROW(MAPI_W_ERRORS_RETURNED, ""),
    MAPI_ROW(MAPI_E_UNABLE_TO_COMPLETE, "The operation could not be completed"),
    MAPI_ROW(MAPI_E_TIMEOUT, "The operation did not complete in the time allowed"),
    MAPI_ROW(MAPI_E_TABLE_EMPTY, ""),
    MAPI_ROW(MAPI_E_TABLE_TOO_BIG, "The table holds too many rows for the operation"),
    MAPI_ROW(MAPI_E_INVALID_BOOKMARK, "The table bookmark is not valid"),
    MAPI_ROW(MAPI_W_POSITION_CHANGED, "The table position changed"),
    MAPI_ROW(MAPI_W_APPROX_COUNT, "The row count is an estimate"),
    MAPI_ROW(MAPI_E_WAIT, "The operation must wait"),
    MAPI_ROW(MAPI_E_CANCEL, ""),
    MAPI_ROW(MAPI_E_NOT_ME, "The provider does not handle this request"),
    MAPI_ROW(MAPI_W_CANCEL_MESSAGE, "The message was cancelled"),
    MAPI_ROW(MAPI_E_CORRUPT_STORE, ""),
    MAPI_ROW(MAPI_E_NOT_IN_QUEUE, ""),
    MAPI_ROW(MAPI_E_NO_SUPPRESS, ""),
    MAPI_ROW(MAPI_E_COLLISION, "An object of that name already exists"),
    MAPI_ROW(MAPI_E_NOT_INITIALIZED, "MAPI has not been initialised"),
    MAPI_ROW(MAPI_E_NON_STANDARD, ""),
    MAPI_ROW(MAPI_E_NO_RECIPIENTS, "The message has no recipients"),
    MAPI_ROW(MAPI_E_SUBMITTED, ""),
    MAPI_ROW(MAPI_E_HAS_FOLDERS, "The folder still holds subfolders"),
    MAPI_ROW(MAPI_E_HAS_MESSAGES, "The folder still holds messages"),
    MAPI_ROW(MAPI_E_FOLDER_CYCLE, "The folder would be moved or copied into itself"),
    MAPI_ROW(MAPI_W_PARTIAL_COMPLETION, "The operation completed only in part"),
    MAPI_ROW(MAPI_E_AMBIGUOUS_RECIP, "The recipient name fits more than one entry"),
};

#undef MAPI_ROW

// Adding or removing a row stops the build until this count is changed with it. The check covers
// the number of rows only; it does not notice two rows with the same code.
static_assert(std::size(kMapiResults) == 74, "the table has one row per MAPI result it names");

// Both formats take the same three arguments in the same order: the code as unsigned, the name,
// the description. The formatter passes one argument list to whichever is chosen, so a change to
// the conversions in one must be made in the other.
constexpr const char* kResultFormat = "returned MAPI 0x%x(%s) %s";
constexpr const char* kCriticalResultFormat = "returned the critical error MAPI 0x%x(%s) %s";

// The object's own error record for `code` as "<component>:<text>"; empty when it has none.
std::string objectErrorText(HRESULT code, IUnknown* object) {
  LPMAPIPROP prop = nullptr;
  // An object without IMAPIProp is an ordinary case: the empty answer makes the caller keep the
  // table's description.
  if (FAILED(object->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&prop))) || !prop)
    return {};
  std::string text;
  LPMAPIERROR error = nullptr;
  // GetLastError may succeed and still hand back no record, so the pointer is tested as well as
  // the result. The zero flags ask for 8-bit strings, which is what the std::string built below
  // needs.
  if (prop->GetLastError(code, 0, &error) == S_OK && error) {
    // Either member may be null and then counts as empty text. The colon is added regardless, so a
    // record with neither gives ":", which is not empty and does replace the table's description.
    text = std::string(error->lpszComponent ? error->lpszComponent : "") + ":" +
           (error->lpszError ? error->lpszError : "");
    // The component and error strings belong to the record's allocation, so they are copied into
    // `text` before this one call frees them all.
    MAPIFreeBuffer(error);
  }
  // Gives back the reference that QueryInterface added; the caller's own reference to `object` is
  // untouched.
  prop->Release();
  return text;
}

} // namespace

void LookupMapiResultName(HRESULT code, std::string& name, std::string& description) {
  // Clearing first is what makes an unlisted code come back as two empty strings instead of the
  // caller's previous values.
  name.clear();
  description.clear();
  // The scan runs to the end without stopping at a match, so if two rows shared a code the later
  // one would win.
  for (const MapiResultRow& row : kMapiResults) {
    if (row.code == code) {
      name = row.name;
      description = row.description;
    }
  }
}

std::string FormatMapiResult(HRESULT code, bool critical, IUnknown* object) {
  std::string name;
  std::string description;
  LookupMapiResultName(code, name, description);
  // `code` should be the result of the latest failed call on this object, since the record asked
  // for describes that error. A null object goes straight to formatting with the table's text.
  if (object) {
    std::string own = objectErrorText(code, object);
    if (!own.empty())
      description = own;
  }
  const char* format = critical ? kCriticalResultFormat : kResultFormat;
  // The first pass writes nothing and only measures, because an object's error text has no fixed
  // limit. MAPI_E_NOT_FOUND without an object gives "returned MAPI 0x8004010f(MAPI_E_NOT_FOUND)
  // The requested object does not exist", 78 characters.
  int length = std::snprintf(nullptr, 0, format, static_cast<unsigned>(code), name.c_str(),
                             description.c_str());
  // A negative length reports a formatting error and becomes an empty string instead of a huge
  // size.
  std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
  // The extra one is for the terminator, which lands on the null that std::string already keeps
  // behind its last character. With 78 characters the limit passed is 79; passing 78 would cut off
  // the last letter.
  std::snprintf(text.data(), text.size() + 1, format, static_cast<unsigned>(code), name.c_str(),
                description.c_str());
  return text;
}
