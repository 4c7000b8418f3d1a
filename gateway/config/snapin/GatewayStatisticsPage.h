// gateway/config/snapin/GatewayStatisticsPage.h - the statistics page: the daily counters as CSV
//
// The Statistics button asks for a file (replacing an existing one only after the
// chooser's question) and writes the virtual server's daily statistics into it. The
// counters are read on this machine, so a sheet opened for another machine refuses
// with a message instead of exporting this machine's counters under its name.
// Failures: a failed export is reported with the file and the error.
#pragma once

#include "platform/ui/ui_types.h"

INT_PTR StatisticsPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

inline constexpr char kStatisticsRemoteRefused[] =
    "The statistics of %s are kept on that machine: export them from its console";
inline constexpr char kStatisticsExportFailed[] =
    "The statistics could not be written to %s (error 0x%08x)";
