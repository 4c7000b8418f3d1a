// clientext/ClientSettings.h - the mail-client extension's two-layer settings store
//
// Every option of the extension is read through two sections of its application
// profile: `Settings`, the user's own values, and `LicenceSettings`, the values the
// central import pushed. A user value that is set wins; otherwise the pushed value, or
// the built-in default when neither layer has one. An integer is "not set" in the user
// layer when it reads back as its sentinel (7, -7 or -1 per key); a string when it reads
// exactly "*". Nothing is cached: each read goes to the registry, so a change made by
// the options page, the import or another client process is seen at the next read.
// Setters write only a changed value (a missing value reads as the setter's sentinel,
// so storing the sentinel into a missing key writes nothing); strings are REG_SZ with
// their terminator.
// The statistics file is accepted only inside the user's data folder (%APPDATA%): a
// bare file name is a file there, anything else outside it gives the default file
// there, and without a data folder no statistics file is named at all.
// Failures: reads never fail (a missing key, section or registry error gives the
//   default); failed writes are not reported. Each call opens and closes registry keys;
//   all run on the client's user-interface thread.
// Security: values come from the user and the organisation's central file; the
//   statistics path is confined to the user's data folder.
#pragma once

#include "common/SmartMode.h"

#include <string>
#include <string_view>

inline constexpr char kUserSettingsSection[] = "Settings";
inline constexpr char kPushedSettingsSection[] = "LicenceSettings";
inline constexpr char kNotSetString[] = "*";

// Compression modes (ZIP and none come with smart mode's).
inline constexpr int kModeExe = kModeSelfExtracting;
inline constexpr int kModeSmart = 204;

// The integer settings read through both layers: name, user sentinel, built-in default,
// sentinel of the pushed layer's setter. The two public limits have no fixed default
// (they follow the private ones) and are read by hand.
#define PLIM_CLIENT_INT_SETTINGS(X)                                                                \
  X(CompressionMode, 7, 201, 7)                                                                    \
  X(DecompressOnDelivery, 7, 0, 7)                                                                 \
  X(DontAskForConfirmation, 7, 0, 7)                                                               \
  X(SmartCheckDlist, -7, 1, 7)                                                                     \
  X(InhibitOptions, -7, 0, 7)                                                                      \
  X(InhibitDecOnDel, -7, 0, 7)                                                                     \
  X(ShortFilenames, -7, 0, 7)                                                                      \
  X(AllowUpload, -7, 0, 7)                                                                         \
  X(InhibitGetAttName, -7, 0, 7)                                                                   \
  X(AlertMoveProblem, -7, 0, 7)                                                                    \
  X(InhibitToolsOptions, -7, 0, 7)                                                                 \
  X(KeepConfig, -7, 1, 7)                                                                          \
  X(BatchCompression, -7, 1, 7)                                                                    \
  X(InhibitBatchCompression, -7, 0, 7)                                                             \
  X(MinSizeToCompress, -7, 0, 7)                                                                   \
  X(MaxSizeCompressed, -7, 0, 7)                                                                   \
  X(MaxSizeUncompressed, -7, 0, 7)                                                                 \
  X(LDAPPort, -7, 389, -7)                                                                         \
  X(EnableStats, -7, 0, -7)                                                                        \
  X(DetectZIP, -7, 1, -7)                                                                          \
  X(InhibitAllProcessing, -7, 0, -7)                                                               \
  X(UseZIPIconWhenNoPn, -7, 1, 7)                                                                  \
  X(EnableZipCountCheck, -7, 0, 7)                                                                 \
  X(DetermineUserMode, -7, 0, 7)                                                                   \
  X(InsertFilePersistence, -7, 20, 7)                                                              \
  X(AddSmartButton, -7, 0, 7)                                                                      \
  X(ShowButtonsWhenSmart, -7, 0, 7)                                                                \
  X(RemoveMultipleDots, -7, 1, 7)                                                                  \
  X(AllowMultiDotsInFilenames, -7, 0, 7)                                                           \
  X(IgnoreReadonlyAtts, -1, 0, -7)                                                                 \
  X(AllowUseExe, -7, 0, 7)                                                                         \
  X(ForceCompatibilityMode, -7, 0, 7)                                                              \
  X(UseAlternativeInterface, -7, 0, 7)                                                             \
  X(SupressRenameWarning, -7, 0, 7)

// The string settings read through both layers with a fixed default. StatsFilename,
// TempFilesDir and MessageWhenBannedFromViewing have readers of their own below.
#define PLIM_CLIENT_STRING_SETTINGS(X)                                                             \
  X(BannedExtensions, "ZIP,YQK")                                                                   \
  X(ZIPAliasDocTypes, "DOCX,PPTX,XLSX,ODT,ODB,ODF,ODG,ODP,ODS")                                    \
  X(SmartAddressTypes, "")                                                                         \
  X(SmartMixedMode, "n")                                                                           \
  X(SmartDefault, "n")                                                                             \
  X(VirusScan, "")                                                                                 \
  X(LDAPServer, "")                                                                                \
  X(ExtensionsBannedFromViewing, "")

