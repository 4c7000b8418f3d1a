// common/TraceStart.h - starting the process trace from the application profile
//
// `InitTraceFromAppProfile` is the start-up call of the administration and gateway
// pieces: the trace's mode, level and folder come from section "Settings" of the
// application's profile ("trace", "TraceMode", "TraceLevel", "TracePath"), read and
// written back as InitTraceFromProfile does, and the file is "trace.log" there.
// Failures: none returned; a trace file that cannot be created makes the trace fall
//   back to debugger output with its "*** Cannot open log file %s ***" line.
#pragma once

class CWinApp;

// Starts the process trace from `app`'s profile (nothing happens without one).
void InitTraceFromAppProfile(CWinApp *app);
