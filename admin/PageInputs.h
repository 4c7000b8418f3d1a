// admin/PageInputs.h - what the console's pages share about their number edits
//
// The number an edit holds (without the data exchange's message for text that is none),
// the end-hour edit that follows a later start hour, and the range checks of a page being
// left, each told by its own message in the order given.
#pragma once

#include "platform/base/types.h"

#include <initializer_list>

// The whole number in edit `id` of `page` (blanks around it allowed); false for none.
bool EditNumber(HWND page, int id, int* value);

// After a change of the start hour: the end-hour spin's range becomes start..23 and an
// end hour below the start becomes the start. Does nothing while the start is no hour.
void FollowStartHour(HWND page, int startId, int endId, int endSpinId);

struct RangeCheck {
  int value, low, high;
  const char* message;
};
// Shows (level 0, the main windows disabled) the message of the first value outside its
// range and answers false; true when all are inside.
bool CheckRanges(std::initializer_list<RangeCheck> checks);
