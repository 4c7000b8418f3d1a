// platform/hosts/webmail_host/webmail_host_backend.h - the objects the web-mail pages call
//
// What the outside pages do with the system's objects, done the same way here:
//  - PageServerObject: `PnWC_Server.Server` made in process by class activation (its
//    ProgID, as a page's script makes it), initialised for the back-end service
//    (Initialise(false, true)): the upload control's configuration string, the upload
//    folder, the back-end server's name, a smart-mode choice for a draft and the
//    compression mode applied to an uploaded file.
//  - BackEndMessage: the back end's `PnOWAService.Msg` reached over our RPC on the
//    server the front-end settings name, working for one user's mailbox: the real names
//    of a message's attachments, and attaching a file to a draft in a mode.
// One object per page request, as pages make them.
// Failures: Result failures with the HRESULT and the call; a null or empty answer of
//   ApplyCompressionMode is a failure too.
// Security: names the service gives are HTML text; they come back decoded here, to be
//   escaped once by the page.
#pragma once

#include "webmail/service/MsgInterface.h"
#include "webmail/serverobjects/ServerInterface.h"

#include "platform/base/result.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace webmail_host {

// The pages' proxies for the back end's interfaces (once per process).
void registerBackEndProxies();

// Text with "&#N;", "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;" as UTF-8.
std::string htmlUnescape(const std::string& html);

class PageServerObject {
public:
  static platform::Result<PageServerObject> create();

  std::string config();
  // The upload folder as the object names it, and as a path of this machine.
  std::string tempFolder();
  platform::Result<std::string> localTempFolder();
  std::string backEndServer();
  // "Z" or "N" for a draft by its recipients; the default mode when they decide nothing.
  std::string smartMode(IMAPISession* session, IMessage* draft);
  // The name to attach under, or a failure when the file could not be brought into form.
  platform::Result<std::string> applyCompressionMode(const std::string& path,
                                                     const std::string& originalName,
                                                     std::uint64_t size,
                                                     const std::string& currentMode,
                                                     const std::string& requiredMode);

private:
  platform::com::ComPtr<IServer> server_;
};

class BackEndMessage {
public:
  // The service's object on `server` (this machine when empty), bound to `alias`'s mailbox.
  static platform::Result<BackEndMessage> open(const std::string& server, const std::string& alias);

  platform::Result<void> selectMessage(const std::string& hexId);
  // The name each attachment has for the user: its real name when compressed.
  platform::Result<std::vector<std::string>> attachmentNames();
  // Sends the file at `path` in pieces and attaches it in `mode` ("Z" an archive of
  // `originalName`, "N" the file itself).
  platform::Result<void> attach(const std::string& path, const std::string& originalName,
                                std::uint64_t originalSize, const std::string& mode);

private:
  platform::com::ComPtr<IMsg3> msg_;
};

} // namespace webmail_host
