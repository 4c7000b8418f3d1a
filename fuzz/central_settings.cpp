// fuzz/central_settings.cpp - the organisation's central client settings file
//
// Each input is the text of a CompDB.qarv as a share holds it (kept in memory through
// ProfileTextBinding), imported into the settings store of a user whose own layer and
// pushed layer start empty and whose sequence number is 5, as the client imports it at
// start. No probe of the file's writers is set, so nobody is known to be an
// administrator: the scan command, which names a program the client starts, must never
// be taken, and the user's sequence number never goes down.
// Failures: a scan command taken, or a sequence number lowered, aborts.

#include "fuzz/fuzz_machine.h"

#include "clientext/CentralSettingsImport.h"
#include "clientext/ClientSettings.h"

#include "platform/win/app.h"
#include "platform/win/profile_impl.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr int kStartSequence = 5;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "central_settings", what, detail);
}

// The extension's profile (its per-user registry key) on the run's machine.
CWinApp &clientApp() {
  static std::unique_ptr<CWinApp> app = [] {
    fuzzing::scratchMachine();
    auto made = std::make_unique<CWinApp>("plimclientext");
    made->SetRegistryKey("Qarv Systems\\Plim Compression");
    return made;
  }();
  return *app;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  clientApp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  clientApp();
  const std::string file = fuzzing::scratchMachine().path("CompDB.qarv");
  platform::win::ProfileTextBinding central(file,
                                            std::string(reinterpret_cast<const char *>(data), size));
  ClearPushedSettings();
  ClearUserSettings();
  SetSequenceNumber(kStartSequence);

  ImportCentralSettings(file);
  check(GetVirusScan().empty(), "a scan command was taken from a file of unknown writers:",
        GetVirusScan());
  check(GetSequenceNumber() >= kStartSequence, "the sequence number went down:",
        std::to_string(GetSequenceNumber()));
  return 0;
}
