// platform/win/registry_hive_files.h - the folders that hold the accounts' registry hives
//
// An account's HKEY_CURRENT_USER lives in users/<uid>/registry.db of the machine root,
// in a folder of the account's own that only root makes for another account (see
// registry_hive_files.cpp), so that no account can take another's first.
#pragma once

#include "platform/base/types.h"

namespace platform::win {

// Makes the folder that holds account `uid`'s HKEY_CURRENT_USER on the current machine
// (users/<uid>, 0700, the account's), for root before it starts a program as that
// account: only root makes another account's folder, and an account its own only where
// the machine's `users` folder is its own. An existing folder is checked, not changed.
// ERROR_ACCESS_DENIED (not root, or a folder there that is not the account's own and
// closed to others), or the mkdir failure's code; written once as a diagnostic.
LONG makeUserHiveFolder(unsigned uid);

} // namespace platform::win
