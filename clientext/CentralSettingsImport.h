// clientext/CentralSettingsImport.h - the organisation's central client settings file
//
// Once per client process the start-up determination finds the user's server and
// copies the central file CompDB.qarv (section `Settings`) into the pushed layer of the
// settings store. A `SequenceNumber` higher than the one the user last applied clears
// the user's own values first. Values read as their "absent" form (-1, -7 for five keys,
// "*" or empty) leave the destination as it was.
// The scan command (`VirusScan`) names a program the client will start, so it is taken
// from a central file only when administrators alone may write that file: owned by
// root, no write for others, and group write only for root's group or the configured
// administrators' group (HKLM "SOFTWARE\Qarv Systems\Plim Compression",
// `AdministratorsGroup`). Who may write a file is asked of a probe set once by the
// program; until one is set the answer is "unknown" and the command is not taken.
// Failures: nothing is reported to the user; an unreadable file changes nothing;
//   session and table failures are traced at level 1.
// Security: the central file is outside input (it lives on a share); every value goes
//   through the settings setters, and the one value that starts a program is gated.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

#include <functional>
#include <string>
#include <string_view>

inline constexpr char kCentralFileSection[] = "Settings";
inline constexpr char kClientMachineKey[] = "SOFTWARE\\Qarv Systems\\Plim Compression";
inline constexpr char kAdministratorsGroupValue[] = "AdministratorsGroup";

// Who may write a file, as the probe found it.
struct FileWriters {
  bool known = false; // false: the probe could not tell
  std::string owner;  // account name of the owner
  std::string group;  // group name of the file's group
  bool groupMayWrite = false;
  bool othersMayWrite = false;
};
using FileWritersProbe = std::function<FileWriters(const std::string &path)>;

// Sets the process's probe (empty: none). Takes a lock; the probe runs outside it.
void SetFileWritersProbe(FileWritersProbe probe);
// The probe's answer for `path` (unknown without a probe).
FileWriters ProbeFileWriters(const std::string &path);
// True when only root and the administrators' group may write (see above).
bool IsWritableByAdministratorsAlone(const FileWriters &writers,
                                     std::string_view administratorsGroup);
// The configured administrators' group; empty when none is configured.
std::string GetAdministratorsGroup();

// The central file for the user's Exchange server `server`: empty when
// InhibitConfigFile is set, the ConfigFile override when given (traced), else
// "\\<server>\Add-ins\Tessaly\CompDB.qarv".
std::string ChooseCentralFile(const std::string &server);

// Copies the central file at `path` into the settings store. Never fails.
void ImportCentralSettings(const std::string &path);

// The start-up determination: empties the pushed layer unless KeepConfig, finds the
// server (DetermineServerDetails) and imports its central file, then imports the file
// of every online MS Mail post office of the session's status table.
void RunStartupDetermination(IMAPISession *session, IAddrBook *addressBook);
