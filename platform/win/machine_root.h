// platform/win/machine_root.h - which machine this process runs on
//
// A machine is a root folder holding that machine's registry database, shares, temp
// folder, logs and service records. The environment variable MACHINE_ROOT names the
// current machine's root; without it the root is /var/lib/plim/machine. Tests point
// the variable (or setMachineRoot) at a temporary folder.
// Failures: none; the folder is created on first use by whoever needs it.
#pragma once

#include <string>

namespace platform::win {

inline constexpr const char* kMachineRootVariable = "MACHINE_ROOT";
inline constexpr const char* kDefaultMachineRoot = "/var/lib/plim/machine";
// The machine's log folder, below its root.
inline constexpr const char* kLogsFolder = "logs";

// The current machine's root folder, without a trailing slash. Read from the
// environment on first use; thread-safe.
std::string machineRoot();

// Replaces the current machine's root for the rest of the process (tests, programs
// given a root on their command line).
void setMachineRoot(const std::string& root);

// A path below the current machine's root: machineRoot() + "/" + relative.
std::string machinePath(const std::string& relative);

} // namespace platform::win
