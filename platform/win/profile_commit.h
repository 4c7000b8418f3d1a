// platform/win/profile_commit.h - put a whole profile file in place under the writers' lock
//
// For a writer that prepares many keys aside, in a file of its own, and then wants them
// to land as one change: the prepared text replaces the profile file under the same
// lock the profile writes take, so it lands between other writers' changes and a reader
// sees the old file or the new one. The replaced file keeps its permission bits, its
// access list and, where the caller may set it, its owner. Names go through resolvePath.
// Failures: FALSE with the last error; ERROR_FILE_NOT_FOUND when the prepared file is
// missing. On failure the profile file is as it was and the prepared file stays.
#pragma once

#include "platform/base/types.h"

namespace platform::win {

// Replaces `fileName` (created when missing) with the contents of `preparedFileName`,
// then deletes the prepared file. Blocks while another writer holds the file's lock.
BOOL replaceProfileFileWith(LPCSTR fileName, LPCSTR preparedFileName);

} // namespace platform::win
