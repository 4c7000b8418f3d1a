// platform/win/debug_output.cpp - debugger output to the installed sink or stderr

#include "platform/win/debug_output.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace platform::win {
namespace {
// Sends debug text to the installed sink, or to stderr while none is set. The pointer is not
// owned: a sink must outlive its installation and any write already under way, since installing
// another does not wait for such calls.
std::atomic<DebugOutputSink *> gSink{nullptr};
} // namespace

void setDebugOutputSink(DebugOutputSink *sink) { gSink.store(sink); }

void DebugOutputRecorder::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  texts_.emplace_back(text);
}

// Returns a copy, so the caller can walk it while other threads keep writing.
std::vector<std::string> DebugOutputRecorder::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::string DebugOutputRecorder::joined() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const std::string &text : texts_)
    all += text;
  return all;
}

void DebugOutputRecorder::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
}

} // namespace platform::win

void OutputDebugStringA(LPCSTR text) {
  if (!text)
    return;
  if (platform::win::DebugOutputSink *sink = platform::win::gSink.load()) {
    sink->write(text);
    return;
  }
  std::fwrite(text, 1, std::strlen(text), stderr);
}
