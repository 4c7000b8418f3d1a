// policy/CopyToSubIterator.h - one folder option copied to a folder and all its subfolders
//
// A folder walk over one tree that reads each folder's five options, sets the chosen
// one (index 0 to 3 for options 1 to 4) to the given value and writes the five back, so
// the other options stay as they were. Every folder is opened with the best access the
// user has. The walk starts at the chosen folder, which is rewritten as well.
// Calling order: construct with the folder's store and session; IterateFolders(start,
// empty path, empty outbox id, false); read GetErrorFlag(); destroy.
// Failures: a folder whose options cannot be read or written sets the error flag and
//   the walk goes on; subfolders that cannot be opened are counted in the iterator's
//   folder failures without setting the flag.
#pragma once

#include "common/FolderIterator.h"
#include "common/StoreContext.h"

class CopyToSubIterator : public FolderIterator {
public:
  // `reserved` is not used. Attaches the store and session to the iterator's own
  // context.
  CopyToSubIterator(void *reserved, LPMAPISESSION session, LPMDB store, int optionIndex,
                    BOOL value);
  ~CopyToSubIterator() override;

  bool FoundStore(LPMDB store, const SString &name, bool isPublic) override;
  bool FoundFolder(LPMAPIFOLDER folder, const SString &name, const SString &parentPath) override;
  bool WantsWriteAccess() override;

  // True when some folder's options could not be read or written.
  bool GetErrorFlag() const { return errorFlag_; }

private:
  int optionIndex_;
  BOOL value_;
  LPMDB store_;
  bool errorFlag_ = false;
  StoreContext *context_ = nullptr;
};
