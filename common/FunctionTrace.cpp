// common/FunctionTrace.cpp - ENTER and LEAVE lines

#include "common/FunctionTrace.h"

#include "common/ExecutionTrace.h"

// Traces entry on construction and exit on destruction, storing a null text as "" so that %s
// always gets a string.
FunctionTrace::FunctionTrace(const char* function, const char* sourceFile, long line)
    : function_(function ? function : ""), sourceFile_(sourceFile ? sourceFile : ""), line_(line) {
  Trace(2, "ENTER %s() - %s:%ld", function_, sourceFile_, line_);
}

FunctionTrace::~FunctionTrace() { Trace(2, "LEAVE %s()", function_); }
