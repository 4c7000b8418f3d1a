// webmail/serverobjects/PnWC_ServerApp.h - the PnWC_Server library's application object
//
// CPnWC_ServerApp is the library's framework application ("PnWC_Server"), one per
// process. PnWC_ServerStart, at the library's first entry call, makes it and reserves
// the ZIP kit's zip and unzip halves for the process; PnWC_ServerEnd, when the library
// is unloaded, releases both, so that a library loaded again starts again.
// Failures: none returned; a kit half that cannot be reserved makes the zip and unzip
//   steps fail with their own trace lines.
// Locking: start and end take the library lock, held for the whole step.
#pragma once

#include "platform/win/app.h"

inline constexpr const char kPnWC_ServerAppName[] = "PnWC_Server";

class CPnWC_ServerApp : public CWinApp {
public:
  CPnWC_ServerApp();
};

void PnWC_ServerStart();
void PnWC_ServerEnd();
