// common/TraceStart.cpp - the trace started from the application profile

#include "common/TraceStart.h"

#include "common/ExecutionTrace.h"

void InitTraceFromAppProfile(CWinApp *app) { InitTraceFromProfile(app); }
