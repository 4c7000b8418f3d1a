// clientext/FileWritersBySecurity.h - who may write a file, read from its security descriptor
//
// The probe the central import asks before it takes a scan command from the central
// file: the file's owner and group by account name, whether its group's entry grants
// write, and whether anyone else may write. "Anyone else" is every entry that grants
// write to a SID other than the owner and the group (Everyone, a named user, a named
// group): such a writer cannot be told to be an administrator, so it counts against
// the file.
// Failures: a descriptor that cannot be read, or an owner or group without an account
//   name, gives an answer that is not known (known false), which the import refuses.
// Security: the descriptor comes from a file on a share; each entry is taken from the
//   list by GetAce, which checks its size.
#pragma once

#include "clientext/CentralSettingsImport.h"

#include <string>

FileWriters ProbeFileWritersBySecurity(const std::string &path);