enum class ClientInt {
#define PLIM_ENUM_ENTRY(name, userSentinel, fallback, pushedSentinel) name,
  PLIM_CLIENT_INT_SETTINGS(PLIM_ENUM_ENTRY)
#undef PLIM_ENUM_ENTRY
};

enum class ClientString {
#define PLIM_ENUM_ENTRY(name, fallback) name,
  PLIM_CLIENT_STRING_SETTINGS(PLIM_ENUM_ENTRY)
#undef PLIM_ENUM_ENTRY
};

// The key name of a setting.
const char *ClientSettingName(ClientInt key);
const char *ClientSettingName(ClientString key);

// Two-layer reads.
int GetClientInt(ClientInt key);
std::string GetClientString(ClientString key);

// One named read per key: GetCompressionMode(), GetBannedExtensions(), ...
#define PLIM_INT_READER(name, userSentinel, fallback, pushedSentinel)                              \
  inline int Get##name() { return GetClientInt(ClientInt::name); }
PLIM_CLIENT_INT_SETTINGS(PLIM_INT_READER)
#undef PLIM_INT_READER
#define PLIM_STRING_READER(name, fallback)                                                         \
  inline std::string Get##name() { return GetClientString(ClientString::name); }
PLIM_CLIENT_STRING_SETTINGS(PLIM_STRING_READER)
#undef PLIM_STRING_READER

// Reads by key name, for callers that name settings as text (the entry objects, smart
// mode): a setting of the tables above through both layers with its own default and
// sentinel, "Smart<n>" as GetSmart, any other key from the user layer alone with
// `defaultValue`.
int GetClientIntByName(std::string_view key, int defaultValue);
std::string GetClientStringByName(std::string_view key, std::string_view defaultValue);

// The public-folder limits: the pushed value, else the private limit read through both
// layers.
int GetPublicMaxSizeCompressed();
int GetPublicMaxSizeUncompressed();

// The banned-viewing message when neither layer names one.
inline constexpr char kDefaultBannedViewingMessage[] =
    "You are not allowed to view compressed files of this type, but you may save them";
std::string GetMessageWhenBannedFromViewing();

// Smart rule n (from 1): from the user layer when its Smart1 is set, else pushed.
std::string GetSmart(int number);
// InsertFileString / WordmailTitle number n (0: the bare key): the user value when not
// empty, else the pushed one.
std::string GetInsertFileString(int number);
std::string GetWordmailTitle(int number);

// The folder for temporary files: TempFilesDir with environment variables expanded
// (at most 260 characters) when it names an existing folder, else the system's temp
// folder. Traces at level 3 when a configured folder is missing.
std::string GetTempFilesDir();

// The user's data folder (%APPDATA%, without a trailing separator); empty when unset.
std::string GetUserDataFolder();
inline constexpr char kDefaultStatsFile[] = "pn_stats.txt";
// The statistics file: StatsFilename through both layers, environment variables
// expanded, accepted only inside the user's data folder (a bare name is a file there);
// otherwise the default file there (traced). Empty without a data folder.
std::string GetStatsFilename();

// User-layer writes.
void SetCompressionMode(int value);
void SetDecompressOnDelivery(int value);
void SetBatchCompression(int value);
void SetSequenceNumber(int value);
int GetSequenceNumber(); // the user's number of the central file last applied (0)
void SetInsertFilePersistence(int value);
void SetAddSmartButton(int value);
void SetShowButtonsWhenSmart(int value);
void SetTempCompressionMode(int value);
int GetTempCompressionMode(); // user layer only, default 203
void SetLDAPServerFound(std::string_view value);
std::string GetLDAPServerFound();

// Pushed-layer writes, used only by the central import. Integers by key name (the
// settings above, Brindle, InhibitBrindle), strings with the sentinel "*", numbered
// values (Smart, InsertFileString, WordmailTitle; number 0 is the bare key).
void SetPushedInt(std::string_view key, int value);
void SetPushedString(std::string_view key, std::string_view value);
void SetPushedNumbered(std::string_view base, int number, std::string_view value);

// Deletes the user's own values of every option the central file may set (the
// numbered Smart, InsertFileString and WordmailTitle values up to the first missing
// one); TempCompressionMode, SequenceNumber, LDAPServerFound and the values other Parts
// read directly survive.
void ClearUserSettings();
// Deletes the whole pushed layer.
void ClearPushedSettings();

// A profile value of the extension deleted (no application object: nothing happens).
void DeleteClientValue(std::string_view section, std::string_view key);
// The name of numbered value n of `base` ("Smart3"; 0 gives the bare name).
std::string NumberedKey(std::string_view base, int number);
