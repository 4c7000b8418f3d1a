// platform/hosts/automation_host/mapi_objects.h - the MAPI objects a script holds
//
// Scripts that drive the product's objects hold raw MAPI objects of their own: a
// session logged on with a profile, a message in one of its mailbox's folders, an
// attachment of that message. The host opens them from words on its command line and
// keeps each for the rest of the run, so that later operations see the same object:
//   mapi-session:PROFILE
//   mapi-message:PROFILE:FOLDER:SUBJECT          (the first message with that subject)
//   mapi-attachment:PROFILE:N:FOLDER:SUBJECT     (attachment number N of that message)
// FOLDER is the path below the mailbox's root with "/" between names
// ("Top of Information Store/Inbox"); SUBJECT is the rest of the word.
// Failures: Result failures with the MAPI code and a line saying which step failed.
#pragma once

#include "platform/base/result.h"
#include "platform/mapi/mapi_interfaces.h"

#include <map>
#include <string>

namespace automation_host {

class MapiObjects {
public:
  MapiObjects() = default;
  MapiObjects(const MapiObjects &) = delete;
  MapiObjects &operator=(const MapiObjects &) = delete;
  // Releases every object, then ends MAPI when this started it.
  ~MapiObjects();

  // Whether `word` names a MAPI object.
  static bool isObjectWord(const std::string &word);
  // The object `word` names, opened on first use.
  platform::Result<platform::com::ComPtr<IUnknown>> object(const std::string &word);
  // SaveChanges (keep open read-write) of a message, or of an attachment and then of
  // its message, as a script keeps its changes.
  HRESULT save(const std::string &word);

private:
  platform::Result<platform::com::ComPtr<IMAPISession>> session(const std::string &profile);
  platform::Result<platform::com::ComPtr<IMessage>>
  message(const std::string &profile, const std::string &folder, const std::string &subject);

  bool started_ = false;
  // Released in reverse order of declaration: attachments, then messages, then
  // sessions.
  std::map<std::string, platform::com::ComPtr<IMAPISession>> sessions_;
  std::map<std::string, platform::com::ComPtr<IMessage>> messages_;
  std::map<std::string, platform::com::ComPtr<IAttach>> attachments_;
  std::map<std::string, std::string> messageOfAttachment_;
};

} // namespace automation_host
