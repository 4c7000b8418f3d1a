// clientext/ClientExtServices.cpp - the core settings set and the process's choice

#include "clientext/ClientExtServices.h"

#include "clientext/AttachmentInfo.h"
#include "clientext/CentralSettingsImport.h"
#include "clientext/ClientSettings.h"
#include "clientext/FileWritersBySecurity.h"

#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchext.h"

#include <mutex>

// Serves the extension's entry objects from the settings and attachment-records code, with a
// replaceable set of services behind one accessor. Integer and string reads go through the by-name
// lookups, where a key in the settings tables uses the table's own fallback and `defaultValue`
// counts just for other keys. GetClientExtServices hands out the core set until
// SetClientExtServices has stored another pointer, and both take the same mutex.
int ClientExtCoreServices::ReadInt(const char* key, int defaultValue) {
  return GetClientIntByName(key, defaultValue);
}

void ClientExtCoreServices::WriteUserInt(const char* key, int value) {
  ProfileWriteInt(kSettingsSection, key, value);
}

SString ClientExtCoreServices::ReadString(const char* key, const char* defaultValue) {
  return SString(GetClientStringByName(key, defaultValue ? defaultValue : "").c_str());
}

void ClientExtCoreServices::RunStartupDetermination(IExchExtCallback* callback) {
  platform::com::ComPtr<IMAPISession> session;
  platform::com::ComPtr<IAddrBook> addressBook;
  // A null callback becomes E_POINTER, so it takes the same traced early return as a failed
  // GetSession.
  HRESULT hr = callback ? callback->GetSession(session.put(), addressBook.put()) : E_POINTER;
  if (FAILED(hr) || !session) {
    Trace(1, "RunStartupDetermination:GetSession returned %x", static_cast<unsigned>(hr));
    return;
  }
  // Set before the determination starts, so that the probe is in place while it runs.
  SetFileWritersProbe(ProbeFileWritersBySecurity);
  ::RunStartupDetermination(session.get(), addressBook.get());
}

void ClientExtCoreServices::TidyAttachmentInfo() { ::TidyAttachmentInfo(); }

namespace {

struct ServicesChoice {
  std::mutex mutex; // guards installed
  ClientExtServices* installed = nullptr;
};

ServicesChoice& servicesChoice() {
  static ServicesChoice choice;
  return choice;
}

} // namespace

ClientExtServices& GetClientExtServices() {
  static ClientExtCoreServices core;
  auto& choice = servicesChoice();
  std::lock_guard lock(choice.mutex);
  // The lock covers the choice of pointer; calls on the returned reference run outside it.
  return choice.installed ? *choice.installed : core;
}

void SetClientExtServices(ClientExtServices* services) {
  auto& choice = servicesChoice();
  std::lock_guard lock(choice.mutex);
  choice.installed = services;
}
