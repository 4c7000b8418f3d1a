// policy/CopyToSubIterator.cpp - copying one folder option down a folder tree

#include "policy/CopyToSubIterator.h"

#include "policy/StoreFolderOptions.h"

// Changes one option on each folder that the walk reports. The constructor attaches the store to
// its own context, FoundFolder reads, changes and writes through it, and the destructor detaches
// before destroying it. Errors only set a flag.
CopyToSubIterator::CopyToSubIterator(void *, LPMAPISESSION session, LPMDB store, int optionIndex,
                                     BOOL value)
    : optionIndex_(optionIndex), value_(value), store_(store) {
  this->session = session;
  Vosk_CreateContext(nullptr, nullptr, &context_);
  Vosk_AttachStore(context_, session, store);
}

CopyToSubIterator::~CopyToSubIterator() {
  Vosk_DetachStore(context_);
  Vosk_DestroyContext(&context_);
}

bool CopyToSubIterator::FoundStore(LPMDB, const SString &, bool) { return true; }

bool CopyToSubIterator::FoundFolder(LPMAPIFOLDER folder, const SString &, const SString &) {
  CompressFolderOptions options;
  if (!Vosk_GetFolderOptions(context_, folder, &options)) {
    errorFlag_ = true;
    return true;
  }
  // An index outside 0 to 3 changes no option, yet the options just read are still written back.
  if (optionIndex_ >= 0 && optionIndex_ <= 3)
    options.Options[optionIndex_] = value_;
  if (!Vosk_SetFolderOptions(context_, folder, options))
    errorFlag_ = true;
  return true;
}

bool CopyToSubIterator::WantsWriteAccess() { return true; }
