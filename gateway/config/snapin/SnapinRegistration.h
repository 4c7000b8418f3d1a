// gateway/config/snapin/SnapinRegistration.h - the snap-in's entries in the machine's registry
//
// Registration writes the two classes (in-process, apartment threaded, the module's own
// file), the snap-in's key under the console's SnapIns with its name and about class,
// and the extension's value under the property-sheet extensions of the SMTP virtual
// server's two node types. Unregistration removes every one of them, and the console's
// keys that were left empty. A registration that cannot write an entry removes what it
// wrote and fails.
// Failures: SELFREG_E_CLASS (a key or value could not be written or removed, such as
//   when the caller may not write the machine's registry).
#pragma once

#include "platform/base/types.h"
#include "platform/win/registry.h"

#include <string>

HRESULT RegisterSnapin(const std::string &modulePath);
HRESULT UnregisterSnapin();

// Deletes `key` below `root` with all its subkeys; ERROR_SUCCESS, or the first error.
LONG DeleteKeyTree(HKEY root, const std::string &key);
