// common/FunctionTrace.h - scope object that traces a function's entry and exit
#pragma once

// Writes "ENTER %s() - %s:%ld" at level 2 when constructed and "LEAVE %s()" at level 2
// when destroyed. The texts passed must outlive the object (string literals).
class FunctionTrace {
public:
  FunctionTrace(const char* function, const char* sourceFile, long line);
  virtual ~FunctionTrace();
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
  const char* function_;
  const char* sourceFile_;
  long line_;
};
