// platform/base/format_message.cpp - the system message table and FormatMessageA
//
// Divisions: the message table; lookup; FormatMessageA.

#include "platform/base/format_message.h"

#include "platform/base/hresult.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cstring>
#include <string_view>

namespace {

// ---- The message table ----
// Windows' English texts, without their trailing "\r\n". A code added to
// win_error.h or hresult.h gets its line here; HRESULTs of facility 7 need none.

struct MessageText {
  // A Win32 code as it stands, or the 32 bits of an HRESULT as an unsigned number, which is why
  // the HRESULT rows of the table are cast.
  DWORD code;
  // Points at a string literal, so lookups can hand the pointer on without anyone owning or
  // freeing it. The line ending is left off because FormatMessageA adds it and errorText must not
  // have it.
  const char *text;
};

// Searched from the top, so the rows need no sorting, and the first row wins if a code stands
// twice. A text that holds an insert such as %1 is refused by FormatMessageA unless the caller
// passes FORMAT_MESSAGE_IGNORE_INSERTS.
constexpr MessageText kMessages[] = {
    // Win32 codes.
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has "
                           "locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available."},
    {ERROR_BAD_NET_NAME, "The network name cannot be found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_INVALID_LEVEL, "The system call level is not correct."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_BAD_PIPE, "The pipe state is invalid."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread "
                              "exit or an application request."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT,
     "The registry is corrupted. The structure of one of the files containing registry data is "
     "corrupted, or the system's memory image of the file is corrupted, or the file could not "
     "be recovered because the alternate copy or log was absent or corrupted."},
    {ERROR_REGISTRY_IO_FAILED,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     "read in, or write out, or flush, one of the files that contain the system's image of the "
     "registry."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
    {ERROR_DEPENDENT_SERVICES_RUNNING,
     "A stop control has been sent to a service that other running services are dependent on."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
    {ERROR_INVALID_SERVICE_ACCOUNT,
     "The account name is invalid or does not exist, or the password is invalid for the "
     "account name specified."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started, either because it is disabled or "
                             "because it has no enabled devices associated with it."},
    {ERROR_CIRCULAR_DEPENDENCY, "Circular service dependency was specified."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
     "The service cannot accept control messages at this time."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_EXCEPTION_IN_SERVICE,
     "An exception occurred in the service when handling the control request."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_SERVICE_DEPENDENCY_DELETED,
     "The dependency service does not exist or has been marked for deletion."},
    {ERROR_SERVICE_NOT_IN_EXE,
     "The executable program that this service is configured to run in does not implement the "
     "service."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_INVALID_MSGBOX_STYLE, "Invalid message box style."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND,
     "The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND,
     "The specified resource name cannot be found in the image file."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {ERROR_NOT_CONNECTED, "This network connection does not exist."},

    // HRESULTs with texts of their own (facility 7 ones read as their Win32 code).
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure"},
    {static_cast<DWORD>(E_NOTIMPL), "Not implemented"},
    {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer"},
    {static_cast<DWORD>(E_ABORT), "Operation aborted"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error"},
    {static_cast<DWORD>(E_PENDING),
     "The data necessary to complete this operation is not yet available."},
};

// ---- Lookup ----

const char *findText(DWORD code) {
  // Compares all 32 bits, so an HRESULT matches only a row of its own here; unwrapping a Win32
  // code from it is left to lookupText.
  for (const MessageText &entry : kMessages) {
    if (entry.code == code)
      return entry.text;
  }
  return nullptr;
}

// Tries the code as given first, so a row of its own wins over the text of a wrapped Win32 code.
// For example, 0x80004005 (E_FAIL) is found directly, while 0x80070005 has no row, is unwrapped to
// 5 and gives "Access is denied." The result is null when neither step finds a row.
const char *lookupText(DWORD code) {
  if (const char *text = findText(code))
    return text;
  const auto hr = static_cast<HRESULT>(code);
  // Both tests are needed: a failing HRESULT of another facility can carry the same low 16 bits
  // with an unrelated meaning, and a value without the failure bit, such as 0x00070005, is not a
  // wrapped error. The second search goes to findText, so a code is unwrapped once at most.
  if (FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32)
    return findText(static_cast<DWORD>(HRESULT_CODE(hr)));
  return nullptr;
}

// True when the text holds an insert (%1 .. %99) that would need arguments.
bool hasInserts(std::string_view text) {
  // Writing the bound as i + 1 < size keeps the look-ahead inside the text and also copes with an
  // empty one, where size() - 1 would wrap round to a huge unsigned number.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // The first digit is enough, since the numbers 1 to 99 all begin with 1 to 9. In "0x%1" the
    // pair '%' and '1' matches; a percent sign before a blank or at the end of the text does not.
    if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9')
      return true;
  }
  return false;
}

// Lets FormatMessageA set the error and return its failure value in one statement. Zero cannot be
// mistaken for a stored length, because a successful text has at least the blank or line break
// added to it.
DWORD failWith(DWORD error) {
  SetLastError(error);
  return 0;
}

} // namespace

// ---- FormatMessageA ----

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                     va_list *) {
  // Checked before the lookup, so a bad call reports ERROR_INVALID_PARAMETER even when the code
  // has no text either. The null test covers the allocating form too, as the address of the new
  // block is stored through the same pointer.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
      !buffer)
    return failWith(ERROR_INVALID_PARAMETER);
  // The message number alone decides the text; the source, language and argument parameters are
  // unnamed and have no influence.
  const char *found = lookupText(messageId);
  if (!found)
    return failWith(ERROR_MR_MID_NOT_FOUND);
  // The arguments are never read, so a text that needs them is refused rather than returned half
  // finished. With FORMAT_MESSAGE_IGNORE_INSERTS the same text goes out with its %1 and %2 left as
  // they are.
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && hasInserts(found))
    return failWith(ERROR_INVALID_PARAMETER);

