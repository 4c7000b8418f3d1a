// clientext/RogueAttachments.cpp - the rule for data-less attachments

#include "clientext/RogueAttachments.h"

#include "clientext/ClientSettings.h"

#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"

namespace {

// Decides whether an attachment without data is deleted or left: the overload taking just a row
// reads the user's setting and hands it to the other, which applies the rule and traces deletions.
constexpr int kAlwaysLeave = 2;

constexpr const char *kTraceDeleting =
    "ProcessAttachmentWhenMessageWritten:Deleting attachment without data in row %u "
    "(DeleteRogueAttachments %d)";

} // namespace

RogueAction DecideRogueAttachment(int setting, ULONG row) {
  // Setting 0 spares row 0 but not row 3; setting 5 deletes in both.
  bool remove = setting == 0 ? row != 0 : setting != kAlwaysLeave;
  if (!remove)
    return RogueAction::Leave;
  Trace(1, kTraceDeleting, static_cast<unsigned>(row), setting);
  return RogueAction::Delete;
}

RogueAction DecideRogueAttachment(ULONG row) {
  return DecideRogueAttachment(ProfileGetInt(kUserSettingsSection, kDeleteRogueAttachmentsKey, 0),
                               row);
}
