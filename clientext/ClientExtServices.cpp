// clientext/ClientExtServices.cpp - the profile-backed settings set and the process's choice

#include "clientext/ClientExtServices.h"

#include "common/ProfileSettings.h"

#include <mutex>

int ClientExtProfileServices::ReadInt(const char* key, int defaultValue) {
  return ProfileGetInt(kSettingsSection, key, defaultValue);
}

void ClientExtProfileServices::WriteUserInt(const char* key, int value) {
  ProfileWriteInt(kSettingsSection, key, value);
}

SString ClientExtProfileServices::ReadString(const char* key, const char* defaultValue) {
  return SString(ProfileGetString(kSettingsSection, key, defaultValue ? defaultValue : "").c_str());
}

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
  static ClientExtProfileServices profile;
  auto& choice = servicesChoice();
  std::lock_guard lock(choice.mutex);
  return choice.installed ? *choice.installed : profile;
}

void SetClientExtServices(ClientExtServices* services) {
  auto& choice = servicesChoice();
  std::lock_guard lock(choice.mutex);
  choice.installed = services;
}
