// webmail/serverobjects/ServerState.h - what every Server object of a process shares
//
// The web-client settings (ConfigString), the temp folder that Initialise fixes, the
// smart-mode configuration parsed from the settings, the reason text of the last smart
// decision and Debug's two counters belong to the process: every page's object works on
// them. They are kept behind one mutex, held for the short steps that read or change
// them and never while a file is zipped or a message's recipients are read; the long
// work runs on a copy (ServerSnapshot).
// The settings path, the settings reader's re-read rule and the smart parse are
// ConfigString's and SmartMode's (common/).
// Locking: ServerState::mutex guards every field of ServerState; it is a leaf lock
//   (the trace's locks may be taken under it, nothing else).
#pragma once

#include "common/ConfigString.h"
#include "common/SString.h"
#include "common/SmartMode.h"

#include <mutex>
#include <string>

// What one call needs of the shared state, copied under the lock.
struct ServerSnapshot {
  ConfigString settings;
  std::string tempFolder;
  SmartConfiguration smart;
};

struct ServerState {
  std::mutex mutex;
  ConfigString settings;
  std::string tempFolder; // ends with a separator; empty before Initialise
  // The folder the settings path is read relative to ("..\Tessaly\CompDB.qarv"): the
  // temp folder, or for the service the PnOwa folder above its Uploads folder.
  std::string settingsFolder;
  SmartConfiguration smart;
  SString lastSmartReason;
  int countSinceInit = 0;
  int countEver = 0;
};

// The process's state (made at first use, never destroyed: pages may call late).
ServerState& GetServerState();

// Reads the settings again as the rule says and, when they were loaded, parses the
// smart-mode settings again; settings without smart rules leave smart mode not valid
// without asking the parser. The caller holds the state's mutex.
void ReloadSettingsLocked(ServerState& state, bool force);

// ReloadSettings (force 0) and a copy of what a call uses, under the lock.
ServerSnapshot ReloadAndSnapshot();

// The path of the binary that holds the server objects (the library, or a program that
// links them).
std::string ServerLibraryPath();
