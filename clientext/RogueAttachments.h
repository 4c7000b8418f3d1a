// clientext/RogueAttachments.h - what the send road does with a data-less attachment
//
// An attachment whose method is "no data" (a "rogue" attachment) is deleted or left by
// the user setting `DeleteRogueAttachments` (default 0): 1 delete, 2 leave, any other
// non-zero value delete; with 0 the attachment in table row 0 is left and one in any
// later row deleted. A deletion is traced with the row and the setting, so that an
// attachment that disappears from a sent message can be accounted for.
// Failures: none.
#pragma once

#include "platform/base/types.h"

inline constexpr char kDeleteRogueAttachmentsKey[] = "DeleteRogueAttachments";

enum class RogueAction { Leave, Delete };

// The action for a data-less attachment in table row `row` under `setting`; traced at
// level 1 when it is a deletion.
RogueAction DecideRogueAttachment(int setting, ULONG row);
// The same with the setting read from the user's profile.
RogueAction DecideRogueAttachment(ULONG row);
