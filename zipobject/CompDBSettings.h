// zipobject/CompDBSettings.h - the central client settings file as the ZIP object reads it
//
// The path of CompDB.qarv on the home server's share, set by Initialise and kept for
// the life of the process (the last one set wins), and its [Settings] values read at
// each use: the compression settings and, through SmartSettingsSource, the smart-mode
// keys. Strings are read through a 1024-byte buffer; a missing file or key gives the
// default. `SmartAddressTypes` defaults to "z" here, so that a file without smart keys
// asks for ZIP compression of every recipient.
// Failures: none; reads fall back to the defaults.
// Locking: the path is guarded by its own lock, held only to copy it.
#pragma once

#include "common/SString.h"
#include "common/SmartMode.h"

inline constexpr const char kCompDBShareFolder[] = "\\Add-ins\\Tessaly\\CompDB.qarv";
inline constexpr const char kCompDBSection[] = "Settings";

inline constexpr const char kShortFilenamesKey[] = "ShortFilenames";
inline constexpr int kShortFilenamesDefault = 0;
inline constexpr const char kBannedExtensionsKey[] = "BannedExtensions";
inline constexpr const char kBannedExtensionsDefault[] = "ZIP,YQK";
inline constexpr const char kMinSizeToCompressKey[] = "MinSizeToCompress";
inline constexpr int kMinSizeToCompressDefault = 0;
inline constexpr const char kZipSmartAddressTypesDefault[] = "z";

// "\\<server>\Add-ins\Tessaly\CompDB.qarv".
SString CompDBPathForServer(const SString &server);
void SetCompDBPath(const SString &path);
// Empty until Initialise found a home server.
SString GetCompDBPath();

// The compression settings of one CompressMessage call.
struct CompressionSettings {
  int shortFilenames = kShortFilenamesDefault;
  SString bannedExtensions = kBannedExtensionsDefault;
  int minSizeToCompress = kMinSizeToCompressDefault;
};

class CompDBSettings : public SmartSettingsSource {
public:
  explicit CompDBSettings(SString path) : m_path(std::move(path)) {}

  CompressionSettings ReadCompressionSettings();
  SString ReadString(const char *key, const char *defaultValue) override;
  int ReadInt(const char *key, int defaultValue) override;

private:
  SString m_path;
};