  // Windows' message texts end in a line break; the maximum-width form turns it
  // into a blank.
  std::string text(found);
  // Only the full mask 0xFF selects the blank; a low byte of 0 or of a particular width, such as
  // 80, keeps the "\r\n". The ending is all that has to change, since the texts in the table hold
  // no line breaks of their own.
  text += (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK ? " " : "\r\n";
  // Counts the ending but not the NUL. "Access is denied." has 17 characters, so the length is 19
  // with "\r\n" and 18 with the blank.
  const DWORD length = static_cast<DWORD>(text.size());

  // In this form size is a minimum for the new block and not the room in buffer, so the check for
  // a short buffer further down must not be reached.
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // Takes the larger of the text with its NUL and the size asked for: a length of 19 gives 20
    // bytes when size is 0 and 64 bytes when size is 64.
    const SIZE_T bytes = length + 1 > size ? length + 1 : size;
    auto *block = static_cast<char *>(LocalAlloc(LMEM_FIXED, bytes));
    // LocalAlloc has already set ERROR_NOT_ENOUGH_MEMORY, so failWith is not needed. The caller's
    // pointer is left unwritten on this path.
    if (!block)
      return 0;
    // The extra byte is the NUL that c_str() guarantees. Any room beyond it stays uninitialised,
    // because LMEM_FIXED does not ask for zeroed memory.
    std::memcpy(block, text.c_str(), length + 1);
    *reinterpret_cast<LPSTR *>(buffer) = block;
    // From here the caller owns the block and has to release it with LocalFree. The length is that
    // of the text, even when the block was made larger to meet size.
    return length;
  }
  // Tested before anything is copied, so a short buffer keeps its contents and no text is ever cut
  // off. With a length of 19, a size of 19 fails and 20 is just enough; a size of 0 fails for
  // every text.
  if (length + 1 > size)
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text.c_str(), length + 1);
  // Success leaves the thread's last error as it was, so callers should look at it only after a
  // return of 0.
  return length;
}

namespace platform {

// Goes straight to lookupText instead of through FormatMessageA, so the last error stays
// untouched, no line ending has to be stripped, and inserts such as %1 remain in the text.
std::string errorText(DWORD code) {
  const char *text = lookupText(code);
  // The null test must come first, as a std::string may not be built from a null pointer. The
  // caller gets a copy of its own.
  return text ? std::string(text) : std::string();
}

} // namespace platform
