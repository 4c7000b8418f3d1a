// webmail/service/FrontEndSettings.h - the settings files: BxSettings.qarv and CompDB.qarv
//
// The service writes BxSettings.qarv into the PnOwa folder of every front end's Add-ins
// share, so that the web-client objects there find it, and reads a few keys of the
// central client settings file CompDB.qarv on the server ServerForConfig last named
// (read again at every use; defaults while no server was named or the file is missing).
// Failures: CreateIfNotExist reports a file it can neither open nor create through
//   ReportCriticalFailure (event 0xC0020920) and answers 0.
// Security: the CompDB server name comes from a page: SetCompDbServer takes only a
//   server of the configured Exchange-server and front-end lists (IsConfiguredServer),
//   so that no page can point the service at a file elsewhere.
#pragma once

#include <string>

inline constexpr const char* kSettingsSection = "Settings";
inline constexpr const char* kVersionKey = "Version";
inline constexpr const char* kSettingsVersion = "3";
inline constexpr const char* kSettingsVoskServerKey = "VoskServer";
inline constexpr const char* kBannedExtensionsKey = "BannedExtensions";
inline constexpr const char* kBannedExtensionsDefault = "ZIP,YQK";
inline constexpr const char* kMinSizeToCompressKey = "MinSizeToCompress";
inline constexpr int kMinSizeToCompressDefault = 0;

// \\<front end>\Add-ins\PnOwa\BxSettings.qarv
std::string SettingsFileOf(const std::string& frontEnd);

// 1 when the file exists or was made, else 0 (reported).
int CreateIfNotExist(const std::string& path);

// True for a plain server name (no separator, ".." or ":") of the Exchange server or
// the front-end list, compared without regard to case.
bool IsConfiguredServer(const std::string& server);

// Sets the CompDB.qarv path to \\<server>\Add-ins\Tessaly\CompDB.qarv.
void SetCompDbServer(const std::string& server);
std::string ReadCompDbString(const char* key, const char* defaultValue);
int ReadCompDbInt(const char* key, int defaultValue);
std::string ReadCompDbBannedExtensions();
int ReadCompDbMinSizeToCompress();
