// platform/mapi/mapi_error.cpp - the table of MAPI result names and texts

#include "platform/mapi/mapi_error.h"

namespace platform::mapi {
namespace {

// One row of the table below. The views refer to string literals, which last as long as the
// program, so they can be handed out without copying.
struct ErrorEntry {
  // The lookup key, compared as a whole value; the severity and facility bits are not looked at
  // separately.
  HRESULT code;
  // The constant's spelling, for logs and for searching the source.
  std::string_view name;
  // A short English sentence without a closing full stop, so a caller can place it inside a longer
  // message.
  std::string_view text;
};

// The search takes the first match, so order matters only where two constants have the same value.
// MAPI defines several of its codes as equal to COM ones, for example MAPI_E_NOT_ENOUGH_MEMORY as
// E_OUTOFMEMORY, and such a code is reported under the MAPI name listed here. A row added later
// for the same number would not be reached. Success codes (S_OK and the MAPI_W_ warnings) are
// listed too, so finding a row does not mean that the call failed.
constexpr ErrorEntry kErrors[] = {
    {S_OK, "S_OK", "The operation succeeded"},
    {MAPI_E_CALL_FAILED, "MAPI_E_CALL_FAILED", "The call failed for an unspecified reason"},
    {MAPI_E_NOT_ENOUGH_MEMORY, "MAPI_E_NOT_ENOUGH_MEMORY", "There is not enough memory"},
    {MAPI_E_INVALID_PARAMETER, "MAPI_E_INVALID_PARAMETER", "A parameter is not valid"},
    {MAPI_E_INTERFACE_NOT_SUPPORTED, "MAPI_E_INTERFACE_NOT_SUPPORTED",
     "The object does not offer the requested interface"},
    {MAPI_E_NO_ACCESS, "MAPI_E_NO_ACCESS", "The caller may not do this to the object"},
    {MAPI_E_NO_SUPPORT, "MAPI_E_NO_SUPPORT", "The object does not support this operation"},
    {MAPI_E_BAD_CHARWIDTH, "MAPI_E_BAD_CHARWIDTH", "The string form asked for is not offered"},
    {MAPI_E_STRING_TOO_LONG, "MAPI_E_STRING_TOO_LONG", "A string is too long"},
    {MAPI_E_UNKNOWN_FLAGS, "MAPI_E_UNKNOWN_FLAGS", "A flag is not known to the object"},
    {MAPI_E_INVALID_ENTRYID, "MAPI_E_INVALID_ENTRYID", "The entry identifier is not valid"},
    {MAPI_E_INVALID_OBJECT, "MAPI_E_INVALID_OBJECT", "The object can no longer be used"},
    {MAPI_E_OBJECT_CHANGED, "MAPI_E_OBJECT_CHANGED",
     "The object was changed by someone else since it was opened"},
    {MAPI_E_OBJECT_DELETED, "MAPI_E_OBJECT_DELETED", "The object was deleted"},
    {MAPI_E_BUSY, "MAPI_E_BUSY", "The store is busy"},
    {MAPI_E_NOT_ENOUGH_DISK, "MAPI_E_NOT_ENOUGH_DISK", "There is not enough disk space"},
    {MAPI_E_NOT_ENOUGH_RESOURCES, "MAPI_E_NOT_ENOUGH_RESOURCES",
     "There are not enough system resources"},
    {MAPI_E_NOT_FOUND, "MAPI_E_NOT_FOUND", "The requested object does not exist"},
    {MAPI_E_VERSION, "MAPI_E_VERSION", "The version is not supported"},
    {MAPI_E_LOGON_FAILED, "MAPI_E_LOGON_FAILED", "The logon failed"},
    {MAPI_E_SESSION_LIMIT, "MAPI_E_SESSION_LIMIT", "No more sessions can be opened"},
    {MAPI_E_USER_CANCEL, "MAPI_E_USER_CANCEL", "The user cancelled the operation"},
    {MAPI_E_UNABLE_TO_ABORT, "MAPI_E_UNABLE_TO_ABORT", "The operation cannot be stopped"},
    {MAPI_E_NETWORK_ERROR, "MAPI_E_NETWORK_ERROR", "The server could not be reached"},
    {MAPI_E_DISK_ERROR, "MAPI_E_DISK_ERROR", "The store could not be read or written"},
    {MAPI_E_TOO_COMPLEX, "MAPI_E_TOO_COMPLEX", "The request is too complex"},
    {MAPI_E_BAD_COLUMN, "MAPI_E_BAD_COLUMN", "A column is not valid"},
    {MAPI_E_EXTENDED_ERROR, "MAPI_E_EXTENDED_ERROR", "An extended error occurred"},
    {MAPI_E_COMPUTED, "MAPI_E_COMPUTED", "The property is computed and cannot be changed"},
    {MAPI_E_CORRUPT_DATA, "MAPI_E_CORRUPT_DATA", "The stored data is damaged"},
    {MAPI_E_UNCONFIGURED, "MAPI_E_UNCONFIGURED", "The service is not configured"},
    {MAPI_E_FAILONEPROVIDER, "MAPI_E_FAILONEPROVIDER", "One of the providers failed"},
    {MAPI_E_UNKNOWN_CPID, "MAPI_E_UNKNOWN_CPID", "The code page is not known"},
    {MAPI_E_UNKNOWN_LCID, "MAPI_E_UNKNOWN_LCID", "The locale is not known"},
    {MAPI_E_PASSWORD_CHANGE_REQUIRED, "MAPI_E_PASSWORD_CHANGE_REQUIRED",
     "The password must be changed"},
    {MAPI_E_PASSWORD_EXPIRED, "MAPI_E_PASSWORD_EXPIRED", "The password has expired"},
    {MAPI_E_INVALID_WORKSTATION_ACCOUNT, "MAPI_E_INVALID_WORKSTATION_ACCOUNT",
     "The workstation account is not valid"},
    {MAPI_E_INVALID_ACCESS_TIME, "MAPI_E_INVALID_ACCESS_TIME",
     "The account may not log on at this time"},
    {MAPI_E_ACCOUNT_DISABLED, "MAPI_E_ACCOUNT_DISABLED", "The account is disabled"},
    {MAPI_E_END_OF_SESSION, "MAPI_E_END_OF_SESSION", "The session has ended"},
    {MAPI_E_UNKNOWN_ENTRYID, "MAPI_E_UNKNOWN_ENTRYID",
     "The entry identifier belongs to no known provider"},
    {MAPI_E_MISSING_REQUIRED_COLUMN, "MAPI_E_MISSING_REQUIRED_COLUMN",
     "A required column is missing"},
    {MAPI_W_NO_SERVICE, "MAPI_W_NO_SERVICE", "A service could not be started"},
    {MAPI_E_BAD_VALUE, "MAPI_E_BAD_VALUE", "A property value is not valid"},
    {MAPI_E_INVALID_TYPE, "MAPI_E_INVALID_TYPE", "The property type is not valid"},
    {MAPI_E_TYPE_NO_SUPPORT, "MAPI_E_TYPE_NO_SUPPORT", "The property type is not supported"},
    {MAPI_E_UNEXPECTED_TYPE, "MAPI_E_UNEXPECTED_TYPE",
     "The property type is not the one expected"},
    {MAPI_E_TOO_BIG, "MAPI_E_TOO_BIG", "The value is too large"},
    {MAPI_E_DECLINE_COPY, "MAPI_E_DECLINE_COPY", "The provider declined to copy"},
    {MAPI_E_UNEXPECTED_ID, "MAPI_E_UNEXPECTED_ID", "The property identifier is not expected"},
    {MAPI_W_ERRORS_RETURNED, "MAPI_W_ERRORS_RETURNED",
     "Some properties could not be returned and carry error values"},
    {MAPI_E_UNABLE_TO_COMPLETE, "MAPI_E_UNABLE_TO_COMPLETE", "The operation cannot be completed"},
    {MAPI_E_TIMEOUT, "MAPI_E_TIMEOUT", "The operation timed out"},
    {MAPI_E_TABLE_EMPTY, "MAPI_E_TABLE_EMPTY", "The table is empty"},
    {MAPI_E_TABLE_TOO_BIG, "MAPI_E_TABLE_TOO_BIG", "The table is too large"},
    {MAPI_E_INVALID_BOOKMARK, "MAPI_E_INVALID_BOOKMARK", "The bookmark is not valid"},
    {MAPI_W_POSITION_CHANGED, "MAPI_W_POSITION_CHANGED", "The bookmark's row is gone"},
    {MAPI_W_APPROX_COUNT, "MAPI_W_APPROX_COUNT", "The count is approximate"},
    {MAPI_E_WAIT, "MAPI_E_WAIT", "The wait timed out"},
    {MAPI_E_CANCEL, "MAPI_E_CANCEL", "The operation was cancelled"},
    {MAPI_E_NOT_ME, "MAPI_E_NOT_ME", "The message is not for this provider"},
    {MAPI_W_CANCEL_MESSAGE, "MAPI_W_CANCEL_MESSAGE", "The message was cancelled"},
    {MAPI_E_CORRUPT_STORE, "MAPI_E_CORRUPT_STORE", "The message store is damaged"},
    {MAPI_E_NOT_IN_QUEUE, "MAPI_E_NOT_IN_QUEUE", "The message is not in the outgoing queue"},
    {MAPI_E_NO_SUPPRESS, "MAPI_E_NO_SUPPRESS", "Read reports cannot be suppressed"},
    {MAPI_E_COLLISION, "MAPI_E_COLLISION", "An object of that name already exists"},
    {MAPI_E_NOT_INITIALIZED, "MAPI_E_NOT_INITIALIZED", "MAPI has not been initialised"},
    {MAPI_E_NON_STANDARD, "MAPI_E_NON_STANDARD", "A non-standard error occurred"},
    {MAPI_E_NO_RECIPIENTS, "MAPI_E_NO_RECIPIENTS", "The message has no recipients"},
    {MAPI_E_SUBMITTED, "MAPI_E_SUBMITTED", "The message has already been submitted"},
    {MAPI_E_HAS_FOLDERS, "MAPI_E_HAS_FOLDERS", "The folder still holds folders"},
    {MAPI_E_HAS_MESSAGES, "MAPI_E_HAS_MESSAGES", "The folder still holds messages"},
    {MAPI_E_FOLDER_CYCLE, "MAPI_E_FOLDER_CYCLE",
     "A folder cannot be moved or copied into itself"},
    {MAPI_W_PARTIAL_COMPLETION, "MAPI_W_PARTIAL_COMPLETION",
     "The operation succeeded for some of the objects only"},
    {MAPI_E_AMBIGUOUS_RECIP, "MAPI_E_AMBIGUOUS_RECIP", "A recipient name matches several entries"},
    {E_UNEXPECTED, "E_UNEXPECTED", "An unexpected failure occurred"},
    {E_POINTER, "E_POINTER", "A pointer is not valid"},
    {E_NOTIMPL, "E_NOTIMPL", "The call is not implemented"},
};

// Returns a pointer into the constant table, so it stays valid for the life of the program and
// nobody frees it. The table never changes after compilation, so threads can search it at the same
// time without a lock.
const ErrorEntry* find(HRESULT code) {
  // A plain scan from the top, since the rows are not sorted by code. The cost grows with the
  // table, which suits error reporting better than a busy loop.
  for (const ErrorEntry& entry : kErrors)
    if (entry.code == code)
      return &entry;
  // Null is the only sign of an unlisted code. Both public functions test for it before they read
  // the row.
  return nullptr;
}

} // namespace

// Looks the code up and returns the constant's name: MAPI_E_NOT_FOUND gives "MAPI_E_NOT_FOUND". An
// unlisted code gives an empty view, so a caller that must always show something has to print the
// number itself.
std::string_view mapiErrorName(HRESULT code) {
  const ErrorEntry* entry = find(code);
  // A default-made view has a null data pointer as well as zero length. Test empty() before
  // passing data() to anything that expects a C string.
  return entry ? entry->name : std::string_view();
}

// Uses the same lookup as mapiErrorName, so for a given code either both find a row or both return
// an empty view. MAPI_E_NOT_FOUND gives "The requested object does not exist". The wording is
// fixed English and does not follow the locale.
std::string_view mapiErrorText(HRESULT code) {
  const ErrorEntry* entry = find(code);
  // The view covers a whole literal, so for a listed code data() is also null-terminated; that
  // does not hold for the empty result.
  return entry ? entry->text : std::string_view();
}

} // namespace platform::mapi
