// zipobject/QARVApp.h - the QARV library's application object and its start and end
//
// CQARVApp is the library's framework application ("QARV"), whose profile lives in
// the registry under "Qarv Systems\QARV" (the decompression size limit is read from
// it). QarvLibraryStart, at the library's first entry call, chooses the older trace
// build, reserves the ZIP kit's zip and unzip halves for the process and makes the
// application object; QarvLibraryEnd, when the library is unloaded, undoes both, so
// that a library loaded again starts again.
// Failures: none returned; a kit half that cannot be reserved makes the compression
//   calls fail with their own trace lines.
// Locking: start and end take the library lock, held for the whole step.
#pragma once

#include "platform/win/app.h"

inline constexpr const char kQarvAppName[] = "QARV";
inline constexpr const char kQarvRegistryKey[] = "Qarv Systems\\QARV";

class CQARVApp : public CWinApp {
public:
  CQARVApp();
};

void QarvLibraryStart();
void QarvLibraryEnd();
