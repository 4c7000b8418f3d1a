// zipobject/CompDBSettings.cpp - the path and values of the central client settings file

#include "zipobject/CompDBSettings.h"

#include "platform/win/profile.h"

#include <cstring>
#include <mutex>

namespace {

// The size includes the terminating zero, so a value can have at most 1023 characters and a longer
// one is cut there.
constexpr DWORD kStringBuffer = 1024;

struct SettingsPath {
  std::mutex mutex; // guards text
  SString text;
};

SettingsPath &settingsPath() {
  static SettingsPath *path = new SettingsPath; // outlives every static destructor
  return *path;
}

} // namespace

SString CompDBPathForServer(const SString &server) {
  return SString("\\\\" + server + kCompDBShareFolder);
}

void SetCompDBPath(const SString &path) {
  // The setter and the getter take the same lock, and the getter returns a copy. A caller can
  // therefore keep using its path while another thread sets a new one.
  SettingsPath &held = settingsPath();
  std::lock_guard lock(held.mutex);
  held.text = path;
}

SString GetCompDBPath() {
  SettingsPath &held = settingsPath();
  std::lock_guard lock(held.mutex);
  return held.text;
}

CompressionSettings CompDBSettings::ReadCompressionSettings() {
  CompressionSettings settings;
  settings.shortFilenames = ReadInt(kShortFilenamesKey, kShortFilenamesDefault);
  settings.bannedExtensions = ReadString(kBannedExtensionsKey, kBannedExtensionsDefault);
  settings.minSizeToCompress = ReadInt(kMinSizeToCompressKey, kMinSizeToCompressDefault);
  return settings;
}

SString CompDBSettings::ReadString(const char *key, const char *defaultValue) {
  // For this one key the caller's default is replaced, whatever it was. The replacement counts
  // only when the file gives no value, and a value in the file still wins.
  if (std::strcmp(key, kSmartAddressTypesKey) == 0)
    defaultValue = kZipSmartAddressTypesDefault;
  char buffer[kStringBuffer] = {};
  GetPrivateProfileStringA(kCompDBSection, key, defaultValue, buffer, kStringBuffer,
                           m_path.c_str());
  return SString(buffer);
}

int CompDBSettings::ReadInt(const char *key, int defaultValue) {
  // The Windows call returns an unsigned number, and the cast brings it back to the signed type of
  // the settings.
  return static_cast<int>(GetPrivateProfileIntA(kCompDBSection, key, defaultValue, m_path.c_str()));
}
