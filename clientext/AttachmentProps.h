// clientext/AttachmentProps.h - single-property reads and writes the event roads share
//
// Small wrappers over HrGetOneProp, SetProps and DeleteProps for the one-value steps
// of the capture, send, read and delivery roads, the name tests they make (case-blind
// endings), and a file's size and modification time as the roads compare them.
// Failures: reads answer false for a missing or unreadable property (nothing is
//   traced: the caller knows what the absence means); writes return the HRESULT, or
//   the first problem SetProps reported.
#pragma once

#include "platform/base/types.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>
#include <string_view>
#include <vector>

bool GetStringProp(IMAPIProp *object, ULONG tag, std::string &value);
bool GetLongProp(IMAPIProp *object, ULONG tag, LONG &value);
// True for a present value of length 0 too.
bool GetBinaryProp(IMAPIProp *object, ULONG tag, std::vector<BYTE> &value);
HRESULT SetStringProp(IMAPIProp *object, ULONG tag, const std::string &value);
HRESULT SetBinaryProp(IMAPIProp *object, ULONG tag, const std::vector<BYTE> &value);
HRESULT DeleteProps(IMAPIProp *object, std::initializer_list<ULONG> tags);

// The PR_ATTACH_NUM of every row of the message's attachment table, in table order.
HRESULT GetAttachmentNumbers(IMessage *message, std::vector<LONG> &numbers);

// One SetProps of PR_DISPLAY_NAME = `display`, PR_ATTACH_FILENAME, PR_ATTACH_PATHNAME and
// PR_ATTACH_LONG_FILENAME = `name`, PR_ATTACH_EXTENSION = `extension`.
HRESULT SetAttachmentNames(IAttach *attachment, const std::string &display, const std::string &name,
                           const std::string &extension);

// Case-blind (ASCII) suffix test.
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

// `count` bytes of the attachment's data from `offset` (negative: from the end); false
// when fewer could be read.
bool ReadAttachmentDataBytes(IAttach *attachment, LONGLONG offset, BYTE *bytes, ULONG count);

// A file's size and last modification time (seconds since 1970); false when the file
// cannot be opened for reading.
struct FileStatus {
  LONGLONG size = 0;
  LONGLONG modified = 0;
};
bool GetFileStatus(const std::string &path, FileStatus &status);
