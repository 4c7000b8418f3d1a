// webmail/serverobjects/ServerState.cpp - the process-wide state of the Server objects

#include "webmail/serverobjects/ServerState.h"

#include "platform/com/module.h"
#include "platform/win/system_info.h"

#include <cstdio>

namespace {

// The smart keys as this deliverable hands them to the parser: the rules from the
// holder's list, the old address-type list always empty (this reader never reads it).
class HolderSmartSettings final : public SmartSettingsSource {
public:
  explicit HolderSmartSettings(const ConfigString& settings) : settings_(settings) {}

  SString ReadString(const char* key, const char* defaultValue) override {
    if (std::string(key) == kSmartDefaultKey)
      return SString(settings_.smartDefault);
    if (std::string(key) == kSmartMixedModeKey)
      return SString(settings_.smartMixedMode);
    if (std::string(key) == kSmartAddressTypesKey)
      return SString();
    int number = 0;
    char tail = 0;
    if (std::sscanf(key, "Smart%d%c", &number, &tail) == 1 && number >= 1) {
      size_t index = static_cast<size_t>(number) - 1;
      return index < settings_.smartRules.size() ? SString(settings_.smartRules[index])
                                                 : SString();
    }
    return SString(defaultValue);
  }

  int ReadInt(const char* key, int defaultValue) override {
    if (std::string(key) == kSmartCheckDlistKey)
      return settings_.smartCheckLists;
    return defaultValue;
  }

private:
  const ConfigString& settings_;
};

} // namespace

ServerState& GetServerState() {
  static ServerState* state = new ServerState; // outlives every static destructor
  return *state;
}

void ReloadSettingsLocked(ServerState& state, bool force) {
  if (state.settings.Read(state.settingsFolder, force) != 1)
    return;
  // Without rules there is nothing to parse, and the parser would mark the process as
  // badly configured for good (its atom), so that rules added later were never read.
  if (!state.settings.rulesPresent) {
    state.smart = SmartConfiguration{};
    return;
  }
  HolderSmartSettings source(state.settings);
  ParseSmartDetails(state.smart, source);
}

ServerSnapshot ReloadAndSnapshot() {
  ServerState& state = GetServerState();
  std::lock_guard lock(state.mutex);
  ReloadSettingsLocked(state, false);
  return ServerSnapshot{state.settings, state.tempFolder, state.smart};
}

std::string ServerLibraryPath() {
  if (CComModule* module = platform::com::binaryModule())
    return module->GetModuleFileName();
  char path[4096] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length < sizeof path ? length : 0);
}
