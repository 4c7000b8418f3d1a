// common/ProfileSettings.cpp - profile values through the application or a machine key

#include "common/ProfileSettings.h"

#include "common/RegistryKey.h"
#include "platform/win/app.h"

#include <mutex>

namespace {

// The settings root; `mutex` guards `text`.
struct SettingsRoot {
  std::mutex mutex;
  std::string text;
};

SettingsRoot& settingsRoot() {
  static SettingsRoot* root = new SettingsRoot; // outlives every static destructor
  return *root;
}

// Returns a copy made under the lock, so the caller can go on using it while SetSettingsRoot
// replaces the text.
std::string currentRoot() {
  SettingsRoot& root = settingsRoot();
  std::lock_guard lock(root.mutex);
  return root.text;
}

// Opens "<root>\<section>" below HKEY_LOCAL_MACHINE; false when there is no root or
// the key cannot be opened.
bool openSectionKey(std::string_view section, RegistryKey* key) {
  // One snapshot serves both the empty test and the join, so a root changed in between cannot mix
  // the two.
  std::string root = currentRoot();
  if (root.empty())
    return false;
  // CreateMachineKey makes a missing key, so a mere read can also create the section's key.
  return key->CreateMachineKey(root + "\\" + std::string(section));
}

} // namespace

int ProfileGetInt(std::string_view section, std::string_view key, int defaultValue) {
  // A string_view need not end in NUL, while the application's calls take C strings, hence the
  // copies.
  std::string sectionName(section), keyName(key);
  // The application object wins whenever there is one; the settings root is then not consulted.
  if (CWinApp* app = AfxGetApp())
    return static_cast<int>(
        app->GetProfileIntA(sectionName.c_str(), keyName.c_str(), defaultValue));
  RegistryKey registry;
  if (!openSectionKey(section, &registry))
    return defaultValue;
  // The default passes through DWORD and back unchanged: -1 goes in as 0xFFFFFFFF and returns as
  // -1.
  return static_cast<int>(registry.GetDWORD(key, static_cast<DWORD>(defaultValue)));
}

std::string ProfileGetString(std::string_view section, std::string_view key,
                             std::string_view defaultValue) {
  std::string sectionName(section), keyName(key), fallback(defaultValue);
  if (CWinApp* app = AfxGetApp())
    return app->GetProfileStringA(sectionName.c_str(), keyName.c_str(), fallback.c_str());
  RegistryKey registry;
  if (!openSectionKey(section, &registry))
    return fallback;
  // A stored empty string comes back as empty; the fallback stands in for a value that is missing
  // or not text.
  return registry.GetString(key, fallback);
}

bool ProfileWriteInt(std::string_view section, std::string_view key, int value) {
  std::string sectionName(section), keyName(key);
  if (CWinApp* app = AfxGetApp())
    return app->WriteProfileInt(sectionName.c_str(), keyName.c_str(), value) != FALSE;
  RegistryKey registry;
  if (!openSectionKey(section, &registry))
    return false;
  // Negative numbers are stored as their 32-bit pattern, which the cast in ProfileGetInt turns
  // back.
  return registry.SetDWORD(key, static_cast<DWORD>(value));
}

bool ProfileWriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string sectionName(section), keyName(key), text(value);
  if (CWinApp* app = AfxGetApp())
    return app->WriteProfileString(sectionName.c_str(), keyName.c_str(), text.c_str()) != FALSE;
  RegistryKey registry;
  if (!openSectionKey(section, &registry))
    return false;
  return registry.SetString(key, text);
}

void SetSettingsRoot(std::string_view root) {
  SettingsRoot& settings = settingsRoot();
  std::lock_guard lock(settings.mutex);
  // A root of 600 characters keeps its first 511, a shorter one stays whole. Without an
  // application, the next profile call uses the new root, since each call opens its key afresh.
  settings.text.assign(root.substr(0, kMaxSettingsRootChars));
}
