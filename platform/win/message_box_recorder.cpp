// platform/win/message_box_recorder.cpp - the recording user interface for tests

#include "platform/win/message_box_recorder.h"

namespace platform::win {

// Stands in for a user in tests: each call stores the box, copying the text views because they may
// not outlive it, then picks the answer. One mutex covers list and reply, and readers get a copy,
// so later boxes cannot disturb it.
int MessageBoxRecorder::messageBox(HWND owner, std::string_view text, std::string_view caption,
                                   UINT type) {
  std::lock_guard lock(mutex_);
  boxes_.push_back(Box{owner, std::string(text), std::string(caption), type});
  return reply_ != 0 ? reply_ : defaultMessageBoxAnswer(type);
}

void MessageBoxRecorder::setReply(int reply) {
  std::lock_guard lock(mutex_);
  reply_ = reply;
}

std::vector<MessageBoxRecorder::Box> MessageBoxRecorder::boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

void MessageBoxRecorder::clear() {
  std::lock_guard lock(mutex_);
  boxes_.clear();
}

} // namespace platform::win
