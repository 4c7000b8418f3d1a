// webmail/serverobjects/Server.h - the server scripting object (class Server, ProgID PnWC_Server.Server)
//
// CServer is what the web-mail pages of a front end create in process to take part in
// compressed uploads: the control configuration string, the pieces of a multipart post
// (byte search, append, write a byte range to a file), bringing an uploaded file into
// the form the user asked for (zip it, unzip it or leave it), smart mode from a
// message's recipients or from one address, the back-end server that runs the web-mail
// service, encoders for what a page shows, and lines of its own in the trace. Objects
// hold nothing: every call works on the process's state (ServerState.h).
// Failures: E_POINTER for a null out pointer, E_OUTOFMEMORY, E_FAIL for data in the
//   wrong form (InStrB, AppendFormData, WriteBinaryToFile), E_INVALIDARG for a byte range
//   outside the array or a path outside the temp folder; the smart members and
//   GetPnOWAServer answer S_FALSE with an empty (or null) string when they cannot decide;
//   ApplyCompressionMode always answers S_OK (an empty answer: the file could not be
//   brought into the form; a null one: modes not understood or names refused).
// Security: names and paths come from pages. Files are written and changed only inside
//   the temp folder, under plain names; an upload's zip and unzip work in a private
//   folder of their own, and a failed zip gives the caller's file back; the encoders
//   escape markup as well as the bytes above 0x7F; the trace goes to the machine's log
//   folder, never to a shared one.
#pragma once

#include "webmail/serverobjects/ServerInterface.h"

#include "platform/com/object.h"

inline constexpr const char kPnOwaShareFolder[] = "\\Add-ins\\PnOwa\\";
// Where the web account may make files in the PnOwa folder (the service's own files
// beside it are not the pages' to touch).
inline constexpr const char kPnOwaUploadsFolder[] = "Uploads\\";
inline constexpr const char kFrontEndSettingsFile[] = "BxSettings.qarv";
inline constexpr const char kFrontEndSettingsSection[] = "Settings";
inline constexpr const char kVoskServerKey[] = "VoskServer";
inline constexpr const char kLocalTempFolderName[] = "PnWC_temp";
inline constexpr const char kFallbackTempFolder[] = "c:\\exchsrvr\\webdata\\PnWC_temp\\";
inline constexpr const char kFrontendTraceFile[] = "PnOwaFrontendTrace.log";

// \\<computer>\Add-ins\PnOwa\ for this computer.
std::string PnOwaFolderOfThisComputer();

class CServer final
    : public platform::com::ComObject<CServer,
                                      platform::com::DispatchImpl<IServer, kServerMembersOf<IServer>>> {
public:
  CServer() = default;

  PNWC_ISERVER_OVERRIDES
};
