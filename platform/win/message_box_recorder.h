// platform/win/message_box_recorder.h - a UserInterface for tests that records boxes
//
// Keeps every box asked of it (owner, text, caption, type) and answers with the reply
// programmed by setReply, or with the box's default button when none is. Thread-safe.
#pragma once

#include "platform/win/message_box.h"

#include <mutex>
#include <string>
#include <vector>

namespace platform::win {

class MessageBoxRecorder : public UserInterface {
public:
  struct Box {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;
  };

  int messageBox(HWND owner, std::string_view text, std::string_view caption, UINT type) override;

  // The answer to every following box (0: the default button).
  void setReply(int reply);
  std::vector<Box> boxes() const;
  void clear();

private:
  mutable std::mutex mutex_; // guards boxes_ and reply_
  std::vector<Box> boxes_;
  int reply_ = 0;
};

} // namespace platform::win
