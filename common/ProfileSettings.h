// common/ProfileSettings.h - application-profile values, with or without an application
//
// When the program has an application object, each function is that object's own
// profile call (its registry key or profile file). Without one, values live below
// HKEY_LOCAL_MACHINE in "<settings root>\<section>"; while the settings root is empty,
// reads give the default and writes fail.
// Failures: the default, or false; nothing is traced.
#pragma once

#include <string>
#include <string_view>

inline constexpr size_t kMaxSettingsRootChars = 511;

int ProfileGetInt(std::string_view section, std::string_view key, int defaultValue);
std::string ProfileGetString(std::string_view section, std::string_view key,
                             std::string_view defaultValue);
bool ProfileWriteInt(std::string_view section, std::string_view key, int value);
bool ProfileWriteString(std::string_view section, std::string_view key, std::string_view value);

// Sets the process-wide settings root (cut to kMaxSettingsRootChars). Takes a lock.
void SetSettingsRoot(std::string_view root);
