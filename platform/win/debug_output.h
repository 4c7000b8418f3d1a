// platform/win/debug_output.h - OutputDebugStringA and where its text goes
//
// Debugger output goes to the process's debug output sink; without one the text is
// appended to stderr exactly as given (no newline added, as a debugger shows it).
// Failures: none; a null text writes nothing.
#pragma once

#include "platform/base/types.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

void OutputDebugStringA(LPCSTR text);

namespace platform::win {

// Receives debugger output. Implementations must be thread-safe.
class DebugOutputSink {
public:
  virtual ~DebugOutputSink() = default;
  virtual void write(std::string_view text) = 0;
};

// Installs the process's sink (nullptr: stderr). Call at start-up or in a test; the
// caller keeps the sink alive while installed.
void setDebugOutputSink(DebugOutputSink *sink);

// A sink for tests: keeps each text in order. Thread-safe.
class DebugOutputRecorder : public DebugOutputSink {
public:
  void write(std::string_view text) override;
  std::vector<std::string> texts() const;
  // All texts joined, as a debugger would show them.
  std::string joined() const;
  void clear();

private:
  mutable std::mutex mutex_; // guards texts_
  std::vector<std::string> texts_;
};

} // namespace platform::win
